/*
 * Brings the database into the running application by opening a manager, closing off summary runs
 * left by an earlier process and registering the result as AppState. Start-up takes this path only
 * when a database is already there; otherwise it schedules an event, and the fresh-database call
 * does the opening later. Both paths check for AppState and register it under one shared mutex, so
 * they cannot open two managers side by side.
 */
#include "shell/database_setup.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "summary/service/run.hpp"

namespace pelko::shell {

using database::AppState;
using database::DatabaseManager;
using database::registration_mutex;

namespace {
const log::Logger kLog("app_lib::database::setup");
const log::Logger kCommandsLog("app_lib::database::commands");
}  // namespace

Result<std::filesystem::path> app_data_folder(const framework::App& app) {
  std::filesystem::path folder = app.data_dir();
  // An empty path is the framework's sign that it does not know the folder. Stopping here keeps
  // later code from building paths relative to the working directory.
  if (folder.empty()) return fail("the application data folder is unknown", ErrorKind::Io);
  return folder;
}

void emit_first_launch_detected(framework::AppHandle app, std::chrono::milliseconds delay) {
  // The timer keeps its own handle of the application; the returned Timer is
  // not kept, so nothing can cancel or await the event.
  framework::App& runtime_owner = *app;
  // The runtime is reached through the reference taken above because app is moved into the
  // callback in this same statement.
  runtime_owner.runtime().after(delay, [app = std::move(app)] {
    // An exception from the emit is caught here so that it does not leave the timer callback.
    try {
      app->emit(std::string(kFirstLaunchEvent), nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to emit first-launch-detected event: %s\n", e.what());
      return;
    }
    kLog.info("Emitted first-launch-detected after delay");
  });
}

Status initialize_database(const framework::AppHandle& app, const SetupOptions& options) {
  constexpr std::string_view kFailed = "Failed to initialize database manager";
  if (!app) return fail(fmt::format("{}: no application handle", kFailed));

  auto folder = app_data_folder(*app);
  if (!folder) {
    return std::unexpected(
        Error::wrap(Error::wrap(std::move(folder.error()), "failed to get app data dir"), std::string(kFailed)));
  }
  auto first_launch = DatabaseManager::is_first_launch_in(*folder);
  if (!first_launch) {
    return std::unexpected(Error::wrap(std::move(first_launch.error()), std::string(kFailed)));
  }
  // Success on this path does not mean that AppState exists: it is registered only once
  // initialize_fresh_database has run.
  if (*first_launch) {
    kLog.info("First launch detected - will notify window when ready");
    emit_first_launch_detected(app, options.first_launch_delay);
    return {};
  }

  // The lock is held from the check to the registration. Without it, two callers could both find
  // no AppState and both open the file.
  std::lock_guard lock(registration_mutex());
  if (app->state().try_get<AppState>()) {
    // Registered already in this process: a second manager on the same file
    // is never opened.
    return {};
  }
  auto manager = DatabaseManager::open_with_recovery(*folder, options.manager);
  if (!manager) {
    return std::unexpected(Error::wrap(std::move(manager.error()), std::string(kFailed)));
  }
  // No summary run of this process can have started yet.
  summary::end_abandoned_summary_runs(*(*manager)->pool());
  // Registration comes after the old runs are ended, so no command can start a new run through
  // AppState that the clean-up would then end by mistake.
  app->state().try_manage<AppState>(std::make_shared<AppState>(AppState{std::move(*manager)}));
  kLog.info("Database initialized successfully");
  return {};
}

Status initialize_fresh_database(const framework::AppHandle& app, const database::FreshDatabaseOptions& options) {
  kCommandsLog.info("Initializing fresh database");
  if (!app) return fail("Failed to initialize database: no application handle");

  {
    // One caller at a time, so that two calls never open two managers.
    std::lock_guard lock(registration_mutex());

    if (app->state().try_get<AppState>()) {
      kCommandsLog.info("Database is already open; leaving its settings and data unchanged");
    } else {
      auto folder = app_data_folder(*app);
      if (!folder) {
        kCommandsLog.error("Failed to initialize fresh database: failed to get app data dir: {}", folder.error());
        return std::unexpected(Error::wrap(Error::wrap(std::move(folder.error()), "failed to get app data dir"),
                                           "Failed to initialize database"));
      }
      auto manager = database::open_fresh_database(*folder, options);
      if (!manager) return std::unexpected(std::move(manager.error()));
      summary::end_abandoned_summary_runs(*(*manager)->pool());
      app->state().try_manage<AppState>(std::make_shared<AppState>(AppState{std::move(*manager)}));
    }
  }

  // The event is sent after the lock is released, so a listener that leads back into this function
  // does not block on the mutex. It is also sent when the database was already open.
  app->emit(std::string(kDatabaseInitializedEvent), nullptr);
  return {};
}

}  // namespace pelko::shell
