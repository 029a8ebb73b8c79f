#pragma once
// The record of one Whisper model as the interface lists it.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "speech_engine/model_status.hpp"

namespace pelko::whisper_engine {

using speech_engine::is_valid_utf8;
using speech_engine::ModelStatus;
using speech_engine::utf8_lossy;

struct ModelInfo {
  std::string name;
  std::filesystem::path path;
  uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  ModelStatus status;
  std::string description;

  // Keys in field order; fails with "path contains invalid UTF-8 characters"
  // when the path is not valid UTF-8.
  Result<nlohmann::ordered_json> to_json() const;
};

}  // namespace pelko::whisper_engine
