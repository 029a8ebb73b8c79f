#pragma once
// The application: plugins, shared state, the setup hook, window and run
// events, and the exit clean-up.

#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/application.hpp"
#include "platform/framework/assets.hpp"
#include "platform/framework/builder.hpp"
#include "platform/framework/lifecycle.hpp"
#include "shell/start_options.hpp"

namespace pelko {

// Whether this launch asks for WebKit automation: the `--automation` argument
// (WebKitWebDriver starts its browser with it) or PELKO_AUTOMATION=1.
bool automation_requested(int argc, const char* const* argv);

// Assembles the application on `interface` (framework::interface_assets(),
// which the program links) and runs its event loop; never returns.
[[noreturn]] void run(const framework::AssetTable& interface, const StartOptions& options = {});

// The application's builder: the plugins in their order, the setup hook, the
// window-event listener and the command dispatcher. build_application() builds
// it on the application's own context and the embedded interface it is given;
// tests build it on a page of their own.
framework::Builder application_builder(const StartOptions& options = {});
// The application on its own context and the embedded interface, built on
// the calling thread (which then runs it); a failure ends the process.
framework::Application build_application(const framework::AssetTable& interface, const StartOptions& options = {});

// The setup hook: tray (with windows only), models folder, database, templates
// folder. A slow database open (a locked keyring's prompt, say) is waited for
// with the main loop turning and the main window saying why; a database that
// cannot be opened ends the process with 101 after a dialog gives the reason.
Status setup_app(const framework::AppHandle& app, const StartOptions& options = {});
// Closing the main window hides it to the tray.
void handle_window_event(const std::shared_ptr<framework::Window>& window, framework::WindowEvent& event);
// A later launch brings the main window forward.
void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// Runs the exit clean-up once, on the exit event.
void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);
// Checkpoints and closes the database, then stops the built-in model's helper.
void cleanup_on_exit(const framework::AppHandle& app);

}  // namespace pelko
