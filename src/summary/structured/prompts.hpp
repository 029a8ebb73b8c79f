#pragma once
// Every text the structured path sends to a model: the system prompt and user
// message of the single-request modes, the windowed system prompt and each
// window's user message, and the block of the user's preferences both system
// prompts end with; and the cutting of the transcript into windows. The
// transcript is always framed as untrusted data. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/rule.hpp"
#include "summary/structured/segments.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {

struct PromptPreferences {
  // The learned rules that apply (records::select_applicable_rules), in the
  // order they are written; a section-scoped rule names its section.
  std::vector<const records::LearnedRule*> rules;
  // The user's own instructions for this summary, written as they are.
  std::optional<std::string> additional_instructions;
  // The English name of the language the summary is to be written in
  // ("German"); English when there is none.
  std::optional<std::string> output_language;
};

std::string build_structured_system_prompt(const templates::Template& tmpl, const nlohmann::json& draft_schema,
                                           const PromptPreferences& preferences);
std::string build_structured_user_message(const std::vector<PromptSegment>& segments);
std::string build_windowed_system_prompt(const templates::Template& tmpl, const PromptPreferences& preferences);
std::string build_window_user_message(const std::vector<PromptSegment>& window_segments);
// Empty without rules and without (non-empty) additional instructions.
std::string build_preferences_block(const PromptPreferences& preferences);

// A window: segment positions, start included, end excluded.
using SegmentWindow = std::pair<std::size_t, std::size_t>;

// Consecutive, non-empty windows covering every segment once, each within the
// budget (threshold - 300, or 1 for a threshold of 300 or less) unless one
// segment alone exceeds it. A segment counts its characters × 0.35, rounded
// up, and at least 1.
std::vector<SegmentWindow> plan_segment_windows(const std::vector<PromptSegment>& segments,
                                                std::uint64_t token_threshold);

}  // namespace pelko::summary
