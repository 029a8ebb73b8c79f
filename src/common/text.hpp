#pragma once
// Comparison helpers for texts written by people and by the language model:
// a canonical lower-case form in which punctuation and spacing no longer
// matter, and a word-level edit distance. Both are pure, never fail, and take
// and return UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::common {

// The canonical comparison form of `text`: NFC, lower case (I, İ and ı all
// become i), apostrophes dropped, every other character that is neither
// alphanumeric nor white space turned into a word break, and the words joined
// by single spaces. A text without any alphanumeric character gives "".
std::string normalize_text_for_matching(std::string_view text);

// The word-level Levenshtein distance between `a` and `b` divided by the
// larger word count, in [0.0, 1.0]. Words are split at Unicode white space and
// compared byte for byte; the inputs are not normalised. Two texts without
// words are 0.0 apart.
double normalized_edit_distance(std::string_view a, std::string_view b);

// `text` without Unicode white space (White_Space) at either end.
std::string_view trim_white_space(std::string_view text);
// `text` without Unicode white space at its start.
std::string_view trim_white_space_start(std::string_view text);
// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The words of `text`: the pieces between runs of Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);
// The full Unicode lower-case mapping of every character ("İ" becomes "i̇").
std::string to_lower(std::string_view text);
// The number of characters (Unicode scalar values); an ill-formed byte counts as one.
std::size_t char_count(std::string_view text);

}  // namespace pelko::common
