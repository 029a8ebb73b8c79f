#pragma once
// Trimming white space, and whether a text is empty after trimming it, with
// white space as Unicode defines it (the ASCII controls \t \n \v \f \r, the
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
// Bytes that are not valid UTF-8 are not white space.

#include <cstddef>
#include <string_view>

namespace pelko::database::repositories {

// The length in bytes of the white-space character at `text[i]`; 0 when
// there is none there.
inline std::size_t blank_length_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (c == 0xC2 && i + 1 < text.size() && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (i + 2 < text.size()) {
    const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | char32_t(at(2) & 0x3F);
    const bool three_byte = (c & 0xF0) == 0xE0 && (at(1) & 0xC0) == 0x80 && (at(2) & 0xC0) == 0x80;
    if (three_byte && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// `text` without the white space at both ends.
inline std::string_view trim_blank(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = blank_length_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // The end of the last byte that does not start a white-space character. A
  // continuation byte of UTF-8 never starts one, so no character is split.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t n = blank_length_at(text, i);
    if (n == 0) {
      end = ++i;
    } else {
      i += n;
    }
  }
  return text.substr(begin, end - begin);
}

inline bool is_blank(std::string_view text) { return trim_blank(text).empty(); }

}  // namespace pelko::database::repositories
