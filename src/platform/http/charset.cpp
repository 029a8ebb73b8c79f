/*
 * Turns a response body into UTF-8 in two ICU steps, from its charset to UTF-16 and from there to
 * UTF-8. body_text asks charset_of for the header's parameter, opens a converter for it or falls
 * back to UTF-8, and passes that to convert. A failed conversion comes back as an empty string,
 * not as an error.
 */
#include "platform/http/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <vector>

#include "platform/http/headers.hpp"

namespace pelko::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name.c_str(), &status));
  // U_FAILURE is true for errors alone; an ICU warning, such as an ambiguous alias, still leaves a
  // usable converter.
  if (U_FAILURE(status)) return nullptr;
  return c;
}

// Decodes with `from` into UTF-16 and encodes that as UTF-8; ICU's default
// callbacks put U+FFFD in place of bytes the charset does not allow.
std::string convert(UConverter* from, std::string_view body) {
  if (body.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // Every byte gives at most two UTF-16 units.
  std::vector<UChar> wide(body.size() * 2 + 1);
  const int32_t units = ucnv_toUChars(from, wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                                      static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return {};
  Converter utf8 = open_converter("UTF-8");
  if (!utf8) return {};
  status = U_ZERO_ERROR;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units.
  // So 2 units reserve 7 bytes, one of them for the terminator.
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  const int32_t bytes = ucnv_fromUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()), wide.data(), units,
                                        &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, semi));
    const std::size_t eq = param.find('=');
    // semi already marks the end of this parameter, or is npos after the last one, so continue
    // moves on or ends the loop.
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string body_text(std::string_view body, std::string_view content_type) {
  // ICU takes lengths as int32_t; the limit keeps convert's buffer of body.size() * 2 + 1 units
  // within that range. A larger body gives an empty string.
  if (body.size() > static_cast<std::size_t>(INT32_MAX / 3)) return {};
  const std::string charset = charset_of(content_type);
  Converter from = charset.empty() ? nullptr : open_converter(charset);
  if (!from) from = open_converter("UTF-8");
  if (!from) return {};
  return convert(from.get(), body);
}

}  // namespace pelko::http
