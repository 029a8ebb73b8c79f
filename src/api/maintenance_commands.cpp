/*
 * Carries out the upkeep of single meetings: renaming, deleting and opening the recording folder.
 * Each command calls the database or recording layer and turns its outcome into a JSON answer or a
 * user-facing error. Deletion is given a callback, through which the database side has recording
 * folders removed without knowing the managed roots. Opening a folder runs in a fixed order,
 * lookup, validation, launch, and stops at the first step that fails.
 */
#include "api/maintenance_commands.hpp"
#include "api/logger.hpp"

#include "recording/files/managed_folders.hpp"
#include "database/repositories/meeting.hpp"
#include "records/save_refusal.hpp"

namespace pelko::api {

using database::repositories::MeetingsRepository;
using nlohmann::ordered_json;

namespace {

// The verified deletion removes a meeting's recording folder through the
// recording side's confined clean-up, within the managed recordings roots.
database::RecordingFolderRemover managed_folder_remover(const std::vector<std::filesystem::path>& managed_roots) {
  // The roots are captured by copy, so the callback does not depend on the caller's vector staying
  // alive. The context comes with each call instead.
  return [managed_roots](const std::filesystem::path& folder,
                         const AuthContext& ctx) -> Result<database::RecordingFolderReport> {
    auto report = recording::remove_managed_recording_artifacts(folder, managed_roots, ctx);
    if (!report) return fail(std::move(report.error()));
    // The fields are filled by position, so the order counts: files removed, folders removed, then
    // the user's entries that were kept.
    return database::RecordingFolderReport{report->managed_files_removed, report->managed_directories_removed,
                                           report->retained_user_entries};
  };
}

}  // namespace

Result<nlohmann::ordered_json> api_save_meeting_title(sql::Pool& pool, const AuthContext& ctx,
                                                      std::string_view meeting_id, std::string_view title,
                                                      bool auth_token_present) {
  const auto& log = api_logger();
  log.info("api_save_meeting_title called, auth_token_present: {}", auth_token_present);
  auto updated = MeetingsRepository::update_title(pool, ctx, meeting_id, title);
  if (!updated) {
    log.error("Failed to update meeting {}", updated.error().message());
    return fail("Failed to update meeting: " + records::save_failure_text("the meeting title", updated.error()));
  }
  // The update itself worked but matched no meeting in this context. That is kept apart from a
  // database error, so the caller gets NotFound.
  if (!*updated) {
    log.error("No workspace-scoped meeting found for title update");
    return fail("Meeting not found", ErrorKind::NotFound);
  }
  log.info("Successfully saved meeting title");
  return ordered_json{{"message", "Meeting title saved successfully"}};
}

Result<nlohmann::ordered_json> api_delete_meeting(database::DatabaseManager& manager, const AuthContext& ctx,
                                                  std::string_view meeting_id, bool auth_token_present,
                                                  const std::vector<std::filesystem::path>& managed_roots,
                                                  const database::DeletionOptions& options) {
  const auto& log = api_logger();
  log.info("api_delete_meeting called (native), auth_token_present: {}", auth_token_present);
  // Comes before the deletion starts, so a refused caller changes neither records nor files.
  if (!ctx.may_change()) return fail("Not authorized to delete meetings");
  auto outcome = database::delete_meeting_data(managed_folder_remover(managed_roots), manager, ctx, meeting_id, options);
  if (!outcome) {
    // Logs a fixed text without the cause, whichever failure it was.
    log.error("{}", database::kMeetingDeletionFailedLog);
    // A database that takes no writes refuses the deletion before any file
    // goes: the folder advice of the usual text would send the user the
    // wrong way.
    if (const auto room = records::room_refusal(outcome.error())) {
      // The two cases need different advice: on a full disk it is enough to free space and try
      // again, while a read-only session also needs a restart. Other failures fall through to the
      // general text below.
      return fail(std::string(
          *room == records::Room::Full
              ? "Meeting deletion did not complete: the disk is full, so the meeting could not be deleted; free some "
                "space and delete it again"
              : "Meeting deletion did not complete: your meetings are open read-only (the disk was full when Pelko "
                "started), so the meeting could not be deleted; free some space and start Pelko again to delete it"));
    }
    return fail(std::string(database::kMeetingDeletionFailedText));
  }
  log.info("{}", database::meeting_deletion_completed_log(*outcome));
  // The report's keys come sorted, which is the order the interface is given.
  return ordered_json(database::meeting_deletion_reply(*outcome));
}

Result<nlohmann::ordered_json> open_meeting_folder(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                                   const std::vector<std::filesystem::path>& managed_roots,
                                                   const process::Launcher& launch) {
  const auto& log = api_logger();
  log.info("open_meeting_folder called");
  auto meeting = MeetingsRepository::get_meeting(pool, ctx, meeting_id);
  if (!meeting) return fail("Database error: " + meeting.error().message());
  if (!*meeting) {
    log.warn("Workspace-scoped meeting was not found");
    return fail("Meeting not found", ErrorKind::NotFound);
  }
  // A reference into the loaded meeting, which must therefore outlive the uses below.
  const auto& folder = (*meeting)->folder_path;
  // The meeting exists but has no folder on record. The error kind is the same as for a missing
  // meeting, so only the text tells them apart.
  if (!folder) {
    log.warn("Meeting has no recording folder configured");
    return fail("Recording folder path not available for this meeting", ErrorKind::NotFound);
  }
  log.info("Opening the configured meeting folder");
  // The stored path is only a claim: the file manager gets the canonical
  // folder that was proven to lie inside the root without any link on the way.
  auto validated = recording::validate_managed_recording_folder(*folder, managed_roots);
  // The validator's reason is not passed on: a missing folder and one outside the roots give the
  // same answer, and nothing is launched.
  if (!validated) {
    log.warn("Rejected an untrusted meeting recording folder");
    return fail("Recording folder is unavailable or outside Pelko's managed storage");
  }
  // Launches the path the validator returned, not the stored one; using the stored path here would
  // bypass the check. Success means only that the launcher reported a start, not that a window
  // appeared.
  if (auto started = launch(validated->native()); !started)
    return fail("Failed to open folder: " + started.error().long_form());
  log.info("Successfully opened the configured meeting folder");
  return nullptr;
}

}  // namespace pelko::api
