#pragma once
// The background actions behind the tray's recording items: stop, pause,
// resume and the start/stop toggle. Stopping, pausing and resuming call the
// recording services directly; starting is handed to the interface. A stop
// the tray performed ends with "recording-stop-complete" (true). An action
// that succeeds leaves the menu refresh to the service it called; one that
// fails refreshes the menu at once.

#include <expected>
#include <functional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_manager.hpp"
#include "shell/tray.hpp"

namespace pelko::shell {

// The recording operations the actions call.
struct TrayRecordingOperations {
  // True when this call stopped the recording, false when another stop owns
  // it or nothing records, else the failure.
  std::function<Result<bool>(const framework::AppHandle&, const std::string& save_path)> shutdown;
  std::function<Result<void>(const framework::AppHandle&)> pause;
  std::function<Result<void>(const framework::AppHandle&)> resume;
  std::function<bool()> is_recording;
};

// The actions on these operations.
TrayRecordingActions tray_recording_actions(TrayRecordingOperations operations);
// The actions on the application's own recording services and `session`.
TrayRecordingActions application_tray_recording_actions(std::shared_ptr<recording::RecordingSlot> session);

}  // namespace pelko::shell
