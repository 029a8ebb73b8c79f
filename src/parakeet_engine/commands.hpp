#pragma once
// The application's Parakeet slot (the engine and its models folder) and the
// bodies of the Parakeet commands, each on the slot it is given. The dispatch
// table's rows decode the arguments and call these; each answers a value or
// the text the interface shows. An "engine" command whose slot is empty
// answers "Parakeet engine not initialized" and emits nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parakeet_engine/parakeet_engine.hpp"
#include "platform/base/result.hpp"
#include "speech_engine/engine_slot.hpp"
#include "speech_engine/speech_engine.hpp"

namespace pelko::parakeet_engine {

using speech_engine::EmitEvent;

// The Parakeet engine (empty at start, filled once, never replaced) and its
// models folder.
class ParakeetSlot : public speech_engine::EngineSlot<ParakeetEngine> {
 public:
  // Its engines trust the pinned manifest with `manifest` over it.
  explicit ParakeetSlot(ParakeetManifestOverride manifest = {});
};

// Sets the slot's models folder to <application data folder>/models, created
// when missing (a failure is logged and leaves the value empty).
void set_parakeet_models_directory(ParakeetSlot& slot, const std::filesystem::path& app_data_dir);

// Builds the engine on the slot's models folder when the slot is empty.
// "Failed to initialize Parakeet engine: {}"; the slot then stays empty.
Result<void> parakeet_init(ParakeetSlot& slot);

Result<nlohmann::ordered_json> parakeet_get_available_models(ParakeetSlot& slot);
// False with an empty slot.
Result<bool> parakeet_has_available_models(ParakeetSlot& slot);
// The loaded model's name, or the first Available int8 model (else the first
// Available one), loaded now.
Result<std::string> parakeet_validate_model_ready(ParakeetSlot& slot);
// "parakeet-model-loading-started", then "-completed" or "-failed" {modelName, error}.
Result<void> parakeet_load_model(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name);
Result<std::string> parakeet_transcribe_audio(ParakeetSlot& slot, std::vector<float> samples);

// "parakeet-model-download-progress" while data arrives, then
// "parakeet-model-download-complete" or "parakeet-model-download-error".
// `on_complete` runs after the complete event (the tray refresh).
Result<void> parakeet_download_model(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name,
                                     const std::function<void()>& on_complete = {});
// Resets the cached status to Missing, rediscovers, then downloads.
Result<void> parakeet_retry_download(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name,
                                     const std::function<void()>& on_complete = {});
// Emits "parakeet-model-download-progress" {modelName, progress: 0, status: "cancelled"}.
Result<void> parakeet_cancel_download(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name);
Result<std::string> parakeet_delete_corrupted_model(ParakeetSlot& slot, const std::string& model_name);
Result<std::string> parakeet_get_models_directory(ParakeetSlot& slot);
Result<bool> parakeet_is_model_loaded(ParakeetSlot& slot);
Result<std::optional<std::string>> parakeet_get_current_model(ParakeetSlot& slot);

// Creates <models folder>/parakeet when missing and shows it with `open`.
// "Parakeet models directory not initialized", "Failed to create directory: {}",
// "Failed to open folder: {}".
Result<void> open_parakeet_models_folder(ParakeetSlot& slot,
                                         const std::function<Status(const std::filesystem::path&)>& open);

}  // namespace pelko::parakeet_engine
