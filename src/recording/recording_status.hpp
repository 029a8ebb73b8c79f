#pragma once
// The commands around a running recording that neither start nor stop it:
// pause and resume (shared with the tray's pause and resume), the status
// queries of the interface, the running recording's transcript history and
// meeting name, and the capture-backend queries, which offer the platform's
// single backend and change nothing.
//
// Pause and resume hold the recording slot from their check to their end, so
// two of them never interleave; the queries hold it only while they copy.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recording/recording_commands.hpp"

namespace pelko::recording {

inline constexpr std::string_view kNoRecordingActive = "No recording is currently active";
inline constexpr std::string_view kNoRecordingManager = "No recording manager found";
inline constexpr std::string_view kCaptureBackendId = "screencapturekit";

// Pauses the running recording, sends "recording-paused" and asks for a tray
// refresh. Errors: kNoRecordingActive, kNoRecordingManager, "Cannot pause when
// not recording", "Recording is already paused". An event that cannot be sent
// is logged; the pause stands and the reply is success.
CommandOutcome pause_recording(const RecordingServices& services);
// The same for resume: "recording-resumed", "Cannot resume when not
// recording", "Recording is not paused".
CommandOutcome resume_recording(const RecordingServices& services);

bool is_recording(const RecordingSlot& session);
// False without a recording manager.
bool is_recording_paused(RecordingSlot& session);
// {is_recording, is_paused, is_active, recording_duration, active_duration,
//  total_pause_duration, current_pause_duration}; durations in seconds, null
// when unknown or not finite.
nlohmann::ordered_json get_recording_state(RecordingSlot& session);
// The running recording's folder, when its saver made one.
std::optional<std::string> get_meeting_folder_path(RecordingSlot& session);

// The segments collected so far ([] without a recording), each with the keys
// id, text, audio_start_time, audio_end_time, duration, display_time,
// confidence, sequence_id.
nlohmann::ordered_json get_transcript_history(RecordingSlot& session);
// The name the running recording was started with.
std::optional<std::string> get_recording_meeting_name(RecordingSlot& session);

// Success only for kCaptureBackendId (exactly); else "Backend {} not available
// on this platform".
CommandOutcome set_audio_backend(std::string_view backend);
nlohmann::ordered_json get_available_audio_backends();
nlohmann::ordered_json get_audio_backend_info();
std::string get_current_audio_backend();

}  // namespace pelko::recording
