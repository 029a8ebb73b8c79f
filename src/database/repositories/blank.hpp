#pragma once
// Whether a text is empty after trimming white space, with white space as
// Unicode defines it (the ASCII controls \t \n \v \f \r, the space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are not white space.

#include <cstddef>
#include <string_view>

namespace pelko::database::repositories {

inline bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (c == 0xC2 && i + 1 < text.size() && (at(1) == 0x85 || at(1) == 0xA0)) {
      i += 2;
      continue;
    }
    if (i + 2 < text.size()) {
      const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | char32_t(at(2) & 0x3F);
      const bool three_byte = (c & 0xF0) == 0xE0 && (at(1) & 0xC0) == 0x80 && (at(2) & 0xC0) == 0x80;
      if (three_byte && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                         cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
        i += 3;
        continue;
      }
    }
    return false;
  }
  return true;
}

}  // namespace pelko::database::repositories
