#pragma once
// Recordings whose process ended before their stop (a kill, a crash, a power
// cut), and recordings whose audio could not be joined at their stop. Their
// folders keep the checkpoints, the pending raw audio and metadata.json with
// the status "recording" or "not_joined"; nothing else would ever finish them.
//
// At the application's start, finish_unfinished_recordings() joins what each
// such folder holds into audio.mp4: a folder left "recording" becomes
// "interrupted" (its meeting was never saved: the interface offers it through
// list_interrupted_recordings() and saves it with a completion token like a
// stopped recording's), a "not_joined" one becomes "completed" once joined
// (its meeting was saved at its stop). A join that fails again leaves the
// folder for the next start; the audio is never removed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/incremental_saver.hpp"
#include "platform/base/result.hpp"

namespace pelko::recording {

struct InterruptedRecording {
  std::filesystem::path folder;
  std::optional<std::string> meeting_name;
  std::string created_at;
  // audio.mp4 holds the recording's audio.
  bool has_audio = false;
  // transcripts.json as written while the recording ran; null when missing or unreadable.
  nlohmann::ordered_json transcripts;
};

// What one start's pass did.
struct UnfinishedRecordingsReport {
  std::size_t interrupted = 0;  // "recording" folders now "interrupted"
  std::size_t joined = 0;       // "not_joined" folders now "completed"
  std::size_t still_unjoined = 0;
};

// Finishes every folder directly below `workspace_root` whose metadata.json
// says "recording" and whose "created_at" is before `started_before` (a
// recording started since is running, not interrupted), or says "not_joined".
// Folders that cannot be read are skipped and logged.
UnfinishedRecordingsReport finish_unfinished_recordings(const std::filesystem::path& workspace_root,
                                                        const std::optional<std::filesystem::path>& ffmpeg,
                                                        std::chrono::system_clock::time_point started_before,
                                                        CheckpointTuning tuning = {});

// The "interrupted" folders directly below `workspace_root`, oldest first.
std::vector<InterruptedRecording> list_interrupted_recordings(const std::filesystem::path& workspace_root);

// Marks an interrupted folder "recovered" once a completion token carries it
// to the meeting's save, so that it is offered once. Errors: "not an
// interrupted recording: <path>", the metadata write's.
Status mark_interrupted_recording_recovered(const std::filesystem::path& folder);

}  // namespace pelko::recording
