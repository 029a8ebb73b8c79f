/*
 * Answers the interface's commands for what follows a recording: finishing the save of one just
 * stopped, and recovering or deleting one that an earlier run left without a saved meeting. Each
 * command checks the context's right to change things before it touches anything, and reports a
 * refusal as an error text. The shared state is the completions registry: recovery issues a token
 * there, and an acknowledgement or a confirmed abandonment takes the entry out again. Listing and
 * deletion work from the same filter, so a folder can be deleted only while the listing would
 * still offer it.
 */
#include "recording/recording_post_processing.hpp"

#include <algorithm>

#include "recording/files/managed_folders.hpp"
#include "recording/files/recording_files.hpp"
#include "recording/interrupted_recordings.hpp"
#include "platform/base/json_optional.hpp"
#include "platform/base/log.hpp"

namespace pelko::recording {

namespace {

// These lines belong to the interface commands they answer.
const log::Logger kLog("app_lib::api::api");

using nlohmann::ordered_json;

// An unset callback is allowed and means there is no tray to update; calling an empty
// std::function would throw std::bad_function_call.
void refresh(const TrayRefresh& refresh_tray) {
  if (refresh_tray) refresh_tray();
}

}  // namespace

// Having nothing pending is a normal answer, JSON null, so the interface can tell it from the
// error a context without the right gets. The entry is only read here and stays pending.
Result<nlohmann::ordered_json> api_get_pending_recording_post_processing(recording::RecordingCompletions& completions,
                                                                         const AuthContext& ctx) {
  if (!ctx.may_change()) return fail(std::string("Not authorized to inspect recording post-processing"));
  auto pending = completions.get_pending(ctx);
  if (!pending) return ordered_json(nullptr);
  return ordered_json{{"completionToken", pending->completion_token},
                      {"persisted", pending->persisted},
                      {"meetingId", pending->meeting_id}};
}

// Ends the normal path of a token. The registry decides in one call whether context and token fit,
// and the tray is refreshed only after an entry was really removed.
Result<nlohmann::ordered_json> api_acknowledge_recording_post_processing(recording::RecordingCompletions& completions,
                                                                         const AuthContext& ctx,
                                                                         std::string_view completion_token,
                                                                         const TrayRefresh& refresh_tray) {
  const auto& log = kLog;
  if (!ctx.may_change()) return fail(std::string("Not authorized to finalize recording post-processing"));
  const bool removed = completions.acknowledge(ctx, completion_token);
  if (!removed) {
    // The registry gives a single false for every reason, so neither the log nor the caller can
    // tell which one applied.
    log.warn("Rejected an invalid, premature, duplicate, or cross-context post-processing acknowledgement");
    return fail(std::string("Recording post-processing acknowledgement was rejected"));
  }
  log.info("Recording post-processing acknowledgement is complete");
  refresh(refresh_tray);
  return ordered_json(nullptr);
}

// The way out when the save cannot be completed: the user gives the pending entry up. It needs an
// explicit yes from the dialog, and every earlier return leaves the registry as it was.
Result<nlohmann::ordered_json> api_abandon_recording_post_processing(recording::RecordingCompletions& completions,
                                                                     const AuthContext& ctx,
                                                                     std::string_view completion_token,
                                                                     const UnlockConfirmation& confirm,
                                                                     const TrayRefresh& refresh_tray) {
  const auto& log = kLog;
  if (!ctx.may_change()) return fail(std::string("Not authorized to unlock recording recovery"));
  // A missing dialog becomes an error like a dialog that failed, so an unset callback can never
  // count as consent.
  Result<bool> answer = confirm ? confirm() : fail("no confirmation dialog", ErrorKind::Unavailable);
  if (!answer) {
    log.warn("The unlock confirmation did not answer: {}", answer.error().long_form());
    return fail(std::string("The recovery confirmation is temporarily unavailable"));
  }
  // Two levels are read here: the Result says whether the dialog answered at all, the bool inside
  // what the user chose.
  if (!*answer) return fail(std::string("Recording recovery unlock was cancelled"));
  // Looked up only now: the entry may have gone while the dialog was open.
  if (!completions.abandon(ctx, completion_token))
    return fail(std::string("The interrupted recording is no longer pending"));
  log.warn("User confirmed abandonment of interrupted recording post-processing");
  refresh(refresh_tray);
  return ordered_json(nullptr);
}

namespace {

// The recordings the listing offers to the context: its workspace's folders
// without a saved meeting, less those on their way to their save and those a
// saved meeting names.
std::vector<InterruptedRecording> offered_recordings(const std::filesystem::path& recordings_root,
                                                     const AuthContext& ctx,
                                                     const recording::RecordingCompletions& completions,
                                                     std::chrono::system_clock::time_point started_at,
                                                     const std::function<bool(const std::filesystem::path&)>& saved) {
  // Taken once, before the scan, so all folders are compared with the same list.
  const auto pending = completions.pending_folders();
  const auto skip = [&](const std::filesystem::path& folder) {
    // Normalizing works on the text alone, without the disk: "rec/x/../a" and "rec/a" match, but
    // symbolic links are not resolved.
    const auto normal = folder.lexically_normal();
    if (std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p.lexically_normal() == normal; }))
      return true;
    // Without a `saved` callback only the pending folders are skipped.
    return saved && saved(folder);
  };
  // The scan starts in the folder of the context's own tenant, which keeps other workspaces'
  // recordings out of the result.
  return list_interrupted_recordings(recordings_root / workspace_folder_name(ctx.tenant_id), started_at, skip);
}

}  // namespace

