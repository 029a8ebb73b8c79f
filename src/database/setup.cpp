#include "database/setup.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace pelko::database {

namespace {
const log::Logger kLog("app_lib::database::setup");
}  // namespace

void emit_first_launch_detected(framework::AppHandle app, std::chrono::milliseconds delay) {
  // The timer keeps its own handle of the application; the returned Timer is
  // not kept, so nothing can cancel or await the event.
  framework::App& runtime_owner = *app;
  runtime_owner.runtime().after(delay, [app = std::move(app)] {
    try {
      app->emit(std::string(kFirstLaunchEvent), nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to emit first-launch-detected event: %s\n", e.what());
      return;
    }
    kLog.info("Emitted first-launch-detected after delay");
  });
}

std::expected<void, std::string> initialize_database(const framework::AppHandle& app, const SetupOptions& options) {
  if (!app) return std::unexpected(std::string("Failed to initialize database manager: no application handle"));

  auto first_launch = DatabaseManager::is_first_launch(*app);
  if (!first_launch) {
    return std::unexpected(fmt::format("Failed to initialize database manager: {}", first_launch.error().long_form()));
  }
  if (*first_launch) {
    kLog.info("First launch detected - will notify window when ready");
    emit_first_launch_detected(app, options.first_launch_delay);
    return {};
  }

  std::lock_guard lock(registration_mutex());
  if (app->state().try_get<AppState>()) {
    // Registered already in this process: a second manager on the same file
    // is never opened.
    return {};
  }
  auto manager = DatabaseManager::open_with_recovery(*app, options.manager);
  if (!manager) {
    return std::unexpected(fmt::format("Failed to initialize database manager: {}", manager.error().long_form()));
  }
  app->state().try_manage<AppState>(std::make_shared<AppState>(AppState{std::move(*manager)}));
  kLog.info("Database initialized successfully");
  return {};
}

}  // namespace pelko::database
