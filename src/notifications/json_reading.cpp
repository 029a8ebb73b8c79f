/*
 * Reads JSON values into C++ values for the notification records, turning each mismatch into an
 * InvalidData error. The scalar readers check the JSON type before they extract, so nlohmann's get
 * never meets a wrong type. variant builds on them: it finds the name in the caller's table, then
 * reads the payload that the table entry asks for.
 */
#include "notifications/json_reading.hpp"

#include <fmt/format.h>

#include "platform/base/strict_json.hpp"

namespace pelko::notifications::reading {

std::unexpected<Error> invalid_type(const Json& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", strict_json::kind_name(found), expected),
              ErrorKind::InvalidData);
}

std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected), ErrorKind::InvalidData);
}

std::unexpected<Error> invalid_length(std::size_t found, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", found, expected), ErrorKind::InvalidData);
}

std::unexpected<Error> missing_field(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key), ErrorKind::InvalidData);
}

// Only the message and kind are carried over. Nested calls append outwards: "missing field `a`"
// wrapped for `b` becomes "missing field `a` (field `b`)".
Error in_field(Error error, std::string_view key) {
  return Error(fmt::format("{} (field `{}`)", error.message(), key), error.kind());
}

Result<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::string> text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& value) {
  // Null is a success holding no text; a missing member never gets here and is the caller's to
  // decide.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_type(value, "a string or null");
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::uint64_t> unsigned_integer(const Json& value) {
  // The order matters, because is_number_integer is true for unsigned numbers too. nlohmann's
  // parser stores 5 as unsigned, which passes here, and -1 as signed, which falls to the next
  // test; 5.0 is a float and gets the type error.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return invalid_value("a negative integer", "u64");
  return invalid_type(value, "u64");
}

Result<ReadVariant> variant(const Json& value, std::span<const Variant> variants) {
  // Stays null for the plain string form, which is how the cases below tell "Name" from {"Name":
  // null}.
  const Json* payload = nullptr;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // Refuses the empty object as well, so begin() below points at a real member.
    if (value.size() != 1) {
      return invalid_value(fmt::format("map with {} keys", value.size()), "map with a single key");
    }
    name = value.begin().key();
    payload = &value.begin().value();
  } else {
    return invalid_type(value, "string or map");
  }

  // Names are matched exactly, case included. The index returned is the position in the caller's
  // table, so reordering that table changes what the caller must make of it.
  std::size_t index = 0;
  while (index < variants.size() && variants[index].name != name) ++index;
  if (index == variants.size()) {
    std::string accepted;
    // Entries named a and b are listed as "`a`, `b`". The name that was received is left out of
    // the message.
    for (const auto& v : variants) accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", v.name);
    return fail(fmt::format("unknown variant, expected one of {}", accepted),
                ErrorKind::InvalidData);
  }

  // Whatever the variant does not carry keeps its default: number 0 and empty text.
  ReadVariant out{.index = index};
  switch (variants[index].payload) {
    case Payload::None:
      // A variant without payload is accepted both as "Name" and as {"Name": null}.
      if (payload != nullptr && !payload->is_null()) return invalid_type(*payload, "unit variant");
      break;
    case Payload::Unsigned: {
      // The plain string form lacks the number. {"Name": null} passes this test and is refused by
      // unsigned_integer instead.
      if (payload == nullptr) return fail("invalid type: unit variant, expected newtype variant", ErrorKind::InvalidData);
      auto number = unsigned_integer(*payload);
      if (!number) return std::unexpected(number.error());
      out.number = *number;
      break;
    }
    case Payload::Text: {
      if (payload == nullptr) return fail("invalid type: unit variant, expected newtype variant", ErrorKind::InvalidData);
      auto t = text(*payload);
      if (!t) return std::unexpected(t.error());
      out.text = std::move(*t);
      break;
    }
  }
  return out;
}

}  // namespace pelko::notifications::reading
