#pragma once
// The one JSON reader and writer of the application for documents and
// records it stores or receives.
//
// Reading is strict: exactly one JSON value (white space around it allowed),
// no key given twice in any object ("duplicate field `k`"), nesting no deeper
// than a limit, strings in well-formed UTF-8. Records are then read field by
// field through `Fields`: a missing field is refused ("missing field `k`"),
// `null` counts as absent, keys that are not fields are ignored, and a value
// of the wrong type is refused with the field's name. Messages never quote
// the values read, which may be secrets.
//
// Writing is compact (no spaces or line breaks) and keeps the insertion
// order of object keys, so a writer lists the keys in the order it adds
// them. Numbers are written in the shortest decimal form that reads back to
// the same value; a value that is not finite is written as null.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::strict_json {

using Value = nlohmann::ordered_json;

struct ParseOptions {
  // Arrays and objects nested deeper than this are refused; the outermost
  // array or object is level 1.
  std::size_t max_depth = 128;
  // Objects with more keys than this are refused ("an object with more than
  // N keys"), before their keys are read in: an object keeps its keys in
  // order, and each one added is compared with those before it.
  std::size_t max_keys = std::numeric_limits<std::size_t>::max();
};

// Parses `text` as one JSON value. Refusals are InvalidData errors: a syntax
// error or data after the value (the parser's message, with line and
// column), "duplicate field `k`", "nesting deeper than N levels", or "an
// object with more than N keys".
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// The compact form of `value`. Fails (InvalidData) only for a string that is
// not well-formed UTF-8.
Result<std::string> dump(const Value& value);

// A number for a document: null when not finite.
Value number(double value);
// A 32-bit float for a document: the float's own shortest decimal form (0.7f
// is written 0.7, not 0.699999988079071); null when not finite.
Value number(float value);
template <class T>
Value optional_number(const std::optional<T>& value) {
  return value ? number(*value) : Value(nullptr);
}

// JSON's name for a value's type, as messages use it ("string", "integer",
// "floating point", "boolean", "null", "array", "object").
std::string_view kind_name(const Value& value);

namespace detail {
std::unexpected<Error> invalid_type(const Value& value, std::string_view expected);
std::unexpected<Error> out_of_range(const Value& value, std::string_view expected);
std::unexpected<Error> in_field(Error error, std::string_view key);
std::unexpected<Error> in_element(Error error, std::size_t index);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

// A record type that reads itself: `static Result<T> from_json(const Value&)`,
// usually through Fields.
template <class T>
concept Readable = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<Result<T>>;
};

// Reads one value as T: bool, std::string, any integer type (JSON integers in
// range; a number with a fraction or exponent is refused), double and float
// (any JSON number, integers widened), a Readable record, std::vector of
// those, or Value itself.
template <class T>
Result<T> read(const Value& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (Readable<T>) {
    return T::from_json(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return detail::invalid_type(value, "a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return detail::invalid_type(value, "a string");
    return value.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto name = detail::integer_name<T>();
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return detail::out_of_range(value, name);
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return detail::out_of_range(value, name);
        }
      } else {
        if (v < 0) return detail::out_of_range(value, name);
      }
      return static_cast<T>(v);
    }
    return detail::invalid_type(value, name);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return detail::invalid_type(value, "f64");
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (!value.is_number()) return detail::invalid_type(value, "f32");
    const double v = value.get<double>();
    if (v > std::numeric_limits<float>::max() || v < -std::numeric_limits<float>::max()) {
      return detail::out_of_range(value, "f32");
    }
    return static_cast<float>(v);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return detail::invalid_type(value, "a sequence");
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto element = read<typename T::value_type>(value[i]);
      if (!element) return detail::in_element(std::move(element.error()), i);
      out.push_back(std::move(*element));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "strict_json::read does not know this type");
  }
}

// Reads the fields of one record from a JSON object or, where the record
// allows it, from a JSON array of its members in member order. Call
// required()/optional() once per member, in member order.
class Fields {
 public:
  // `what` names the record in messages ("struct TranscriptSegment");
  // `members` is its number of members. An array is refused unless
  // `positional` is set; an array with more elements than members is refused.
  static Result<Fields> of(const Value& value, std::string_view what, std::size_t members,
                           bool positional = false);

  // The member `key`: absent or null is refused ("missing field `key`").
  template <class T>
  Result<T> required(std::string_view key) {
    const Value* v = next(key);
    if (v == nullptr) return missing(key);
    auto r = read<T>(*v);
    if (!r) return detail::in_field(std::move(r.error()), key);
    return r;
  }

  // The member `key`: absent or null reads as none.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) {
    const Value* v = next(key);
    if (v == nullptr) return std::optional<T>{};
    auto r = read<T>(*v);
    if (!r) return detail::in_field(std::move(r.error()), key);
    return std::optional<T>(std::move(*r));
  }

 private:
  Fields(const Value& value, std::string what, std::size_t members)
      : value_(&value), what_(std::move(what)), members_(members) {}
  // The member's value, or nullptr when it is absent or null.
  const Value* next(std::string_view key);
  std::unexpected<Error> missing(std::string_view key) const;

  const Value* value_;
  std::string what_;
  std::size_t members_;
  std::size_t index_ = 0;
};

}  // namespace pelko::strict_json
