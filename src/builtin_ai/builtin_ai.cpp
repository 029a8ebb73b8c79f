/*
 * Ties the model manager's slot to the generation client, so that a generation asks the manager
 * whether its model is available before it runs.
 */
#include "builtin_ai/builtin_ai.hpp"

#include "platform/base/log.hpp"
#include "builtin_ai/catalogue.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::models");

}  // namespace

BuiltinAi::BuiltinAi(std::shared_ptr<SidecarSlot> helper_slot, BuiltinModelOverrides manifest, SidecarClientOptions options)
    : helpers(std::move(helper_slot)), models(std::make_shared<ModelManagerSlot>(std::nullopt, std::move(manifest))) {
  // A check supplied by the caller is kept; only an empty one is filled in.
  if (!options.require_available) {
    // The weak pointer keeps the client from holding the model slot alive. Once the slot is gone
    // the check fails as Unavailable; while it lives, the check may itself be what creates the
    // manager.
    options.require_available = [slot = std::weak_ptr<ModelManagerSlot>(models)](std::string_view name) -> Status {
      auto held = slot.lock();
      if (!held) return fail("Model manager not initialized", ErrorKind::Unavailable);
      auto manager = held->get_or_create();
      if (!manager) return std::unexpected(manager.error());
      return (*manager)->require_available(name);
    };
  }
  generation = std::make_shared<SidecarClient>(helpers, std::move(options));
}

void BuiltinAi::set_models_directory(const std::filesystem::path& app_data_dir) const {
  models->set_models_dir(builtin_models_dir(app_data_dir));
}

void BuiltinAi::initialize_models() const {
  if (auto ready = models->get_or_create(); !ready) {
    kLog.warn("Failed to initialize ModelManager at startup: {}", ready.error().message());
    kLog.warn("ModelManager will be lazy-initialized on first use");
    return;
  }
  kLog.info("ModelManager initialized successfully at startup");
}

}  // namespace pelko::builtin_ai
