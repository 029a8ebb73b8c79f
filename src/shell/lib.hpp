#pragma once
// The application: plugins, shared state, the setup hook, window and run
// events, and the exit clean-up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_client.hpp"
#include "platform/console/console.hpp"
#include "platform/credentials/backend.hpp"
#include "diarization/models.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/application.hpp"
#include "platform/framework/assets.hpp"
#include "platform/framework/builder.hpp"
#include "platform/framework/lifecycle.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "parakeet_engine/catalog.hpp"
#include "whisper_engine/catalog.hpp"
#include "recording/incremental_saver.hpp"
#include "builtin_ai/catalogue.hpp"
#include "summary/service/run.hpp"

namespace pelko {

// How the application starts. `pelko` starts with a window and a tray;
// `pelko-invoke` starts the same application (plugins, state, setup hook,
// database, exit clean-up) without them.
struct StartOptions {
  // False: no display is used: no window, no tray, no native dialogs.
  bool windows = true;
  // A WebDriver session may drive the main window (see automation_requested).
  bool automation = false;
  // The exit status after SIGTERM or SIGINT (which run the normal exit).
  int interrupted_status = 0;
  // Answers every dialog in place of native ones; unset: native dialogs.
  framework::plugins::DialogPresenter dialogs;
  // The monotonic clock consent tickets expire on; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
  // Ends this process when another instance of the application already runs
  // for this user and took the launch over; unset: end with status 0.
  std::function<void(int)> end_second_instance;
  // Where the machine's memory and processor figures are read.
  std::filesystem::path proc_root = "/proc";
  // The log console the console commands act on; unset: the GTK console.
  std::shared_ptr<console::Console> console;
  // The store every key of the application's data goes through; unset: the
  // system's keyring (the Secret Service).
  credentials::CredentialBackend* credentials = nullptr;
  // Model files trusted in place of the pinned manifests' (pelko-invoke's
  // --whisper-manifest, --parakeet-manifest and --builtin-ai-manifest);
  // empty: the pinned ones.
  whisper_engine::ManifestOverrides whisper_manifest;
  parakeet_engine::ParakeetManifestOverride parakeet_manifest;
  builtin_ai::BuiltinModelOverrides builtin_manifest;
  // The diarization models' files and sources; unset: the published ones.
  std::optional<diarization::Catalogue> diarization_catalogue;
  // The audio each checkpoint of a recording holds (tests shorten it).
  std::chrono::milliseconds checkpoint_interval = recording::kCheckpointInterval;
  // The FFmpeg recordings use; a path where no executable program is stands
  // for a machine without FFmpeg. Unset: the one Pelko finds
  // (audio::ffmpeg_path()).
  std::optional<std::filesystem::path> ffmpeg;
  // The longest a summary run may take (tests shorten it).
  std::chrono::milliseconds summary_time_limit = summary::kSummaryRunTimeLimit;
  // The analytics project key and ingestion address (the build's, see
  // analytics/build_settings.hpp); unset: a key-less build, nothing is sent.
  analytics::AnalyticsSettings analytics;
};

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
