/*
 * Validates and repairs UTF-8 and renders a model status as JSON or log text. Both UTF-8 functions
 * walk the bytes with one sequence decoder, which returns a length to advance by or 0 for a bad
 * start. Both renderings visit the status variant with one handler for each alternative.
 */
#include "speech_engine/model_status.hpp"

#include <fmt/format.h>

namespace pelko::speech_engine {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Starting at C2
  // also means two-byte sequences need no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below in
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. ED A0 80, for example, decodes to
  // 0xD800 and is refused.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// A text as a debug form shows it: in double quotes, escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Merges several lambdas into one callable for std::visit; an alternative with no matching handler
// fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte only, so a broken sequence can give several replacements: E2 82 followed
      // by "A" yields two, then "A". Each replacement takes three bytes, so the output may outgrow
      // the reserved size.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

nlohmann::ordered_json ModelStatus::to_json() const {
  using J = nlohmann::ordered_json;
  return std::visit(Overload{
                        [](const Available&) { return J("Available"); },
                        [](const Missing&) { return J("Missing"); },
                        [](const Downloading& d) {
                          J inner = J::object();
                          inner["progress"] = d.progress;
                          J o = J::object();
                          o["Downloading"] = inner;
                          return o;
                        },
                        [](const Error& e) {
                          J o = J::object();
                          o["Error"] = e.message;
                          return o;
                        },
                        [](const Corrupted& c) {
                          J inner = J::object();
                          inner["file_size"] = c.file_size;
                          inner["expected_min_size"] = c.expected_min_size;
                          J o = J::object();
                          o["Corrupted"] = inner;
                          return o;
                        },
                    },
                    value);
}

std::string ModelStatus::debug() const {
  // Doubled braces in the format strings print as single ones.
  return std::visit(Overload{
                        [](const Available&) { return std::string("Available"); },
                        [](const Missing&) { return std::string("Missing"); },
                        [](const Downloading& d) { return fmt::format("Downloading {{ progress: {} }}", d.progress); },
                        [](const Error& e) { return "Error(" + debug_quoted(e.message) + ")"; },
                        [](const Corrupted& c) {
                          return fmt::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", c.file_size,
                                             c.expected_min_size);
                        },
                    },
                    value);
}

void serialize_status_field(nlohmann::ordered_json& record, const ModelStatus& status) {
  record["status"] = status.to_json();
}

}  // namespace pelko::speech_engine
