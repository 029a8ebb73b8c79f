#pragma once
// Closing the road of a stopped recording. Every stop leaves one pending
// completion in the registry until the interface closes it, and while one is
// pending no new recording starts. The interface asks which completion of
// its own is still pending (to resume after a reload), acknowledges one whose
// meeting is saved, or, after the user confirms in a native dialog, abandons
// one whose save never went through. Closing a completion refreshes the tray,
// whose recording entries depend on it. Every command needs a role other
// than viewer; the local context always has one.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <expected>
#include <string>

#include <nlohmann/json.hpp>
#include "recording/recording_completions.hpp"
#include "platform/base/result.hpp"
#include "common/context.hpp"

namespace pelko::recording {

inline constexpr std::string_view kUnlockDialogTitle = "Unlock interrupted recording";
inline constexpr std::string_view kUnlockDialogText =
    "The previous recording did not finish saving. Unlocking permits a new recording but abandons automatic "
    "audio-folder linking for the interrupted one. Any existing transcript recovery copy is kept; the recording "
    "folder may require manual review or cleanup. Continue?";

// Asks the user the unlock question and waits: true for Yes, false for No, an
// error when no answer came (the dialog could not be shown or was cancelled).
// Called on a thread that may block; no registry lock is held meanwhile.
using UnlockConfirmation = std::function<Result<bool>()>;
// Starts the tray refresh and returns at once.
using TrayRefresh = std::function<void()>;

// {"completionToken","persisted","meetingId"} of the context's oldest pending
// completion, or null when it has none.
Result<nlohmann::ordered_json> api_get_pending_recording_post_processing(recording::RecordingCompletions& completions,
                                                                         const AuthContext& ctx);

// Removes the context's persisted completion of this token: null. Refused
// ("Recording post-processing acknowledgement was rejected") for a token that
// is not a persisted completion of the context: unknown, foreign, not yet
// saved, or acknowledged already.
Result<nlohmann::ordered_json> api_acknowledge_recording_post_processing(recording::RecordingCompletions& completions,
                                                                         const AuthContext& ctx,
                                                                         std::string_view completion_token,
                                                                         const TrayRefresh& refresh_tray);

// After a Yes, removes the context's completion of this token in any state;
// the saved meeting, the recording folder and any recovery copy stay.
Result<nlohmann::ordered_json> api_abandon_recording_post_processing(recording::RecordingCompletions& completions,
                                                                     const AuthContext& ctx,
                                                                     std::string_view completion_token,
                                                                     const UnlockConfirmation& confirm,
                                                                     const TrayRefresh& refresh_tray);

// The recordings of the context's workspace below `recordings_root` whose
// meeting was never saved (see interrupted_recordings.hpp), oldest first:
// [{"folderPath", "meetingName", "createdAt", "hasAudio", "audioPending",
// "transcripts"}], transcripts being the folder's transcripts.json (null when
// it has none) and audioPending true while audio still waits in the folder to
// be joined (the start's pass joins it in the background; the listing never
// waits for FFmpeg). A folder whose completion token `completions` holds is
// on its way to its save and left out, and so is one `saved` says a meeting
// names. `started_at`: when this process began (a folder still "recording"
// since then is the running recording).
Result<nlohmann::ordered_json> api_get_interrupted_recordings(
    const std::filesystem::path& recordings_root, const AuthContext& ctx,
    const recording::RecordingCompletions& completions, std::chrono::system_clock::time_point started_at,
    const std::function<bool(const std::filesystem::path&)>& saved = {});

// Hands a recording whose meeting was never saved to the meeting's save like
// a stopped one: issues a completion token carrying its folder (which must be
// a managed folder of the context's workspace without a saved meeting).
// {"completionToken", "folderPath"}. The folder is marked saved only by the
// meeting's save, so a recovery that never reaches its save is offered again.
// Refused while the context has a completion pending, as a start is.
Result<nlohmann::ordered_json> api_recover_interrupted_recording(recording::RecordingCompletions& completions,
                                                                 const std::filesystem::path& recordings_root,
                                                                 const AuthContext& ctx, std::string_view folder_path,
                                                                 const TrayRefresh& refresh_tray);

// Deletes a recording whose meeting was never saved, as the recovery dialog's
// Delete tells the user ("This cannot be undone"): the files the recording
// wrote in its folder (its audio, its checkpoints, transcripts.json and
// metadata.json) are overwritten and removed, and the folder with them when
// nothing else is left in it; entries of the user's own stay. Only a folder
// that api_get_interrupted_recordings offers (with the same `completions`,
// `started_at` and `saved`) is deleted: a folder on its way to its save, one a
// saved meeting names, the running recording's or one outside the
// workspace's recordings is refused ("not an interrupted recording: <path>",
// or the folder check's own error), and nothing is removed.
// {"folderPath", "filesRemoved", "retainedEntries"}.
Result<nlohmann::ordered_json> api_delete_interrupted_recording(
    const std::filesystem::path& recordings_root, const AuthContext& ctx,
    const recording::RecordingCompletions& completions, std::chrono::system_clock::time_point started_at,
    const std::function<bool(const std::filesystem::path&)>& saved, std::string_view folder_path);

}  // namespace pelko::recording
