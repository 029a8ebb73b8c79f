#pragma once
// The keyword query of a question about one meeting: the question's search
// terms, less the common English and Turkish function words, as an FTS5
// expression whose terms are joined with OR, so that a passage needs to hold
// only one of them and the index's rank orders the matches.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::ask {

// Function words, compared byte for byte with folded terms: 56 English ones,
// then 37 Turkish ones in the ASCII form that term folding produces.
extern const std::array<std::string_view, 93> ASK_STOP_WORDS;

// The terms that are not stop words, in order.
std::vector<std::string> remove_stop_words(const std::vector<std::string>& terms);

// The question's search terms (those of the transcript search: folded,
// distinct, at least two characters) without stop words, or all of them when
// only stop words were asked, each quoted for FTS5 and joined with " OR ".
// None when the question yields no term at all.
std::optional<std::string> build_ask_keyword_query(std::string_view question);

}  // namespace pelko::ask
