/*
 * Parses JSON text into a value tree, writes such trees back as compact text, and hands record
 * members out one at a time. Parsing leaves the grammar to the library and adds the depth, key
 * count and duplicate checks in a callback, which stops by throwing. Both parse() and dump() catch
 * these exceptions and turn them into InvalidData errors. Fields keeps a running position that
 * next() advances and missing() then reads, so members have to be asked for in order.
 */
#include "platform/base/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <unordered_set>

namespace pelko::strict_json {
namespace {

// Thrown from the parser's callback to end a parse with our own message.
struct Refusal : std::exception {
  std::string message;
  explicit Refusal(std::string m) : message(std::move(m)) {}
};

// nlohmann's messages begin with "[json.exception.parse_error.101] ", and a
// syntax error quotes the text last read ("; last read: '...'"), which may be
// part of a secret: keep the position and the reason only.
std::string parser_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string out(text);
  if (const auto quoted = out.find("; last read: '"); quoted != std::string::npos) {
    // Searched from the end, because the quoted text may itself contain "'; expected ". Erasing up
    // to and including the closing quote turns "invalid literal; last read: 'abc'; expected X"
    // into "invalid literal; expected X". With no such part after the quote, everything from ";
    // last read" on is dropped.
    const auto expected = out.rfind("'; expected ");
    if (expected != std::string::npos && expected >= quoted) {
      out.erase(quoted, expected + 1 - quoted);
    } else {
      out.erase(quoted);
    }
  }
  return out;
}

void write(const Value& value, std::string& out);

void write_double(double v, std::string& out) {
  // Tested first because to_chars would write "inf" or "nan", which JSON does not have.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The shortest form that reads back equal: 3.0 gives "3" and needs the suffix below, while 1e20
  // gives "1e+20" and is left alone.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // A float that happens to be whole stays a float when read back ("3.0").
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Going through a string value gives the key its quotes and escapes; the strict handler
        // throws on malformed UTF-8, which ends the whole write.
        out += Value(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        out += ':';
        write(member, out);
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write(element, out);
      }
      out += ']';
      return;
    }
    case Value::value_t::number_float:
      write_double(value.get<double>(), out);
      return;
    default:
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      return;
  }
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // One set of keys per object being read, innermost last.
  std::vector<std::unordered_set<std::string>> keys;
  const auto callback = [&](int depth, nlohmann::json::parse_event_t event, Value& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // `depth` counts the containers already open, so the outermost arrives as 0. With
        // max_depth 2, the third "[" of "[[[" arrives as 2, and 2 + 1 > 2 refuses it.
        if (static_cast<std::size_t>(depth) + 1 > options.max_depth) {
          throw Refusal(fmt::format("nesting deeper than {} levels", options.max_depth));
        }
        if (event == Event::object_start) keys.emplace_back();
        break;
      case Event::key: {
        // Checked before the insert: with max_keys 2 the third key is refused, even when it
        // repeats an earlier one.
        if (keys.back().size() >= options.max_keys) {
          throw Refusal(fmt::format("an object with more than {} keys", options.max_keys));
        }
        auto key = parsed.get<std::string>();
        if (!keys.back().insert(key).second) throw Refusal(fmt::format("duplicate field `{}`", key));
        break;
      }
      case Event::object_end:
        // Makes the enclosing object's set the innermost again, so its later keys are checked
        // against its own earlier ones.
        keys.pop_back();
        break;
      default:
        break;
    }
    // Keeps the value; false would make the parser discard it.
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), callback);
  } catch (const Refusal& r) {
    return fail(r.message, ErrorKind::InvalidData);
  } catch (const nlohmann::json::exception& e) {
    return fail(parser_message(e), ErrorKind::InvalidData);
  }
}

Result<std::string> dump(const Value& value) {
  std::string out;
  try {
    write(value, out);
  } catch (const nlohmann::json::exception& e) {
    // Text written before the failure is dropped, so a caller gets the whole document or none of
    // it.
    return fail(parser_message(e), ErrorKind::InvalidData);
  }
  return out;
}

Value number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Value number(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The float's shortest text read as a double: the double's own shortest
  // text is then that same text.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  double widened = 0;
  // Bounded by r.ptr, since to_chars writes no terminating zero.
  std::from_chars(buf, r.ptr, widened);
  return widened;
}

std::string_view kind_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::string: return "string";
    // The parser stores non-negative integers as unsigned and negative ones as signed; messages do
    // not show the difference.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

namespace detail {

std::unexpected<Error> invalid_type(const Value& value, std::string_view expected) {
  return failf(ErrorKind::InvalidData, "invalid type: {}, expected {}", kind_name(value), expected);
}

std::unexpected<Error> out_of_range(const Value& value, std::string_view expected) {
  return failf(ErrorKind::InvalidData, "invalid value: {} out of range, expected {}", kind_name(value), expected);
}

// Adds the place after the inner message, so nested failures read from the inside out: "invalid
// type: string, expected i8 at element 2 at field `x`".
std::unexpected<Error> in_field(Error error, std::string_view key) {
  return failf(ErrorKind::InvalidData, "{} at field `{}`", error.message(), key);
}

std::unexpected<Error> in_element(Error error, std::size_t index) {
  return failf(ErrorKind::InvalidData, "{} at element {}", error.message(), index);
}

}  // namespace detail

// The result points at `value` without copying it, so `value` has to outlive it. An array with too
// few elements passes here and is refused only when a required member lies beyond its end.
Result<Fields> Fields::of(const Value& value, std::string_view what, std::size_t members, bool positional) {
  if (value.is_object()) return Fields(value, std::string(what), members);
  if (value.is_array() && positional) {
    if (value.size() > members) {
      return failf(ErrorKind::InvalidData, "invalid length {}, expected {} with {} elements", value.size(), what,
                   members);
    }
    return Fields(value, std::string(what), members);
  }
  return failf(ErrorKind::InvalidData, "invalid type: {}, expected {}", kind_name(value), what);
}

const Value* Fields::next(std::string_view key) {
  // Advances for absent and null members too; otherwise later members of an array would be read
  // from the wrong position.
  const std::size_t index = index_++;
  const Value* found = nullptr;
  if (value_->is_object()) {
    if (const auto it = value_->find(key); it != value_->end()) found = &*it;
  } else if (index < value_->size()) {
    found = &(*value_)[index];
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

std::unexpected<Error> Fields::missing(std::string_view key) const {
  // next() has already moved index_ past the member. For the third member of a two-element array,
  // 3 > 2 reports the length; a null second element gives 2 > 2, which is false, and reports a
  // missing field.
  if (value_->is_array() && index_ > value_->size()) {
    return failf(ErrorKind::InvalidData, "invalid length {}, expected {} with {} elements", value_->size(), what_,
                 members_);
  }
  return failf(ErrorKind::InvalidData, "missing field `{}`", key);
}

}  // namespace pelko::strict_json
