#pragma once
// The clean-up every model reply goes through before it is read: reasoning
// blocks removed, the text trimmed, and one enclosing code fence of an
// expected kind unwrapped.

#include <string>
#include <string_view>
#include <vector>

namespace pelko::summary {

// Removes every "<think>…</think>" block (either tag may be think or
// thinking; each block ends at the first closing tag after its opening one;
// tags are case-sensitive), trims Unicode white space, then unwraps one fence:
// for each label in order and last for no label, when the text starts with
// "```" + label + "\n" and ends with "```", the text between them, trimmed.
// Otherwise the trimmed text. Never fails; linear in the text's length.
std::string clean_llm_output(std::string_view reply, const std::vector<std::string_view>& fence_labels);

}  // namespace pelko::summary
