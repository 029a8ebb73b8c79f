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
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/model_manager.hpp"

namespace pelko::builtin_ai {

// Sends one event to the interface; a failure to send is the sender's to ignore.
using EmitEvent = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

inline constexpr const char* kDownloadProgressEvent = "builtin-ai-download-progress";

// The application's one model manager, created by the start-up task or, when
// that has not run (or failed), by the first command that needs it. Its
// folder is given at construction or, in the application, by the setup hook.
class ModelManagerSlot {
 public:
  explicit ModelManagerSlot(std::optional<std::filesystem::path> models_dir = std::nullopt,
                            BuiltinModelOverrides manifest = {}, BuiltinDownloadLimits limits = {});

  // Sets the folder of the manager created later; once a manager exists it
  // keeps its own.
  void set_models_dir(std::filesystem::path models_dir);

  // The manager, created first (its folder made, one scan) when there is
  // none: fails with "Failed to initialize model manager: {cause}", or with
  // "Model manager not initialized" while there is no folder yet. Callers
  // that come while it is being created wait for it: there is only ever one
  // manager, so a download is never tracked by one that is then replaced.
  Result<std::shared_ptr<ModelManager>> get_or_create();
  // The manager when one exists, else "Model manager not initialized".
  Result<std::shared_ptr<ModelManager>> existing() const;

 private:
  const BuiltinModelOverrides manifest_;
  const BuiltinDownloadLimits limits_;
  std::mutex create_mu_;  // held while a manager is created and scans
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> models_dir_;
  std::shared_ptr<ModelManager> manager_;
};

// The records, in catalogue order; no scan.
Result<nlohmann::ordered_json> builtin_ai_list_models(ModelManagerSlot& slot);
// The record, or null for a name the manager holds none for; no scan.
Result<nlohmann::ordered_json> builtin_ai_get_model_info(ModelManagerSlot& slot, std::string_view name);
// Whether the record reads "available", after a scan when `refresh` is set.
Result<nlohmann::ordered_json> builtin_ai_is_model_ready(ModelManagerSlot& slot, std::string_view name, bool refresh);
// After a scan, the best available model (preferred_installed_model), or null.
Result<nlohmann::ordered_json> builtin_ai_get_available_summary_model(ModelManagerSlot& slot);
// recommended_builtin_model for a machine with `total_memory_bytes`.
Result<nlohmann::ordered_json> builtin_ai_get_recommended_model(std::uint64_t total_memory_bytes);
// Downloads the model and answers null. Sends `builtin-ai-download-progress`
// for every progress report ("downloading"), then once "completed", or once
// "error" with the failure's text, except for a cancelled download (its
// cancel command sends "cancelled"). Fails with the download's text.
Result<nlohmann::ordered_json> builtin_ai_download_model(ModelManagerSlot& slot, const EmitEvent& emit, std::string_view name);
// Stops the model's download, waits for it to end, sends "cancelled"; null.
Result<nlohmann::ordered_json> builtin_ai_cancel_download(ModelManagerSlot& slot, const EmitEvent& emit, std::string_view name);
// Deletes the model's file; null.
Result<nlohmann::ordered_json> builtin_ai_delete_model(ModelManagerSlot& slot, std::string_view name);

}  // namespace pelko::builtin_ai
