/*
 * Turns a set of recording operations into the callbacks behind the tray's recording items. The
 * callbacks share one immutable copy of the operations; stop and toggle end in the same helper,
 * while pause and resume come from one factory. Operations report failure through their result,
 * and the callback that receives it logs the error and asks for a menu refresh. The application's
 * own operations find their services from the app handle on each call, except the recording check,
 * which reads the session slot directly.
 */
#include "shell/tray_recording.hpp"

#include <chrono>
#include <ctime>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "recording/recording_status.hpp"
#include "platform/base/log.hpp"
#include "shell/services.hpp"

namespace pelko::shell {
namespace {

const log::Logger kLog("app_lib::tray");

// What an action says when the application it acts on keeps no services.
constexpr std::string_view kNoServices = "The application's services are not managed";

// The log texts of a stop from the stop item and from the toggle.
struct StopTexts {
  const char* stopped;
  const char* not_owner;
  // Used as a runtime format string with one {} for the error; the two texts above are passed as
  // plain arguments.
  const char* failed;
};
constexpr StopTexts kStopItem{"Tray: Recording stopped successfully", "Tray: Another caller owns recording shutdown",
                              "Tray: Failed to stop recording: {}"};
constexpr StopTexts kToggle{"Tray toggle: Recording stopped successfully",
                            "Tray toggle: Another caller owns recording shutdown",
                            "Tray toggle: Failed to stop recording: {}"};

// "<data folder>/recording-2025-03-07T14-05-09.wav" in local time.
std::string save_path_in(const std::filesystem::path& data_dir) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // Fills the caller's own struct, so no static buffer is shared with other threads.
  localtime_r(&t, &local);
  char stamp[32];
  // Writes 19 characters and a terminator, which fits the 32 bytes. The time uses hyphens because
  // some file systems refuse colons in names.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  return (data_dir / (std::string("recording-") + stamp + ".wav")).string();
}

// Shared by the stop item and the toggle, which differ only in their log texts. The result has
// three outcomes: failure, stopped by this call, and not stopped by it.
void stop(const TrayRecordingOperations& ops, const framework::AppHandle& app, const StopTexts& texts) {
  const auto data_dir = app->data_dir();
  if (data_dir.empty()) {
    kLog.error("Failed to get app data dir: {}", "the application data folder is unknown");
    // The shutdown is not attempted without a folder. The toggle has already put the menu into
    // Stopping, so the refresh is needed to show the real state again.
    update_tray_menu_async(app);
    return;
  }
  auto stopped = ops.shutdown(app, save_path_in(data_dir));
  if (!stopped) {
    kLog.error(fmt::runtime(texts.failed), stopped.error());
    update_tray_menu_async(app);
  } else if (*stopped) {
    kLog.info("{}", texts.stopped);
    app->emit("recording-stop-complete", true);
  } else {
    // False also covers the case where nothing was recording, so no completion event is sent from
    // here.
    kLog.info("{}", texts.not_owner);
  }
}

}  // namespace

TrayRecordingActions tray_recording_actions(TrayRecordingOperations ops) {
  // The callbacks outlive this call and hold the operations by shared ownership; const keeps them
  // from changing what the others call.
  auto shared = std::make_shared<const TrayRecordingOperations>(std::move(ops));
  TrayRecordingActions a;
  a.stop = [shared](const framework::AppHandle& app) {
    kLog.info("Tray: Stopping recording...");
    stop(*shared, app, kStopItem);
  };
  // Pause and resume: the operation has told the interface and asked for a
  // refresh; a failure refreshes the menu here.
  auto change = [shared](auto operation, const char* done, const char* failed) {
    return [shared, operation, done, failed](const framework::AppHandle& app) {
      // `operation` is a pointer to a member: it picks the pause or resume function out of the
      // shared set, which is then called with the app.
      if (auto changed = ((*shared).*operation)(app); !changed) {
        kLog.error(fmt::runtime(failed), changed.error());
        update_tray_menu_async(app);
      } else {
        kLog.info("{}", done);
      }
    };
  };
  a.pause = change(&TrayRecordingOperations::pause, "Recording paused from tray",
                   "Failed to pause recording from tray: {}");
  a.resume = change(&TrayRecordingOperations::resume, "Recording resumed from tray",
                    "Failed to resume recording from tray: {}");
  a.toggle = [shared](const framework::AppHandle& app) {
    if (shared->is_recording()) {
      // Set before the shutdown call, so the menu can show Stopping while that call runs.
      set_tray_intermediate_state(app, TrayRecordingState::Stopping);
      kLog.info("Tray toggle: Stopping recording...");
      stop(*shared, app, kToggle);
    } else {
      hand_start_to_interface(app);
    }
  };
  return a;
}

TrayRecordingActions application_tray_recording_actions(std::shared_ptr<recording::RecordingSlot> session) {
  // The services are looked up at each use: they own the tray, which holds these actions.
  TrayRecordingOperations ops;
  // A missing set of services is returned as an error, so it takes the same log and refresh path
  // as a failed shutdown.
  ops.shutdown = [](const framework::AppHandle& app, const std::string& save_path) -> Result<bool> {
    const auto services = services_of(app);
    if (!services) return fail(std::string(kNoServices));
    return recording::shutdown_recording(shutdown_services(app, *services), save_path);
  };
  ops.pause = [](const framework::AppHandle& app) -> Result<void> {
    const auto services = services_of(app);
    if (!services) return fail(std::string(kNoServices));
    return recording::pause_recording(recording_services(app, *services));
  };
  ops.resume = [](const framework::AppHandle& app) -> Result<void> {
    const auto services = services_of(app);
    if (!services) return fail(std::string(kNoServices));
    return recording::resume_recording(recording_services(app, *services));
  };
  // The callback shares ownership of the slot and dereferences it unchecked, so `session` must not
  // be null.
  ops.is_recording = [session] { return recording::is_recording(*session); };
  return tray_recording_actions(std::move(ops));
}

}  // namespace pelko::shell
