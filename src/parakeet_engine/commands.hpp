#pragma once
// The process-wide Parakeet state (the models folder and the engine slot) and
// the bodies of the Parakeet commands. The dispatch table's rows decode the
// arguments and call these; each answers a value or the text the interface
// shows. An "engine" command whose slot is empty answers "Parakeet engine not
// initialized" and emits nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parakeet_engine/parakeet_engine.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::parakeet_engine {

using whisper_engine::EmitEvent;
template <class T>
using CommandResult = std::expected<T, std::string>;

// PARAKEET_MODELS_DIR: <application data folder>/models, created when missing
// (a failure is logged and leaves the value empty).
void set_parakeet_models_directory(const std::filesystem::path& app_data_dir);
std::optional<std::filesystem::path> current_parakeet_models_dir();

// PARAKEET_ENGINE: empty at start, filled once, never replaced.
std::shared_ptr<ParakeetEngine> parakeet_engine_slot();

// Builds the engine on the recorded models folder when the slot is empty.
// "Failed to initialize Parakeet engine: {}"; the slot then stays empty.
CommandResult<void> parakeet_init();

CommandResult<nlohmann::ordered_json> parakeet_get_available_models();
// False with an empty slot.
CommandResult<bool> parakeet_has_available_models();
// The loaded model's name, or the first Available int8 model (else the first
// Available one), loaded now.
CommandResult<std::string> parakeet_validate_model_ready();
// "parakeet-model-loading-started", then "-completed" or "-failed" {modelName, error}.
CommandResult<void> parakeet_load_model(const EmitEvent& emit, const std::string& model_name);
CommandResult<std::string> parakeet_transcribe_audio(std::vector<float> samples);

// "parakeet-model-download-progress" while data arrives, then
// "parakeet-model-download-complete" or "parakeet-model-download-error".
// `on_complete` runs after the complete event (the tray refresh).
CommandResult<void> parakeet_download_model(const EmitEvent& emit, const std::string& model_name,
                                            const std::function<void()>& on_complete = {});
// Resets the cached status to Missing, rediscovers, then downloads.
CommandResult<void> parakeet_retry_download(const EmitEvent& emit, const std::string& model_name,
                                            const std::function<void()>& on_complete = {});
// Emits "parakeet-model-download-progress" {modelName, progress: 0, status: "cancelled"}.
CommandResult<void> parakeet_cancel_download(const EmitEvent& emit, const std::string& model_name);
CommandResult<std::string> parakeet_delete_corrupted_model(const std::string& model_name);
CommandResult<std::string> parakeet_get_models_directory();
CommandResult<bool> parakeet_is_model_loaded();
CommandResult<std::optional<std::string>> parakeet_get_current_model();

// Creates <models folder>/parakeet when missing and shows it with `open`.
// "Parakeet models directory not initialized", "Failed to create directory: {}",
// "Failed to open folder: {}".
CommandResult<void> open_parakeet_models_folder(
    const std::function<Status(const std::filesystem::path&)>& open);

}  // namespace pelko::parakeet_engine
