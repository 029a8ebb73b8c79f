#pragma once
// The database step of start-up. With pelko.sqlite present it opens the
// database and registers AppState; on a first launch it opens and creates
// nothing and tells the interface, after a short delay, with the event
// `first-launch-detected` (the interface then calls initialize_fresh_database).

#include <chrono>
#include <string>

#include "database/manager.hpp"
#include "platform/framework/app.hpp"

namespace pelko::database {

inline constexpr std::string_view kFirstLaunchEvent = "first-launch-detected";

struct SetupOptions {
  // How long after start-up the first-launch event is sent.
  std::chrono::milliseconds first_launch_delay{500};
  ManagerOptions manager;
};

// Run once by the setup hook, which waits for it and stops the program on an
// error ("Failed to initialize database manager: ..."). AppState is registered
// at most once per process: when one is already there nothing is opened.
Status initialize_database(const framework::AppHandle& app, const SetupOptions& options = {});

// Sends `first-launch-detected` (payload null) once `delay` has passed, on the
// runtime's timer; nobody waits for it.
void emit_first_launch_detected(framework::AppHandle app, std::chrono::milliseconds delay);

}  // namespace pelko::database
