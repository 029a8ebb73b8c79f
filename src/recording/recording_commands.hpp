#pragma once
// The start of a recording: the three start commands, the two start bodies
// behind them (one picks the devices from the preferences and the system's
// defaults, one takes the devices it is given), the default devices, and the
// refusals that keep two recordings, or a recording and an unfinished save,
// from overlapping. A successful start leaves a started RecordingManager in
// the services' recording slot, `is_recording` set, the transcription task's
// handle and the transcript listener's id stored, and "recording-started"
// sent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/devices/audio_device.hpp"
#include "recording/recording_consent.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_saver.hpp"
#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::recording {

inline constexpr std::string_view kRecordingAlreadyInProgress = "Recording already in progress";
inline constexpr std::string_view kPreviousRecordingStillSaving =
    "The previous recording is still being saved. Wait for post-processing to finish before starting another "
    "recording.";
inline constexpr std::string_view kModelNotReadyUserMessage =
    "Recording cannot start: Transcription model is still downloading. Please wait for the download to complete.";

using CommandOutcome = Result<void>;

// Starts the transcription of one recording's speech segments (its updates
// carry `recording_id`); the future ends when the task has transcribed
// everything queued and the channel closed, or soon after a stop is requested
// on `stop` (what is left is dropped and reported lost).
using TranscriptionStarter = std::function<std::future<void>(std::shared_ptr<audio::AudioChunkChannel> segments,
                                                             std::uint64_t recording_id, std::stop_token stop)>;

// What a start needs of the rest of the application.
struct RecordingServices {
  // The application's running recording, shared by its start, pause and stop.
  std::shared_ptr<RecordingSlot> session = std::make_shared<RecordingSlot>();
  std::shared_ptr<runtime::Runtime> runtime;
  std::function<Result<std::shared_ptr<audio_host::Host>>()> host;
  // Where the recording preferences are stored.
  std::filesystem::path config_dir;
  RecordingEventSink emit;
  // The transcription model check; success or the text the start fails with.
  std::function<CommandOutcome()> validate_model;
  // Whether the recording's audio could be saved (ffmpeg_check.hpp): none,
  // or the text the start is refused with. Unset: nothing is checked.
  std::function<std::optional<std::string>()> check_ffmpeg;
  TranscriptionStarter start_transcription;
  // Registers transcript_update_listener for "transcript-update"; its id.
  std::function<std::optional<std::uint64_t>()> listen_transcript_updates;
  std::function<void()> refresh_tray;
  // The recording-started notification; its failure is only logged.
  std::function<CommandOutcome(const std::optional<std::string>& meeting_name)> notify_started;
  // The manager's own options (runtime and host are filled in at start).
  RecordingManager::Options manager;
};

// The three commands. Each first runs the consent gate with `consent_ticket`.
CommandOutcome start_recording(const RecordingServices& services, RecordingConsentTicketState& consent,
                               std::string_view consent_ticket, const std::optional<std::string>& microphone,
                               const std::optional<std::string>& system, const std::optional<std::string>& meeting_name);
CommandOutcome start_recording_with_devices(const RecordingServices& services, RecordingConsentTicketState& consent,
                                            std::string_view consent_ticket,
                                            const std::optional<std::string>& microphone,
                                            const std::optional<std::string>& system);
CommandOutcome start_recording_with_devices_and_meeting(const RecordingServices& services,
                                                        RecordingConsentTicketState& consent,
                                                        std::string_view consent_ticket,
                                                        const std::optional<std::string>& microphone,
                                                        const std::optional<std::string>& system,
                                                        const std::optional<std::string>& meeting_name);

// Default devices when neither name is given, else the given ones.
CommandOutcome start_recording_from_command(const RecordingServices& services,
                                            const std::optional<std::string>& microphone,
                                            const std::optional<std::string>& system,
                                            const std::optional<std::string>& meeting_name);
// The devices from the preferences, else the system's defaults; no output
// device means a recording of the microphone alone.
CommandOutcome start_recording_with_default_devices(const RecordingServices& services,
                                                    const std::optional<std::string>& meeting_name);
// The given devices (display names, "<name> (input)" / "<name> (output)");
// an absent one is not recorded.
CommandOutcome start_recording_with_devices_impl(const RecordingServices& services,
                                                 const std::optional<std::string>& microphone,
                                                 const std::optional<std::string>& system,
                                                 const std::optional<std::string>& meeting_name);

// "No default input device found" / "No default output device found" (the
// output is looked up twice before that).
Result<audio::AudioDevice> default_input_device(audio_host::Host& host);
Result<audio::AudioDevice> default_output_device(audio_host::Host& host);

// "Meeting 2025-03-07_14-05-09" in local time.
std::string default_meeting_name(std::chrono::system_clock::time_point now);

}  // namespace pelko::recording
