#pragma once
// The pure text side of transcript search: turning what the user typed into
// search terms and FTS5 expressions, and cutting a display snippet around a
// hit. Characters are Unicode scalar values; offsets are bytes of UTF-8.
// Question answering about one meeting builds its keyword query from
// tokenize_search_query and format_fts_term too, so their behaviour is a
// contract beyond search.
//
// None of these can fail: every cut falls on a character boundary, whatever
// the text (invalid UTF-8 included, each bad byte counting as one
// character), and a query of any length is read at most 256 characters deep.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::database::repositories {

// A term character: an ASCII letter or digit, or outside ASCII a character
// with the Alphabetic property or a numeric category (Nd, Nl, No).
bool is_term_character(char32_t c);

// Up to 16 distinct folded terms of 2 to 64 characters, in order of first
// occurrence, from the first 256 characters of the query. Runs of term
// characters longer than 64 are cut, not split; the 16 places are counted
// on raw runs, single letters included.
std::vector<std::string> tokenize_search_query(std::string_view query);

// Turkish letters fold to their plain Latin base (Ç c, Ğ g, I İ ı i, Ö o,
// Ş s, Ü u, both cases); every other character takes its full lower-case
// mapping. Other accents stay (É becomes é).
std::string fold_search_text(std::string_view text);

// The term quoted for FTS5 (inner quotes doubled) with a prefix asterisk,
// except for a two-character term, which matches whole tokens only.
std::string format_fts_term(std::string_view term);

// The query's formatted terms joined with " AND "; none without terms.
std::optional<std::string> build_fts_and_query(std::string_view query);

// The snippet of a substring hit: up to 100 bytes either side of the first
// case-insensitive occurrence of the query, with "..." where text was cut;
// the first 200 characters when there is no occurrence. The occurrence is
// found in the lower-cased text and mapped back to the given text, so a
// text whose lower case is longer ("İ" becomes two characters) still cuts
// where the match is.
std::string find_match_context(std::string_view text, std::string_view query);

// The snippet of an evidence hit: around the first word whose folded form
// equals a two-character term or begins with a longer term; the first 200
// characters when no word matches.
std::string find_term_match_context(std::string_view text, std::string_view query);

}  // namespace pelko::database::repositories
