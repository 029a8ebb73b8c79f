#pragma once
// What every speech engine (Whisper, Parakeet) offers the commands and the
// transcription worker: its models folder, one loaded model at a time, the
// removal of a model's files and the recognition of 16 kHz mono samples.
// Each engine's catalogue, downloads and model records stay its own.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::speech_engine {

// Sends an event to the interface.
using EmitEvent = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// What an engine recognized in one stretch of samples.
struct Recognition {
  std::string text;  // as the engine produced it, untrimmed
  // The byte lengths of the segment texts the engine decoded, before any
  // trimming; empty from an engine that reports no segments.
  std::vector<std::size_t> segment_bytes;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // "Whisper", "Parakeet": the name log lines and labels use.
  virtual std::string_view name() const = 0;
  // Whether recognize() reports the decoded segments (Whisper), from which
  // the transcription worker derives a confidence; Parakeet reports none.
  virtual bool reports_segments() const = 0;
  virtual const std::filesystem::path& models_dir() const = 0;

  // Loads the named model in place of the current one; the failure keeps its
  // engine's text.
  virtual Status load_model(const std::string& model_name) = 0;
  // True when a model was loaded.
  virtual bool unload_model() = 0;
  virtual bool is_model_loaded() const = 0;
  virtual std::optional<std::string> get_current_model() const = 0;

  // Stops the model's running download and returns once it has ended.
  virtual void cancel_download(const std::string& model_name) = 0;
  // Removes the model's files; the text says what was removed.
  virtual Result<std::string> delete_model(const std::string& model_name) = 0;

  // Recognizes 16 kHz mono samples with the loaded model. `language` is the
  // interface's preference; an engine without language choice ignores it.
  virtual Result<Recognition> recognize(std::vector<float> samples, const std::optional<std::string>& language) = 0;
};

}  // namespace pelko::speech_engine
