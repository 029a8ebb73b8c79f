#include "common/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace pelko::common {
namespace {

// Builds the normalised text one lower-cased code point at a time: keeps
// alphanumerics, drops apostrophes, and turns everything else into at most one
// space between two words.
class WordJoiner {
 public:
  explicit WordJoiner(std::size_t reserve) { out_.reserve(reserve); }

  void push(UChar32 c) {
    switch (classify(c)) {
      case Kind::Dropped:
        return;
      case Kind::Break:
        pending_space_ = true;
        return;
      case Kind::Kept:
        if (pending_space_ && !out_.empty()) out_.push_back(' ');
        pending_space_ = false;
        append_utf8(c);
        return;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  enum class Kind { Dropped, Kept, Break };

  static Kind classify(UChar32 c) {
    if (c < 0x80) {
      if (c == '\'') return Kind::Dropped;
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      return alnum ? Kind::Kept : Kind::Break;
    }
    // Apostrophe look-alikes vanish so that "don’t" and "dont" compare equal.
    // U+02BC is a modifier letter (Alphabetic), so this test comes first.
    if (c == 0x00B4 || c == 0x02BC || c == 0x2018 || c == 0x2019) return Kind::Dropped;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return Kind::Kept;
    const auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      return Kind::Kept;
    }
    return Kind::Break;  // white space, punctuation, symbols, controls, bare marks
  }

  void append_utf8(UChar32 c) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
    if (error) return;  // not a scalar value; cannot occur for decoded input
    out_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }

  std::string out_;
  bool pending_space_ = false;
};

// Context-free full lower-case mapping of one code point, fed to `joiner`.
// I, İ and ı all fold to a plain i, as the search index folds them.
void push_lowercase(UChar32 c, WordJoiner& joiner) {
  if (c == 0x0049 || c == 0x0130 || c == 0x0131) {
    joiner.push('i');
    return;
  }
  if (c < 0x80) {
    joiner.push(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  UChar in[U16_MAX_LENGTH];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  // A single code point has no casing context, so capital sigma maps to σ.
  // The root locale ("") leaves out the rules of particular languages.
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lower, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) {
    joiner.push(u_tolower(c));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 d;
    U16_NEXT(lower, i, n, d);
    joiner.push(d);
  }
}

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Splits at Unicode white space, dropping empty words. Ill-formed UTF-8 is
// never white space, so it stays inside its word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < length;) {
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (in_word) words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace

std::string normalize_text_for_matching(std::string_view text) {
  WordJoiner joiner(text.size());
  if (is_ascii(text)) {  // ASCII is already in NFC
    for (char ch : text) push_lowercase(static_cast<unsigned char>(ch), joiner);
    return joiner.take();
  }

  // Ill-formed UTF-8 decodes to U+FFFD, which the filter turns into a break.
  icu::UnicodeString decoded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString composed;
  const icu::UnicodeString* source = &decoded;
  if (const icu::Normalizer2* normalizer = nfc()) {
    UErrorCode status = U_ZERO_ERROR;
    composed = normalizer->normalize(decoded, status);
    if (U_SUCCESS(status)) source = &composed;
  }
  const int32_t n = source->length();
  for (int32_t i = 0; i < n;) {
    const UChar32 c = source->char32At(i);
    push_lowercase(c, joiner);
    i += U16_LENGTH(c);
  }
  return joiner.take();
}

double normalized_edit_distance(std::string_view a, std::string_view b) {
  const auto words_a = split_words(a);
  const auto words_b = split_words(b);
  const std::size_t n = words_a.size();
  const std::size_t m = words_b.size();
  const std::size_t longest = std::max(n, m);
  if (longest == 0) return 0.0;
  if (n == 0 || m == 0) return 1.0;

  std::vector<std::size_t> previous(m + 1);
  std::vector<std::size_t> current(m + 1);
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t substitution = words_a[i - 1] == words_b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
    }
    std::swap(previous, current);
  }
  return static_cast<double>(previous[m]) / static_cast<double>(longest);
}

std::string_view trim_white_space_start(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t begin = 0;
  while (begin < length) {
    std::size_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  return text.substr(begin);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return text.substr(0, end);
}

std::string to_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length;) {
    const std::size_t start = i;
    UChar32 c;
    // U8_NEXT steps over a whole maximal ill-formed subsequence at once.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::vector<std::string_view> words;
  std::size_t word_start = length;  // none open
  for (std::size_t i = 0; i < length;) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start != length) {
      words.push_back(text.substr(word_start, start - word_start));
      word_start = length;
    } else if (!space && word_start == length) {
      word_start = start;
    }
  }
  if (word_start != length) words.push_back(text.substr(word_start));
  return words;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
  }
  return n;
}

}  // namespace pelko::common
