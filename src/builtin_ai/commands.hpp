#pragma once
// The built-in AI commands' bodies: list, inspect and test the models, pick
// the installed one to use, recommend one for this machine, and download,
// cancel or delete a model. The dispatch rows only decode arguments and call
// these.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "builtin_ai/model_manager.hpp"

namespace pelko::builtin_ai {

// Sends one event to the interface; a failure to send is the sender's to ignore.
using EmitEvent = std::function<void(const std::string& event, const nlohmann::json& payload)>;

inline constexpr const char* kDownloadProgressEvent = "builtin-ai-download-progress";

// The application's one model manager, created by the start-up task or, when
// that has not run (or failed), by the first command that needs it.
class ModelManagerSlot {
 public:
  explicit ModelManagerSlot(std::filesystem::path models_dir, BuiltinDownloadLimits limits = {});

  // The manager, created first (its folder made, one scan) when there is
  // none: fails with "Failed to initialize model manager: {cause}".
  Result<std::shared_ptr<ModelManager>> get_or_create();
  // The manager when one exists, else "Model manager not initialized".
  Result<std::shared_ptr<ModelManager>> existing() const;
  // Creates a manager and stores it, replacing any other (the start-up task).
  Status initialize();

 private:
  const std::filesystem::path models_dir_;
  const BuiltinDownloadLimits limits_;
  mutable std::mutex mu_;
  std::shared_ptr<ModelManager> manager_;
};

// The records, in catalogue order; no scan.
Result<nlohmann::json> builtin_ai_list_models(ModelManagerSlot& slot);
// The record, or null for a name the manager holds none for; no scan.
Result<nlohmann::json> builtin_ai_get_model_info(ModelManagerSlot& slot, std::string_view name);
// Whether the record reads "available", after a scan when `refresh` is set.
Result<nlohmann::json> builtin_ai_is_model_ready(ModelManagerSlot& slot, std::string_view name, bool refresh);
// After a scan, the best available model (preferred_installed_model), or null.
Result<nlohmann::json> builtin_ai_get_available_summary_model(ModelManagerSlot& slot);
// recommended_builtin_model for a machine with `total_memory_bytes`.
Result<nlohmann::json> builtin_ai_get_recommended_model(std::uint64_t total_memory_bytes);
// Downloads the model and answers null. Sends `builtin-ai-download-progress`
// for every progress report ("downloading"), then once "completed", or once
// "error" with the failure's text, except for a cancelled download (its
// cancel command sends "cancelled"). Fails with the download's text.
Result<nlohmann::json> builtin_ai_download_model(ModelManagerSlot& slot, const EmitEvent& emit, std::string_view name);
// Stops the model's download, waits for it to end, sends "cancelled"; null.
Result<nlohmann::json> builtin_ai_cancel_download(ModelManagerSlot& slot, const EmitEvent& emit, std::string_view name);
// Deletes the model's file; null.
Result<nlohmann::json> builtin_ai_delete_model(ModelManagerSlot& slot, std::string_view name);

}  // namespace pelko::builtin_ai
