/*
 * Turns operations of the one ModelManager into JSON answers and progress events for the
 * interface. Commands that read or download models get the manager from get_or_create, which makes
 * it on first use, while cancel and delete go through existing and fail when there is none. The
 * manager's errors travel back as the command's own result, and a missing model record becomes
 * JSON null instead of an error. In the slot, create_mu_ is taken before mu_, and mu_ is held only
 * long enough to copy or set a member.
 */
#include "builtin_ai/commands.hpp"

#include "platform/base/log.hpp"
#include "builtin_ai/catalogue.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::commands");

// ordered_json keeps insertion order, so keys that a caller adds later follow these three.
nlohmann::ordered_json event(std::string_view model, std::uint8_t progress, std::string_view status) {
  return {{"model", model}, {"progress", progress}, {"status", status}};
}

// Calling an empty std::function throws, so the test lets a command run with nobody listening.
void send(const EmitEvent& emit, const nlohmann::ordered_json& payload) {
  if (emit) emit(kDownloadProgressEvent, payload);
}

}  // namespace

ModelManagerSlot::ModelManagerSlot(std::optional<std::filesystem::path> models_dir, BuiltinModelOverrides manifest,
                                   BuiltinDownloadLimits limits)
    : manifest_(std::move(manifest)), limits_(limits), models_dir_(std::move(models_dir)) {}

void ModelManagerSlot::set_models_dir(std::filesystem::path models_dir) {
  // Takes mu_ alone, so setting the folder does not wait for a creation in progress; one that has
  // already copied the old folder goes on with it.
  std::lock_guard lock(mu_);
  models_dir_ = std::move(models_dir);
}

// create_mu_ is held throughout, so a second caller waits and then finds the first one's manager
// through existing. That method locks mu_ itself and the mutex is not recursive, so it must not be
// called here with mu_ held.
Result<std::shared_ptr<ModelManager>> ModelManagerSlot::get_or_create() {
  std::lock_guard creating(create_mu_);
  if (auto manager = existing()) return manager;
  std::optional<std::filesystem::path> dir;
  {
    // The folder is copied out so that init runs without mu_; existing can then answer at once
    // during a long scan.
    std::lock_guard lock(mu_);
    dir = models_dir_;
  }
  if (!dir) return fail("Model manager not initialized", ErrorKind::Unavailable);
  auto manager = std::make_shared<ModelManager>(*dir, limits_, manifest_);
  // The manager is stored only after init succeeds. A failure leaves the slot empty, so the next
  // call tries again from the start.
  if (auto ready = manager->init(); !ready) {
    return fail(fmt::format("Failed to initialize model manager: {}", ready.error().message()), ready.error().kind());
  }
  {
    std::lock_guard lock(mu_);
    manager_ = manager;
  }
  kLog.info("Built-in AI model manager initialized");
  return manager;
}

Result<std::shared_ptr<ModelManager>> ModelManagerSlot::existing() const {
  std::lock_guard lock(mu_);
  if (!manager_) return fail("Model manager not initialized", ErrorKind::Unavailable);
  return manager_;
}

Result<nlohmann::ordered_json> builtin_ai_list_models(ModelManagerSlot& slot) {
  auto manager = slot.get_or_create();
  if (!manager) return std::unexpected(manager.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : (*manager)->list_models()) out.push_back(record.to_json());
  return out;
}

Result<nlohmann::ordered_json> builtin_ai_get_model_info(ModelManagerSlot& slot, std::string_view name) {
  auto manager = slot.get_or_create();
  if (!manager) return std::unexpected(manager.error());
  auto record = (*manager)->get_model_info(name);
  return record ? nlohmann::ordered_json(record->to_json()) : nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> builtin_ai_is_model_ready(ModelManagerSlot& slot, std::string_view name, bool refresh) {
  auto manager = slot.get_or_create();
  if (!manager) return std::unexpected(manager.error());
  // Without this scan the answer rests on the record as last set, which does not notice a file
  // changed outside the manager.
  if (refresh) (*manager)->scan_models();
  auto record = (*manager)->get_model_info(name);
  const bool ready = record && record->status.type == BuiltinModelStatus::Type::Available;
  kLog.info("Model '{}' ready check (refresh={}): {}", name, refresh, ready);
  return ready;
}

Result<nlohmann::ordered_json> builtin_ai_get_available_summary_model(ModelManagerSlot& slot) {
  auto manager = slot.get_or_create();
  if (!manager) return std::unexpected(manager.error());
  (*manager)->scan_models();
  auto chosen = preferred_installed_model((*manager)->list_models());
  kLog.info("Available summary model check: {}", chosen ? fmt::format("Some(\"{}\")", *chosen) : std::string("None"));
  return chosen ? nlohmann::ordered_json(*chosen) : nlohmann::ordered_json(nullptr);
}

// Needs no slot, so it answers even while no models folder is set.
Result<nlohmann::ordered_json> builtin_ai_get_recommended_model(std::uint64_t total_memory_bytes) {
  auto name = recommended_builtin_model(total_memory_bytes);
  kLog.info("Recommended summary model: {}", name);
  return name;
}

Result<nlohmann::ordered_json> builtin_ai_download_model(ModelManagerSlot& slot, const EmitEvent& emit, std::string_view name) {
  auto manager = slot.get_or_create();
  if (!manager) return std::unexpected(manager.error());
  const std::string model(name);
  auto downloaded = (*manager)->download_model(name, [&](const BuiltinDownloadProgress& p) {
    auto payload = event(model, p.progress, "downloading");
    payload["downloaded_mb"] = p.downloaded_mb;
    payload["total_mb"] = p.total_mb;
    payload["speed_mbps"] = p.speed_mbps;
    send(emit, payload);
  });
  // The closing events carry the same number keys as the "downloading" ones, zeroed, so a listener
  // can read one shape throughout.
  auto finished = [&](std::uint8_t progress, std::string_view status) {
    auto payload = event(model, progress, status);
    payload["downloaded_mb"] = 0;
    payload["total_mb"] = 0;
    payload["speed_mbps"] = 0;
    return payload;
  };
  if (downloaded) {
    send(emit, finished(100, "completed"));
    return nullptr;
  }
  // Cancellation is recognised by the message's beginning, not by its kind, so download_model's
  // cancellation text and kCancelledPrefix must change together.
  const std::string& text = downloaded.error().message();
  // A cancelled download ends with its cancel command's event alone.
  if (!text.starts_with(kCancelledPrefix)) {
    auto payload = finished(0, "error");
    payload["error"] = text;
    send(emit, payload);
  }
  return std::unexpected(downloaded.error());
}

Result<nlohmann::ordered_json> builtin_ai_cancel_download(ModelManagerSlot& slot, const EmitEvent& emit, std::string_view name) {
  // Without a manager no download can be running, so creating one here would serve nothing.
  auto manager = slot.existing();
  if (!manager) return std::unexpected(manager.error());
  (*manager)->cancel_download(name);
  // Sent after cancel_download has waited for the download to end, so none of that download's
  // progress events can follow it. It is also sent when no download was running.
  send(emit, event(name, 0, "cancelled"));
  return nullptr;
}

Result<nlohmann::ordered_json> builtin_ai_delete_model(ModelManagerSlot& slot, std::string_view name) {
  auto manager = slot.existing();
  if (!manager) return std::unexpected(manager.error());
  if (auto deleted = (*manager)->delete_model(name); !deleted) return std::unexpected(deleted.error());
  return nullptr;
}

}  // namespace pelko::builtin_ai
