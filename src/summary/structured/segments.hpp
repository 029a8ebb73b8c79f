#pragma once
// Transcript segments as the model sees them, and their JSON renderings for
// the user messages of structured requests.

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::summary {

// One transcript segment shown to the model: blocks and action items cite it
// by `id`.
struct PromptSegment {
  std::string id;
  std::string timestamp;
  std::string text;
};

// The tokens the segments' texts are estimated to take: the sum over the
// segments of ceil(characters x 0.35), each rounded up on its own (two texts
// of 10 characters are 8 tokens, not 7); 0 for none.
std::uint64_t estimate_segment_tokens(const std::vector<PromptSegment>& segments);

// Compact JSON arrays, one object per segment in order, members in byte
// order of their keys: {"id","text","timestamp"} for the single-request
// modes, {"text","timestamp"} for the windows (the model never sees ids).
// Strings are escaped the standard way and otherwise written in UTF-8 (an
// ill-formed byte is replaced).
std::string segments_to_prompt_json(const std::vector<PromptSegment>& segments);
std::string segments_to_timestamped_json(const std::vector<PromptSegment>& segments);

}  // namespace pelko::summary
