#pragma once
// Clean-up of Whisper's text: stock phrases a model invents over silence or
// noise, texts of a few letters, and words and short phrases repeated in loops.

#include <string>
#include <string_view>

namespace pelko::whisper_engine {

// Gives "" for a text that contains a stock phrase ("thank you for watching",
// "applause", ..., case-insensitive substring) or has 11 or more bytes made of
// at most 3 distinct characters. A text of fewer than 3 words comes back
// unchanged. Otherwise runs of one word collapse to one, a phrase of 2 to 5
// words said twice in a row is kept once (from 4 words up), the words are
// joined with single spaces, and a result of 4 or more words in which repeats
// (words minus distinct lower-cased words) exceed 70 % gives "". Never fails.
std::string clean_repetitive_text(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);
// The number of Unicode scalar values in valid UTF-8 `text`.
size_t count_chars(std::string_view text);

}  // namespace pelko::whisper_engine