// Gives an empty array, not null, when there is nothing to offer.
Result<nlohmann::ordered_json> api_get_interrupted_recordings(
    const std::filesystem::path& recordings_root, const AuthContext& ctx,
    const recording::RecordingCompletions& completions, std::chrono::system_clock::time_point started_at,
    const std::function<bool(const std::filesystem::path&)>& saved) {
  if (!ctx.may_change()) return fail(std::string("Not authorized to inspect interrupted recordings"));
  ordered_json out = ordered_json::array();
  // The returned vector lives until the loop ends and its elements are not const, so the
  // transcripts can be moved into the JSON instead of copied.
  for (auto& r : offered_recordings(recordings_root, ctx, completions, started_at, saved))
    out.push_back(ordered_json{{"folderPath", r.folder.string()},
                               {"meetingName", r.meeting_name},
                               {"createdAt", r.created_at},
                               {"hasAudio", r.has_audio},
                               {"audioPending", r.audio_pending},
                               {"transcripts", std::move(r.transcripts)}});
  return out;
}

// Saves nothing itself: it registers the folder as pending and returns a token, after which the
// recording goes through the same save and acknowledgement as one just stopped. All checks come
// before the token is issued, so a refusal leaves nothing to undo.
Result<nlohmann::ordered_json> api_recover_interrupted_recording(recording::RecordingCompletions& completions,
                                                                 const std::filesystem::path& recordings_root,
                                                                 const AuthContext& ctx, std::string_view folder_path,
                                                                 const TrayRefresh& refresh_tray) {
  if (!ctx.may_change()) return fail(std::string("Not authorized to recover recordings"));
  // One save at a time per context: the pending one must be acknowledged or abandoned first.
  if (completions.has_for_context(ctx))
    return fail(std::string("Another recording is still being saved; finish it first"));
  const auto workspace = recordings_root / workspace_folder_name(ctx.tenant_id);
  // The path comes from the caller, so it is checked against this workspace as the only permitted
  // root; the steps below use the validated folder, not the text passed in.
  auto folder = validate_managed_recording_folder(std::filesystem::path(folder_path), {workspace});
  if (!folder) return fail(folder.error().long_form());
  if (auto unsaved = check_unsaved_recording(*folder); !unsaved) return fail(unsaved.error().long_form());
  auto token = completions.issue(*folder, ctx);
  if (!token) return fail(std::string("No completion token could be issued"));
  kLog.info("Interrupted recording handed to the meeting's save");
  refresh(refresh_tray);
  return ordered_json{{"completionToken", *token}, {"folderPath", folder->string()}};
}

// Takes the listing's arguments as well, because it builds the listing afresh instead of relying
// on what the interface was shown earlier. A recording that has since become pending or been saved
// is therefore refused. The registry is only read, so no tray refresh follows.
Result<nlohmann::ordered_json> api_delete_interrupted_recording(
    const std::filesystem::path& recordings_root, const AuthContext& ctx,
    const recording::RecordingCompletions& completions, std::chrono::system_clock::time_point started_at,
    const std::function<bool(const std::filesystem::path&)>& saved, std::string_view folder_path) {
  if (!ctx.may_change()) return fail(std::string("Not authorized to delete recordings"));
  const auto workspace = recordings_root / workspace_folder_name(ctx.tenant_id);
  auto folder = validate_managed_recording_folder(std::filesystem::path(folder_path), {workspace});
  if (!folder) return fail(folder.error().long_form());
  // Only what the dialog was offered: compared by the folder each names.
  const auto offered = offered_recordings(recordings_root, ctx, completions, started_at, saved);
  // Asks the file system whether both paths name the same folder, so different spellings match.
  // With the error_code overload a failed lookup, such as a folder that has just vanished, gives
  // false instead of throwing, and the deletion is refused.
  const bool is_offered = std::any_of(offered.begin(), offered.end(), [&](const InterruptedRecording& r) {
    std::error_code ec;
    return std::filesystem::equivalent(r.folder, *folder, ec);
  });
  if (!is_offered) return fail("not an interrupted recording: " + folder->string());
  auto removed = remove_managed_recording_artifacts(*folder, {workspace}, ctx);
  if (!removed) {
    kLog.error("An interrupted recording could not be deleted: {}", removed.error().long_form());
    return fail("The recording could not be deleted: " + removed.error().long_form());
  }
  kLog.info("Deleted an interrupted recording the user dismissed ({} file(s) removed, {} entr(ies) of the user kept)",
            removed->managed_files_removed, removed->retained_user_entries);
  // Entries of the user that were kept do not make it a failure: with 3 files removed and 1 entry
  // kept, the answer is a success carrying 3 and 1.
  return ordered_json{{"folderPath", folder->string()},
                      {"filesRemoved", removed->managed_files_removed},
                      {"retainedEntries", removed->retained_user_entries}};
}

}  // namespace pelko::recording
