#pragma once
// The clean-up every model reply goes through before it is read: reasoning
// blocks removed, the text trimmed, and one enclosing code fence of an
// expected kind unwrapped; and the meeting name a markdown summary's title
// gives.

#include <optional>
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

// The meeting name a finished markdown summary gives: the first line (split
// at line feeds, a carriage return before one dropped) that starts with "# ",
// without every leading "# " and trimmed, possibly empty. Nothing when no
// line starts so (indented lines, "## " and "#title" do not).
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown);

}  // namespace pelko::summary
