#pragma once
// Recordings whose meeting was never saved. A recording's folder outlives
// its process: a kill or a crash leaves it "recording", a quit or a stop
// whose save never came leaves it "completed" (or "not_joined", or "failed"
// when its save ran out of time), and a recovery whose save never came leaves
// it "interrupted". The completion tokens that would have carried such a
// folder to the meeting's save lived in the memory of a process that is
// gone, so the folder itself says whether its meeting was saved: the save
// writes the meeting's id into its metadata.json (mark_recording_saved). A
// folder without one is offered at every start until it is saved.
//
// At the application's start, finish_unfinished_recordings() first gives a
// folder whose metadata.json is missing or damaged a new one rebuilt from
// what the folder holds (the damaged file is kept beside it), then joins
// whatever audio a folder still keeps in ".checkpoints" (checkpoints and raw
// samples, whatever its status says) into audio.mp4. A folder left
// "recording" becomes "interrupted"; "not_joined" and "failed" become
// "completed" once joined. A join that fails again leaves the folder for the
// next start; the audio is never removed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/incremental_saver.hpp"
#include "platform/base/result.hpp"

namespace pelko::recording {

// Sent once the start's pass has finished every folder it could (payload: the
// pass's counts), so that the interface lists the recordings again with their
// audio joined.
inline constexpr std::string_view kUnfinishedRecordingsFinishedEvent = "unfinished-recordings-finished";

struct InterruptedRecording {
  std::filesystem::path folder;
  std::optional<std::string> meeting_name;
  std::string created_at;
  // metadata.json's status, as the folder was left.
  std::string status;
  // audio.mp4 holds the recording's audio.
  bool has_audio = false;
  // Audio still waits in ".checkpoints" to be joined (by the start's pass
  // running now, or at the next start when FFmpeg failed again).
  bool audio_pending = false;
  // transcripts.json as written while the recording ran; null when missing or unreadable.
  nlohmann::ordered_json transcripts;
};

// What one start's pass did.
struct UnfinishedRecordingsReport {
  std::size_t rebuilt = 0;      // folders given a new metadata.json
  std::size_t interrupted = 0;  // "recording" folders now "interrupted"
  std::size_t joined = 0;       // "not_joined" and "failed" folders now "completed"
  std::size_t still_unjoined = 0;
};

// Finishes the folders directly below `workspace_root` that an earlier run
// left: a folder is left alone when its metadata.json says "recording" with a
// "created_at" not before `started_before` (a recording started since is
// running), or, for a folder without a readable metadata.json, when anything
// in it changed since then. `rebuilt_all`, when given, is called once every
// damaged metadata.json has been rebuilt, before the (slower) joins. Folders
// that cannot be read are skipped and logged.
UnfinishedRecordingsReport finish_unfinished_recordings(const std::filesystem::path& workspace_root,
                                                        const std::optional<std::filesystem::path>& ffmpeg,
                                                        std::chrono::system_clock::time_point started_before,
                                                        CheckpointTuning tuning = {},
                                                        const std::function<void()>& rebuilt_all = {});

// Gives `folder` (directly below `workspace_root`) a metadata.json rebuilt
// from its name, its files and its transcripts.json when its own is missing
// or not a JSON object and the folder holds something of a recording
// (".checkpoints", audio.mp4 or transcripts.json). The damaged file is kept
// as "metadata.json.damaged" (an earlier one of that name is not replaced).
// The rebuilt status is "recording": the recording's end is unknown. True
// when it was rebuilt.
bool rebuild_metadata_json(const std::filesystem::path& workspace_root, const std::filesystem::path& folder);

// The folders directly below `workspace_root` whose meeting was never saved,
// oldest first: no meeting id in metadata.json, not `skip`ped by the caller
// (a folder whose completion token this run still holds, one a saved meeting
// names), and not a recording started at or after `started_at` that is still
// "recording".
std::vector<InterruptedRecording> list_interrupted_recordings(
    const std::filesystem::path& workspace_root, std::chrono::system_clock::time_point started_at,
    const std::function<bool(const std::filesystem::path&)>& skip = {});

// The folder's meeting was never saved (it has a metadata.json without a
// meeting id). Error: "not an interrupted recording: <path>".
Status check_unsaved_recording(const std::filesystem::path& folder);

// The meeting `meeting_id` was saved from this folder: metadata.json gets its
// id (and "recovered" for an "interrupted" folder), so that the folder is
// never offered again. Errors: the metadata write's.
Status mark_recording_saved(const std::filesystem::path& folder, const std::string& meeting_id);

}  // namespace pelko::recording
