/*
 * Turns typed search text into folded terms and FTS5 expressions, and cuts display snippets out of
 * matched text. The loops over characters go through next_char, which returns one character and
 * moves the byte offset past it. Terms and text words are folded by the same fold_char, so they
 * can be compared byte for byte. The two snippet functions find their hit differently, one in a
 * lower-cased copy and one word by word, and both pass byte offsets of the given text to window.
 */
#include "database/repositories/search_text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace pelko::database::repositories {

namespace {

// The Chars limits count characters, but kContextBytes counts bytes: 100 bytes hold 100 ASCII
// letters and only 50 Cyrillic ones.
constexpr std::size_t kMaxQueryChars = 256;
constexpr std::size_t kMaxTermChars = 64;
constexpr std::size_t kMaxTerms = 16;
constexpr std::size_t kContextBytes = 100;
constexpr std::size_t kFallbackChars = 200;

// The character at byte `i`, advancing `i`; an ill-formed byte is one
// character that is not a term character.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT reads a byte before checking the length, so callers keep `i` below `s.size()`. It
  // advances even on ill-formed input, setting `c` negative, and so the loops over a text end.
  U8_NEXT(bytes, at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

bool is_continuation(std::string_view s, std::size_t i) {
  return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}
// Moves left to the start of a character. In "aéb" (61 C3 A9 62) offset 2 goes back to 1, while
// boundary_forward takes it to 3; a window therefore widens and never splits the é.
std::size_t boundary_back(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && is_continuation(s, i)) --i;
  return i;
}
std::size_t boundary_forward(std::string_view s, std::size_t i) {
  while (i < s.size() && is_continuation(s, i)) ++i;
  return i;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return std::string(s.substr(0, i));
}

// The text from `start` to `end` with "..." where it was cut.
std::string window(std::string_view text, std::size_t match_start, std::size_t match_end) {
  // The offsets are unsigned, so a match nearer than 100 bytes to the beginning must be clamped to
  // 0 or the subtraction would wrap. In 1000 ASCII bytes a match at 250 to 255 gives 150 to 355,
  // with dots on both sides.
  std::size_t start = match_start > kContextBytes ? match_start - kContextBytes : 0;
  start = boundary_back(text, start);
  std::size_t end = match_end + kContextBytes;
  end = end >= text.size() ? text.size() : boundary_forward(text, end);
  std::string out;
  if (start > 0) out += "...";
  out.append(text.substr(start, end - start));
  if (end < text.size()) out += "...";
  return out;
}

void fold_char(std::string& out, char32_t c) {
  switch (c) {
    case U'\u00C7': case U'\u00E7': out += 'c'; return;
    case U'\u011E': case U'\u011F': out += 'g'; return;
    case U'I': case U'\u0130': case U'\u0131': out += 'i'; return;
    case U'\u00D6': case U'\u00F6': out += 'o'; return;
    case U'\u015E': case U'\u015F': out += 's'; return;
    case U'\u00DC': case U'\u00FC': out += 'u'; return;
    default: break;
  }
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  // The full mapping can be longer than one character (U+0130 becomes i
  // and a combining dot, though the Turkish letters are taken above).
  UChar src[2];
  int32_t src_len = 0;
  // Writes one UTF-16 unit, or a surrogate pair above U+FFFF, without checking `c`; next_char
  // supplies valid scalar values only. Each character is mapped without its neighbours, so the
  // beginning of a word folds to the beginning of the folded word, as prefix matching needs.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dest[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dest, 8, src, src_len, "", &err);
  if (U_FAILURE(err)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t k = 0; k < n;) {
    UChar32 lc = 0;
    U16_NEXT(dest, k, n, lc);
    append_utf8(out, static_cast<char32_t>(lc));
  }
}

std::string lower_case(std::string_view text, icu::Edits* edits) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, edits,
                            err);
  if (U_FAILURE(err)) {
    // The text goes back unchanged, so the edits must record no change either; otherwise the
    // caller would map offsets that are already right.
    if (edits) edits->reset();
    return std::string(text);
  }
  return out;
}

}  // namespace

bool is_term_character(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string fold_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) fold_char(out, next_char(text, i));
  return out;
}

