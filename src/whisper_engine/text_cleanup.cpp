/*
 * Filters one transcribed text through passes that run from cheap rejection to rewriting. Stock
 * phrases and texts of very few distinct characters are dropped first; the rest is split into
 * words, which pass through single-word collapsing, phrase collapsing and a final check on the
 * share of repeats. The order matters, as the phrase pass expects no equal neighbours and the
 * final check judges what both passes left. Words are views into the caller's text until they are
 * joined, so that text must stay alive throughout.
 */
#include "whisper_engine/text_cleanup.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/text.hpp"

namespace pelko::whisper_engine {
namespace {

// Entries must be lower case, since they are searched for in the lower-cased text.
constexpr std::array<std::string_view, 9> kStockPhrases = {
    "thank you for watching", "thanks for watching", "like and subscribe", "music playing", "applause",
    "laughter",               "um um um",            "uh uh uh",           "ah ah ah",
};

// Decodes the code point at `i` (advancing it); invalid bytes read as U+FFFD.
UChar32 next_char(std::string_view s, size_t& i) {
  // U8_NEXT moves at least one byte even on malformed input, so loops built on this end. Offsets
  // are 32-bit, which limits the text to less than 2 GiB.
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

std::string lower(std::string_view s) { return common::to_lower(s); }

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // `at` marks where the current character begins, so a multi-byte space is left out of the word
    // it ends.
    size_t at = i;
    UChar32 c = next_char(s, i);
    if (u_isUWhiteSpace(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Compares case-sensitively; the caller must make sure that both ranges of k words lie within `w`.
bool same_phrase(const std::vector<std::string_view>& w, size_t a, size_t b, size_t k) {
  for (size_t j = 0; j < k; ++j) {
    if (w[a + j] != w[b + j]) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) { return common::trim_white_space(text); }

size_t count_chars(std::string_view text) { return common::char_count(text); }

std::string clean_repetitive_text(std::string_view text) {
  if (text.empty()) return "";

  const std::string lowered = lower(text);
  for (auto phrase : kStockPhrases) {
    if (lowered.find(phrase) != std::string::npos) return "";
  }

  if (text.size() >= 11) {
    std::unordered_set<UChar32> distinct;
    // Stops decoding at the fourth distinct character. "ha ha ha ha" is 11 bytes of h, a and
    // space, so it is dropped.
    for (size_t i = 0; i < text.size() && distinct.size() <= 3;) distinct.insert(next_char(text, i));
    if (distinct.size() <= 3) return "";
  }

  const auto words = split_words(text);
  if (words.size() < 3) return std::string(text);

  std::vector<std::string_view> collapsed;
  for (auto w : words) {
    if (collapsed.empty() || collapsed.back() != w) collapsed.push_back(w);
  }

  std::vector<std::string_view> kept;
  if (collapsed.size() >= 4) {
    size_t i = 0;
    while (i < collapsed.size()) {
      const size_t remaining = collapsed.size() - i;
      bool matched = false;
      if (remaining >= 4) {
        // Both copies must fit in what remains: 7 words left allow phrases of up to 3.
        const size_t longest = std::min<size_t>(remaining / 2, 5);
        for (size_t k = 2; k <= longest; ++k) {
          if (same_phrase(collapsed, i, i + k, k)) {
            kept.insert(kept.end(), collapsed.begin() + static_cast<std::ptrdiff_t>(i),
                        collapsed.begin() + static_cast<std::ptrdiff_t>(i + k));
            // Skips both copies, so a third is matched only against what follows: "a b a b a b"
            // becomes "a b a b".
            i += 2 * k;
            matched = true;
            break;
          }
        }
      }
      if (!matched) kept.push_back(collapsed[i++]);
    }
  } else {
    kept = collapsed;
  }

  std::string joined;
  for (auto w : kept) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }

  if (kept.size() >= 4) {
    std::unordered_set<std::string> distinct;
    for (auto w : kept) distinct.insert(lower(w));
    // Ten words with 3 distinct give exactly 0.7 and stay; with 2 distinct they give 0.8 and are
    // dropped.
    const double repeats = static_cast<double>(kept.size() - distinct.size());
    if (repeats / static_cast<double>(kept.size()) > 0.7) return "";
  }
  return joined;
}

}  // namespace pelko::whisper_engine
