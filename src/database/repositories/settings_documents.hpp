#pragma once
// The three JSON documents kept in the settings row: the custom
// OpenAI-compatible endpoint, the redaction policy and the learning policy.
// Each is stored as compact JSON with its keys in a fixed order and read back
// through the application's strict JSON reader: keys that are not members are
// ignored, a key given twice or a member of the wrong type makes the document
// unreadable, and null reads like an absent member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::database::repositories {

// A custom OpenAI-compatible endpoint. `endpoint` and `model` are required
// when read; the rest may be absent or null.
struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> apiKey;
  std::string model;
  std::optional<std::int32_t> maxTokens;
  std::optional<float> temperature;
  std::optional<float> topP;

  bool operator==(const CustomOpenAIConfig&) const = default;
};

// What is redacted from transcripts before they leave the machine. All three
// members are required when read.
struct RedactionConfig {
  bool enabled = false;
  bool use_default_patterns = true;
  std::vector<std::string> custom_terms;

  bool operator==(const RedactionConfig&) const = default;
};

// The learning system's policy. A member missing from a readable document
// takes its value from the default configuration.
struct LearningConfig {
  bool enabled = true;
  bool autoActivate = true;
  std::int64_t autoActivateMinSupport = 3;
  bool llmMinerEnabled = false;

  bool operator==(const LearningConfig&) const = default;
};

// Redaction off: what is used when no usable policy is stored.
inline RedactionConfig default_redaction_config() { return {}; }
// Learning and auto-activation on: what is used when nothing is stored.
inline LearningConfig default_learning_config() { return {}; }
// Everything off: what an unreadable learning policy turns into, so that a
// lost preference never becomes an implicit yes.
inline LearningConfig disabled_learning_config() { return {false, false, 3, false}; }

// "endpoint", "apiKey", "model", "maxTokens", "temperature", "topP"; absent
// members and floats that are not finite as null, floats in their shortest
// round-trip form.
Result<std::string> write_custom_openai_config(const CustomOpenAIConfig& config);
Result<CustomOpenAIConfig> read_custom_openai_config(std::string_view text);

// "enabled", "use_default_patterns", "custom_terms".
Result<std::string> write_redaction_config(const RedactionConfig& config);
Result<RedactionConfig> read_redaction_config(std::string_view text);
// The same record from a value already read (a command's argument).
Result<RedactionConfig> redaction_config_from_json(const strict_json::Value& value);

// "enabled", "autoActivate", "autoActivateMinSupport", "llmMinerEnabled".
Result<std::string> write_learning_config(const LearningConfig& config);
Result<LearningConfig> read_learning_config(std::string_view text);
// The same record from a value already read (a command's argument): an object
// with those keys or an array of up to four values in their order.
Result<LearningConfig> learning_config_from_json(const strict_json::Value& value);

}  // namespace pelko::database::repositories
