#pragma once
// What a recording start of the running application uses: its events,
// listeners and runtime, the audio host of its services, the transcription
// model check on the stored transcript settings, the transcription task and
// the tray.

#include <string_view>

#include "recording/recording_commands.hpp"
#include "recording/recording_shutdown.hpp"
#include "transcription/model_check.hpp"
#include "platform/base/result.hpp"
#include "platform/framework/app.hpp"
#include "shell/tray.hpp"

namespace pelko::shell {

class Services;

// The transcript configuration as stored for the local workspace: the
// default (Parakeet) configuration when none is stored; the failure text
// "Failed to get transcript config: {}" when the database cannot be read.
transcription::TranscriptConfigReader stored_transcript_config(const framework::AppHandle& app);

recording::RecordingServices recording_services(const framework::AppHandle& app, const Services& services);

// What a stop of the running application uses: its events and listeners, the
// stored configurations, the engines' slots and the tray.
recording::ShutdownServices shutdown_services(const framework::AppHandle& app, const Services& services);
// The same for the stop command, whose save folder may lie only in the
// application's data folder or the managed recordings folder.
recording::StopServices stop_services(const framework::AppHandle& app, const Services& services);

// The yes/no question the recording asks (consent, unlocking): a native
// dialog, shown from the runtime's blocking pool and waited for; true only for
// Yes, an error when no dialog could be shown.
Result<bool> ask_yes_no(const framework::AppHandle& app, std::string_view title, std::string_view text);

// The tray's view of the recording `session`: running, paused, a save still
// pending.
void add_recording_tray_state(TrayStateSource& source, std::shared_ptr<recording::RecordingSlot> session);

}  // namespace pelko::shell
