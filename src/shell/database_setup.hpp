#pragma once
// The database in the running application. At start-up, with pelko.sqlite
// present, it opens the database and registers AppState; on a first launch it
// opens and creates nothing and tells the interface, after a short delay, with
// the event `first-launch-detected` (the interface then calls
// initialize_fresh_database).

#include <chrono>
#include <filesystem>
#include <string>

#include "database/commands.hpp"
#include "database/manager.hpp"
#include "platform/framework/app.hpp"

namespace pelko::shell {

inline constexpr std::string_view kFirstLaunchEvent = "first-launch-detected";
inline constexpr std::string_view kDatabaseInitializedEvent = "database-initialized";

struct SetupOptions {
  // How long after start-up the first-launch event is sent.
  std::chrono::milliseconds first_launch_delay{500};
  database::ManagerOptions manager;
};

// The application data folder, where the database lives; an error when the
// framework does not know it.
Result<std::filesystem::path> app_data_folder(const framework::App& app);

// Run once by the setup hook, which waits for it and stops the program on an
// error ("Failed to initialize database manager: ..."). AppState is registered
// at most once per process: when one is already there nothing is opened.
Status initialize_database(const framework::AppHandle& app, const SetupOptions& options = {});

// Sends `first-launch-detected` (payload null) once `delay` has passed, on the
// runtime's timer; nobody waits for it.
void emit_first_launch_detected(framework::AppHandle app, std::chrono::milliseconds delay);

// Opens (creating on a first launch) the database, registers AppState and
// emits `database-initialized`. When AppState is already registered, or the
// database (or the legacy database) existed before the call, it changes
// nothing in the data: no defaults are written and nothing is seeded; an
// unregistered existing database is opened and registered, and the event is
// still emitted. Errors read "Failed to initialize database: ...".
Status initialize_fresh_database(const framework::AppHandle& app, const database::FreshDatabaseOptions& options = {});

}  // namespace pelko::shell
