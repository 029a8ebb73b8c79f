#pragma once
// The application: plugins, shared state, the setup hook, window and run
// events, and the exit clean-up.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"
#include "platform/framework/builder.hpp"
#include "platform/framework/lifecycle.hpp"

namespace pelko {

// Assembles the application and runs its event loop; never returns.
[[noreturn]] void run();

// The application's builder: the plugins in their order, the setup hook, the
// window-event listener and the command dispatcher. run() builds it on the
// application's own context and embedded interface and runs it with
// handle_run_event; tests build it on a page of their own.
framework::Builder application_builder();

// The setup hook: tray, models folder, database, templates folder.
Status setup_app(const framework::AppHandle& app);
// Closing the main window hides it to the tray.
void handle_window_event(const std::shared_ptr<framework::Window>& window, framework::WindowEvent& event);
// A later launch brings the main window forward.
void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// Runs the exit clean-up once, on the exit event.
void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);
// Checkpoints and closes the database, then stops the built-in model's helper.
void cleanup_on_exit(const framework::AppHandle& app);

// The shipped templates folder recorded by the setup hook, if any.
std::optional<std::filesystem::path> bundled_templates_dir();

}  // namespace pelko
