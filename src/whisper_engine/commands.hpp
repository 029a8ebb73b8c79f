#pragma once
// The application's Whisper slot and the bodies of the engine's load and
// transcription commands, each on the slot it is given. The dispatch table's
// rows decode the arguments and call these; each answers a JSON value or the
// text the interface shows.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "speech_engine/engine_slot.hpp"
#include "speech_engine/speech_engine.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {

// The Whisper engine (empty at start, filled once, never replaced) and its
// models folder (empty at start, set once by the setup hook).
class WhisperSlot : public speech_engine::EngineSlot<WhisperEngine> {
 public:
  // Its engines trust the pinned manifest with `manifest` over it.
  explicit WhisperSlot(ManifestOverrides manifest = {});
};

// Sets the slot's models folder to `app_data_dir`/models, creating the folder;
// when that fails the error is logged and the value stays empty (the engine
// then uses its own fallback folder).
void set_models_directory(WhisperSlot& slot, const std::filesystem::path& app_data_dir);

// Fills the slot with an engine on its models folder unless it holds one.
// Concurrent calls build exactly one engine. "Failed to initialize whisper
// engine: {}".
Result<void> whisper_init(WhisperSlot& slot);

// The twelve catalogue models: the engine's discovery ("Failed to discover
// models: {}"), or, while the slot is empty, scan_models_directory.
Result<nlohmann::ordered_json> whisper_get_available_models(WhisperSlot& slot);
// With an engine, whether discovery finds an Available model; false without one.
Result<bool> whisper_has_available_models(WhisperSlot& slot);
// The listing without an engine: each catalogue model Available when its file
// holds at least 1 MiB, else Missing; nothing is hashed or cached. "Models
// directory not initialized" while the slot has no models folder.
Result<std::vector<ModelInfo>> scan_models_directory(WhisperSlot& slot);

// The start-up task: whisper_init (a failure is logged), then one listing,
// which fills the engine's status cache (or runs the fallback scan).
void run_whisper_startup(WhisperSlot& slot);

using speech_engine::EmitEvent;

// Emits "model-loading-started", then "model-loading-completed" or
// "model-loading-failed" ({modelName, error}); fails with "Failed to load
// model: {}". An empty slot fails with "Whisper engine not initialized" and
// emits nothing.
Result<void> whisper_load_model(WhisperSlot& slot, const EmitEvent& emit, const std::string& model_name);

// The loaded model's name, or the first Available model (catalogue order),
// loaded now. Texts: "Whisper engine not initialized", "Failed to discover
// models: {}", "No Whisper models are available. Please download a model to
// enable transcription.", "Failed to load model {}: {}".
Result<std::string> whisper_validate_model_ready(WhisperSlot& slot);

// Transcribes with the language preference; "Transcription failed: {}".
Result<std::string> whisper_transcribe_audio(WhisperSlot& slot, std::span<const float> samples,
                                             const std::optional<std::string>& language);

// Downloads a model, emitting "model-download-progress" {modelName, progress}
// for each report, then "model-download-complete" {modelName} or
// "model-download-error" {modelName, error}; fails with "Failed to download
// model: {}" around the engine's text. Returns when the download has ended.
Result<void> whisper_download_model(WhisperSlot& slot, const EmitEvent& emit, const std::string& model_name);
// Stops the model's running download and returns once it has ended.
Result<void> whisper_cancel_download(WhisperSlot& slot, const std::string& model_name);
// "Failed to delete model: {}" around the engine's text.
Result<std::string> whisper_delete_corrupted_model(WhisperSlot& slot, const std::string& model_name);
Result<std::string> whisper_get_models_directory(WhisperSlot& slot);
Result<bool> whisper_is_model_loaded(WhisperSlot& slot);
Result<std::optional<std::string>> whisper_get_current_model(WhisperSlot& slot);

// Shows the slot's models folder in the file manager (works with an empty slot),
// creating the folder when it has gone. Texts: "Models directory not
// initialized", "Failed to create directory: {}", "Failed to open folder: {}".
using FolderOpener = std::function<Status(const std::filesystem::path& folder)>;
Result<void> open_models_folder(WhisperSlot& slot, const FolderOpener& opener);

}  // namespace pelko::whisper_engine
