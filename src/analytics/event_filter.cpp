/*
 * Decides what an analytics event may carry, starting from an empty set and adding only what
 * passes. check_analytics_event_allowed refuses an unknown event outright, then asks the catalogue
 * about each property and has sanitize_analytics_property_value trim the value and test it by its
 * kind. A property that fails is left out silently, without failing the event. Model names and
 * language codes come out as a broader word, values of the other kinds as the trimmed text. The
 * functions keep no state; the lists of events, properties and words come from the Catalogue
 * passed in.
 */
#include "analytics/event_filter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace pelko::analytics {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at the start of `text`
// and its length; a byte that starts no such sequence reads as itself (never
// white space), one byte long.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty; trim() makes sure of that before
  // each call.
  const unsigned char lead = b(0);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length <= 1 || length > text.size()) return {lead, 1};
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E3 80 80 gives 3, then 0xC0, then 0x3000, the ideographic space.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {lead, 1};
    c = (c << 6) | (b(i) & 0x3F);
  }
  return {c, length};
}

// White space in the Unicode sense trimmed from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = decode(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Walks back over at most three continuation bytes to find where the last character starts. In
    // "a" followed by E3 80 80, start goes 3, 2, 1, and the three bytes are cut as one.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, length] = decode(text.substr(start));
    // A sequence that does not reach exactly to the end means the tail is not one whole character,
    // so it stays.
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The pair is what counts: bytes 80 to 9F also occur inside other characters, as in E2 80 99,
    // a quotation mark that must pass.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// A decimal number (optional sign, digits with an optional fraction, optional
// exponent) whose value is finite. Read without the C library, whose reading
// follows the locale's decimal point.
bool is_finite_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  std::size_t integer_digits = 0;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      ++digits;
      if (!fraction) ++integer_digits;
    } else if (text[i] == '.' && !fraction) {
      fraction = true;
    } else {
      break;
    }
  }
  // Refuses "", "+" and ".", while "5." and ".5" each have a digit and go on.
  if (digits == 0) return false;
  const std::size_t mantissa_end = i;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // The cap keeps a long run of exponent digits from overflowing; a billion is already far
      // beyond the range of a double.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return false;

  // from_chars does not take a leading plus, and the sign has no bearing on whether the value is
  // finite.
  const std::string_view unsigned_text = text.substr(mantissa);
  double value = 0;
  auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (ec == std::errc() && end == unsigned_text.data() + unsigned_text.size()) return std::isfinite(value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is either too large (not finite) or too small (it reads as
  // zero, which is finite): the place of the first significant digit tells.
  std::int64_t place = static_cast<std::int64_t>(integer_digits);
  // Each zero before the first significant digit lowers the place by one. "1e400" gives 1 + 400 =
  // 401, too large; "0.001e-400" has three such zeros, so 1 - 3 = -2, and -2 - 400 is below zero:
  // finite.
  for (std::size_t j = mantissa; j < mantissa_end; ++j) {
    if (text[j] == '.') continue;
    if (text[j] != '0') break;
    --place;
  }
  return place + exponent <= 0;
}

std::optional<std::string> version_value(std::string_view v) {
  if (v == "unknown") return std::string(v);
  // front() needs a non-empty text, which the caller has checked. "1.2.3-4" passes; "v1.2" fails
  // on its first character and "1.2-beta" on its letters.
  if (v.size() > 32 || !is_digit(v.front())) return std::nullopt;
  const bool allowed = std::all_of(v.begin(), v.end(), [](char c) { return is_digit(c) || c == '.' || c == '+' || c == '-'; });
  return allowed ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> language_value(std::string_view v) {
  if (!std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::nullopt;
  if (v == "auto" || v == "auto-translate" || v == "specified") return std::string(v);
  // The code itself is not passed on: "de" and "pt-BR" both become "specified", while "EN" and
  // "zh-Hant" are refused.
  const bool two = v.size() >= 2 && is_lower(v[0]) && is_lower(v[1]);
  if (two && v.size() == 2) return "specified";
  if (two && v.size() == 5 && v[2] == '-' && is_letter(v[3]) && is_letter(v[4])) return "specified";
  return std::nullopt;
}

}  // namespace

Result<Properties> check_analytics_event_allowed(std::string_view event, const Properties& properties,
                                                 const Catalogue& catalogue) {
  if (!catalogue.has_event(event)) return fail(std::string(kEventNotPermitted), ErrorKind::InvalidData);
  Properties allowed;
  for (const auto& [name, value] : properties) {
    if (!is_analytics_property_allowed(event, name, catalogue)) continue;
    if (auto sanitized = sanitize_analytics_property_value(name, value, catalogue)) allowed.emplace(name, *sanitized);
  }
  return allowed;
}

bool is_analytics_property_allowed(std::string_view event, std::string_view property, const Catalogue& catalogue) {
  return catalogue.allows(event, property);
}

std::optional<std::string> sanitize_analytics_property_value(std::string_view property, std::string_view value,
                                                             const Catalogue& catalogue) {
  const std::string_view v = trim(value);
  // The length is taken after trimming, so padding does not count towards the limit. A tab at
  // either end is already gone by now, while one between two letters gets the value refused.
  if (v.empty() || v.size() > catalogue.value_limit() || has_control(v)) return std::nullopt;
  const auto kind = catalogue.kind_of(property);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case ValueKind::Boolean:
      return v == "true" || v == "false" ? std::optional<std::string>(v) : std::nullopt;
    case ValueKind::Number:
      return is_finite_number(v) ? std::optional<std::string>(v) : std::nullopt;
    case ValueKind::NumberOrNull:
      return v == "null" || is_finite_number(v) ? std::optional<std::string>(v) : std::nullopt;
    case ValueKind::ModelFamily:
      return classify_model_family(v, catalogue);
    case ValueKind::Version:
      return version_value(v);
    case ValueKind::Language:
      return language_value(v);
    case ValueKind::Vocabulary:
      return catalogue.words_of(property).contains(v) ? std::optional<std::string>(v) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> classify_model_family(std::string_view name, const Catalogue& catalogue) {
  std::string lower(trim(name));
  if (lower.empty()) return std::nullopt;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower.size() > catalogue.model_name_limit() || has_control(lower)) return std::nullopt;
  // A bucket maps to itself, so a name classified twice keeps its first answer. Without this, a
  // bucket's own name could match an earlier family's words or fall to the last one.
  if (catalogue.is_bucket(lower)) return lower;
  // The first match wins, so a narrower family must stand before one whose words also fit its
  // names.
  for (const FamilyRule& family : catalogue.families()) {
    const bool contains = std::any_of(family.contains.begin(), family.contains.end(),
                                      [&](const std::string& word) { return lower.find(word) != std::string::npos; });
    const bool begins = std::any_of(family.begins_with.begin(), family.begins_with.end(),
                                    [&](const std::string& word) { return lower.starts_with(word); });
    if (contains || begins || (family.contains.empty() && family.begins_with.empty())) return family.bucket;
  }
  return std::nullopt;
}

}  // namespace pelko::analytics
