#pragma once
// The process-wide engine slot and the bodies of the engine's load and
// transcription commands. The dispatch table's rows decode the arguments and
// call these; each answers a JSON value or the text the interface shows.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {

// WHISPER_ENGINE: empty at start, filled once, never replaced. Reading copies
// the handle under a lock that is never held across an engine operation.
std::shared_ptr<WhisperEngine> whisper_engine_slot();
// Stores `engine` when the slot is empty; gives the engine the slot holds.
std::shared_ptr<WhisperEngine> fill_whisper_engine_slot(std::shared_ptr<WhisperEngine> engine);

// Sends an event to the interface.
using EmitEvent = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Emits "model-loading-started", then "model-loading-completed" or
// "model-loading-failed" ({modelName, error}); fails with "Failed to load
// model: {}". An empty slot fails with "Whisper engine not initialized" and
// emits nothing.
std::expected<void, std::string> whisper_load_model(const EmitEvent& emit, const std::string& model_name);

// The loaded model's name, or the first Available model (catalogue order),
// loaded now. Texts: "Whisper engine not initialized", "Failed to discover
// models: {}", "No Whisper models are available. Please download a model to
// enable transcription.", "Failed to load model {}: {}".
std::expected<std::string, std::string> whisper_validate_model_ready();

// Transcribes with the language preference; "Transcription failed: {}".
std::expected<std::string, std::string> whisper_transcribe_audio(std::span<const float> samples,
                                                                 const std::optional<std::string>& language);

}  // namespace pelko::whisper_engine
