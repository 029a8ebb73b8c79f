#pragma once
// What speech-to-text writes when someone reads out personal data, brought to
// the written form the patterns know, on the folded view (lower case ASCII
// words, ASCII digits):
//   - numbers said digit by digit: "five five five, one two three four",
//     "oh three oh", "double seven", "twenty-four", mixed with written digits
//     ("030 one two three four"), a leading "plus";
//   - e-mail addresses said in words: "anna dot kowalska at example dot org",
//     "anna(at)example(dot)com", "anna_k at example.org", and addresses a
//     pause cut in two ("peter.novak@" then "example.com" on the next line).

#include <cstddef>
#include <string_view>
#include <vector>

#include "summary/redaction/folded_view.hpp"

namespace pelko::summary {

// The stretches of `folded` where numbers are said in words, each as its
// digits: every number word as its digits, "double"/"triple" and the digit
// after it as that digit twice or three times, "plus" before a number as "+",
// "dash" between numbers as "-", a comma between numbers as a space (a hyphen
// between them stays: "oh-three-oh"). A
// stretch is rewritten only when it holds two numbers or more, one of them in
// words; "oh" counts as zero only beside another number. Ascending and apart.
std::vector<FoldedView::Rewrite> spoken_number_rewrites(std::string_view folded);

// The e-mail addresses in `view` (a folded view), written or said, as byte
// ranges [first, second) of `view`, ascending and apart. An address said with
// "at" counts only when it ends in a common top-level domain and its name is
// no everyday word ("look at example dot com" is not an address); a line
// break (where two transcript segments meet) may stand beside "@" or a dot.
std::vector<Span> find_email_addresses(std::string_view view);

}  // namespace pelko::summary
