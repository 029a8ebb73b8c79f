#pragma once
// The reading errors the notification records share. Messages name what was
// found by its JSON type and what was expected; they never quote a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::notifications::reading {

using Json = nlohmann::ordered_json;

std::unexpected<Error> invalid_type(const Json& found, std::string_view expected);
std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected);
std::unexpected<Error> invalid_length(std::size_t found, std::string_view expected);
std::unexpected<Error> missing_field(std::string_view key);
// The error of member `key`, saying where it was found.
Error in_field(Error error, std::string_view key);

Result<bool> boolean(const Json& value);
Result<std::string> text(const Json& value);
// A string or null.
Result<std::optional<std::string>> optional_text(const Json& value);
// A JSON integer from 0 to 2^64-1.
Result<std::uint64_t> unsigned_integer(const Json& value);

// One variant of an enumeration and what it carries.
enum class Payload { None, Unsigned, Text };
struct Variant {
  std::string_view name;
  Payload payload;
};
struct ReadVariant {
  std::size_t index = 0;
  std::uint64_t number = 0;
  std::string text;
};
// The enumeration's value (see notification.hpp for the two forms).
Result<ReadVariant> variant(const Json& value, std::span<const Variant> variants);

}  // namespace pelko::notifications::reading
