#pragma once
// The end of a recording, shared by the stop command and the tray's stop:
// capture stops, the pipeline is flushed, the transcription queue drains,
// the speech model is unloaded, the meeting-end measurements are handed on,
// the folder's files are finished, a completion token for the interface's
// save is issued and "recording-stopped" is sent. Five stages are reported
// through "recording-shutdown-progress" (20, 40, 70, 90, 100).
//
// At most one shutdown runs at a time. Every wait on another part is bounded
// (the transcription drain, the settings read and the file save), and each
// bound ends safely:
//   - a drain that runs out of time cancels the transcription task and waits
//     for its end before the model goes, so no engine call outlives its model;
//   - a save that runs out of time kills the FFmpeg run under way and waits
//     for the save to end; the folder's metadata.json then says "failed",
//     its audio stays in ".checkpoints" and is joined at the next start. The
//     token still carries the folder: the meeting saved with it gets its
//     audio once that join is done, rather than losing it for good.
// Transcripts that arrive while the queue drains still reach the folder's
// transcripts.json.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "recording/meeting_end_metrics.hpp"
#include "recording/recording_commands.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::recording {

struct ShutdownTimeouts {
  std::chrono::milliseconds transcription_drain{std::chrono::minutes(10)};
  std::chrono::milliseconds transcript_config{std::chrono::seconds(30)};
  std::chrono::milliseconds file_save{std::chrono::minutes(5)};
  // The drain's periodic progress.
  std::chrono::milliseconds progress_interval{500};
};

// One speech engine as the shutdown sees it.
struct SpeechEngineHandle {
  std::function<std::optional<std::string>()> current_model;
  // True when a model was loaded and is gone now.
  std::function<bool()> unload_model;
};

// A configuration read: none when nothing is configured, else the text of
// the failure.
using ConfiguredModelReader = std::function<Result<std::optional<ConfiguredModel>>()>;

struct ShutdownServices {
  // The recording to stop.
  std::shared_ptr<RecordingSlot> session = std::make_shared<RecordingSlot>();
  std::shared_ptr<runtime::Runtime> runtime;
  RecordingEventSink emit;
  // Removes an event listener registered by the start.
  std::function<void(std::uint64_t listener)> unlisten;
  ConfiguredModelReader read_transcript_config;
  ConfiguredModelReader read_summary_config;
  // The engine in each of the application's slots, none when the slot is empty.
  std::function<std::optional<SpeechEngineHandle>()> whisper_engine;
  std::function<std::optional<SpeechEngineHandle>()> parakeet_engine;
  // Sends the meeting-end metrics on (usage analytics) without waiting for the
  // network; a failure is logged and the stop goes on. Unset: no analytics.
  std::function<Status(const MeetingEndMetrics&)> record_meeting_end;
  // Issues the completion token; unset: the session's registry with the local
  // request context.
  std::function<std::optional<std::string>(std::optional<std::filesystem::path> folder)> issue_completion_token;
  std::function<void()> refresh_tray;
  ShutdownTimeouts timeouts;
};

// True: this call stopped the recording. False: another shutdown runs, or
// nothing records; nothing was changed. Error: "recording-stopped" could not
// be sent (the text of that failure). `save_path` is accepted and not used.
// "recording-stopped" carries "audio_problem" (null when all audio was saved,
// else the words of audio_loss_text()) and "audio_lost_seconds"; `audio`,
// when given, receives what became of the audio.
Result<bool> shutdown_recording(const ShutdownServices& services, std::string_view save_path,
                                AudioOutcome* audio = nullptr);

// The stop's words for audio that was not all saved, none when it was:
// "Recording stopped, but 12.5 s of its audio were lost: the disk is full", or
// "Recording stopped, but its audio could not be saved (FFmpeg failed): it is
// kept in the recording's folder and saved at the next start", the same with
// "(saving it took too long)" for a save cut short by its limit, or, when part
// of it is kept and part of it was lost, "Recording stopped, but 34.6 s of its
// audio were lost (the disk is full); the other 5.4 s are kept in the
// recording's folder and saved at the next start".
std::optional<std::string> audio_loss_text(const AudioOutcome& audio);

// The stop command. `save_path` names a file the interface proposes; its
// parent folder is created when it lies inside one of `own_folders` (after
// resolving links and "..") and is missing; a folder anywhere else is left
// alone. Not stopped when nothing records or another stop owns the shutdown;
// error "Failed to stop recording: {}" when the shutdown failed: the
// recording may still run and no completion token was issued. A recording
// that stopped but lost some of its audio (a failed checkpoint, a full disk,
// an FFmpeg that failed or stalled) is stopped all the same, with the words
// of audio_loss_text(): its token was issued and its meeting is to be saved
// with what was kept.
struct StopServices {
  ShutdownServices shutdown;
  std::vector<std::filesystem::path> own_folders;
  // The "recording stopped" notification; its failure is only logged.
  std::function<CommandOutcome()> notify_stopped;
};
struct StopOutcome {
  // This call stopped the recording.
  bool stopped = false;
  // What was lost of its audio (audio_loss_text()); none when all of it was saved.
  std::optional<std::string> audio_problem;
  double audio_lost_seconds = 0.0;
  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};
Result<StopOutcome> stop_recording(const StopServices& services, std::string_view save_path);

// The command's answer: false when nothing was stopped, true when the
// recording stopped with all of its audio, and for a stop with losses
// {"stopped": true, "audio_problem": "Recording stopped, but …",
// "audio_lost_seconds": 12.5} (the same words and figure as
// "recording-stopped" carries).
nlohmann::ordered_json stop_reply(const StopOutcome& outcome);

// The save path of the stop command's `args`: an object whose "save_path" is
// text, or an array of exactly one text. The error names what was wrong.
Result<std::string> recording_args_save_path(const nlohmann::ordered_json& args);

}  // namespace pelko::recording
