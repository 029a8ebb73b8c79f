/*
 * Estimates the token cost of transcript segments and renders them as compact JSON for prompts,
 * with or without their ids. Both renderings keep the order of the segments and give an empty
 * array for none.
 */
#include "summary/structured/segments.hpp"

#include <nlohmann/json.hpp>

#include "summary/processor/chunking.hpp"

namespace pelko::summary {
namespace {

// An indent of -1 puts everything on one line; the replace handler keeps ill-formed UTF-8 from
// throwing.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::uint64_t estimate_segment_tokens(const std::vector<PromptSegment>& segments) {
  std::uint64_t total = 0;
  for (const auto& s : segments) {
    const std::uint64_t tokens = estimate_tokens(s.text);
    // Compares with the room left, since total + tokens could itself wrap; the sum stays at the
    // maximum instead.
    total = tokens > UINT64_MAX - total ? UINT64_MAX : total + tokens;
  }
  return total;
}

std::string segments_to_prompt_json(const std::vector<PromptSegment>& segments) {
  // nlohmann::json keeps object members in key order: id, text, timestamp.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& s : segments) array.push_back({{"id", s.id}, {"text", s.text}, {"timestamp", s.timestamp}});
  return compact(array);
}

std::string segments_to_timestamped_json(const std::vector<PromptSegment>& segments) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& s : segments) array.push_back({{"text", s.text}, {"timestamp", s.timestamp}});
  return compact(array);
}

}  // namespace pelko::summary