std::vector<std::string> tokenize_search_query(std::string_view query) {
  std::vector<std::string> raw;
  std::string current;
  std::size_t current_chars = 0;
  std::size_t i = 0;
  for (std::size_t read = 0; read < kMaxQueryChars && i < query.size() && raw.size() < kMaxTerms; ++read) {
    const std::size_t at = i;
    const char32_t c = next_char(query, i);
    if (is_term_character(c)) {
      // Characters past the 64th are still consumed but not kept, so the rest of a long run does
      // not start a new term.
      if (current_chars < kMaxTermChars) {
        current.append(query.substr(at, i - at));
        ++current_chars;
      }
    } else if (!current.empty()) {
      raw.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
  }
  // Takes the run still open at the end of the query or at the 256th character, where it may be
  // only part of a word.
  if (!current.empty() && raw.size() < kMaxTerms) raw.push_back(std::move(current));

  // Length and duplicates are judged after folding: "Ev İŞ a ev" gives the raw runs Ev, İŞ, a and
  // ev, and the terms ev and is.
  std::vector<std::string> terms;
  for (const auto& r : raw) {
    std::string folded = fold_search_text(r);
    std::size_t chars = 0;
    for (std::size_t k = 0; k < folded.size(); ++chars) next_char(folded, k);
    if (chars < 2) continue;
    if (std::find(terms.begin(), terms.end(), folded) != terms.end()) continue;
    terms.push_back(std::move(folded));
    if (terms.size() == kMaxTerms) break;
  }
  return terms;
}

// The quotes keep a word such as AND from being read as an FTS5 operator. The term ev becomes "ev"
// and plan becomes "plan"*; length is counted in characters, not bytes.
std::string format_fts_term(std::string_view term) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < term.size(); ++chars) {
    const std::size_t at = i;
    const char32_t c = next_char(term, i);
    if (c == U'"') out += '"';
    out.append(term.substr(at, i - at));
  }
  out += '"';
  if (chars != 2) out += '*';
  return out;
}

std::optional<std::string> build_fts_and_query(std::string_view query) {
  const auto terms = tokenize_search_query(query);
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " AND ";
    out += format_fts_term(t);
  }
  return out;
}

std::string find_match_context(std::string_view text, std::string_view query) {
  icu::Edits edits;
  const std::string lower_text = lower_case(text, &edits);
  const std::string lower_query = lower_case(query, nullptr);
  // An empty query is found at offset 0, so it yields the opening of the text through window
  // rather than the fallback.
  const std::size_t m = lower_text.find(lower_query);
  if (m == std::string::npos) return first_chars(text, kFallbackChars);

  // Offsets in the lower-cased text are not offsets in the given text once
  // a change of length came before them: map both ends of the match back.
  std::size_t start = m;
  std::size_t end = m + lower_query.size();
  // For the text "İ plan" and the query "plan", the lower-cased match lies at 4 to 8 because İ
  // grew from two bytes to three; the edits map it back to 3 to 7. Without changes the offsets
  // already agree.
  if (edits.hasChanges()) {
    UErrorCode err = U_ZERO_ERROR;
    auto from = edits.getFineIterator();
    const int32_t s = from.sourceIndexFromDestinationIndex(static_cast<int32_t>(m), err);
    auto to = edits.getFineIterator();
    const int32_t e = to.sourceIndexFromDestinationIndex(static_cast<int32_t>(end), err);
    if (U_FAILURE(err) || s < 0 || e < s) return first_chars(text, kFallbackChars);
    start = std::min(static_cast<std::size_t>(s), text.size());
    end = std::min(static_cast<std::size_t>(e), text.size());
  }
  return window(text, start, end);
}

std::string find_term_match_context(std::string_view text, std::string_view query) {
  const auto terms = tokenize_search_query(query);
  if (terms.empty()) return first_chars(text, kFallbackChars);

  // Mirrors format_fts_term: a two-character term must equal the whole word and a longer one need
  // only begin it, so the snippet follows the rule of the index query.
  auto matches = [&](std::string_view word) {
    const std::string folded = fold_search_text(word);
    for (const auto& term : terms) {
      std::size_t chars = 0;
      for (std::size_t k = 0; k < term.size(); ++chars) next_char(term, k);
      if (chars == 2 ? folded == term : folded.starts_with(term)) return true;
    }
    return false;
  };

  std::size_t word_start = std::string_view::npos;
  // Runs once more at `text.size()` so that a word ending the text is tested too. Nothing advances
  // `i` on that pass, and the break below ends the loop.
  for (std::size_t i = 0; i <= text.size();) {
    const std::size_t at = i;
    const bool term_char = i < text.size() && is_term_character(next_char(text, i));
    if (term_char) {
      if (word_start == std::string_view::npos) word_start = at;
    } else {
      if (word_start != std::string_view::npos) {
        if (matches(text.substr(word_start, at - word_start))) return window(text, word_start, at);
        word_start = std::string_view::npos;
      }
      if (at == text.size()) break;
    }
  }
  return first_chars(text, kFallbackChars);
}

}  // namespace pelko::database::repositories
