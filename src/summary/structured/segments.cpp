#include "summary/structured/segments.hpp"

#include <nlohmann/json.hpp>

namespace pelko::summary {
namespace {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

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
