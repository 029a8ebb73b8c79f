#pragma once
// Verified deletion of one meeting: its managed recording files first, then
// every row of it in one transaction on a connection that is closed afterwards,
// then a privacy-maintenance cycle, so that success means the meeting's content
// is gone from the database file, its write-ahead log, its search index and
// the managed recordings folder. Rows of learned_rules are never deleted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "database/manager.hpp"
#include "platform/base/result.hpp"

namespace pelko::runtime {
class Runtime;
}

namespace pelko::database {

// What removing a meeting's recording folder did: managed files and folders
// removed, entries of the user's own left in place.
struct RecordingFolderReport {
  std::uint64_t managed_files_removed = 0;
  std::uint64_t managed_directories_removed = 0;
  std::uint64_t retained_user_entries = 0;

  bool operator==(const RecordingFolderReport&) const = default;
};

// Removes the managed files of the recording folder `folder` of a meeting of
// the context's workspace (the recording side owns which files those are and
// where such folders may lie); a folder that is already gone reports zeros.
using RecordingFolderRemover =
    std::function<Result<RecordingFolderReport>(const std::filesystem::path& folder, const AuthContext& context)>;

struct MeetingDeletionOutcome {
  enum class Kind {
    // The rows were deleted and committed, and the maintenance cycle after
    // them completed.
    Deleted,
    // No meeting with the id exists in the workspace; nothing was deleted in
    // the database.
    AlreadyAbsent,
  };
  Kind kind = Kind::AlreadyAbsent;
  // All zero when no recording folder was touched.
  RecordingFolderReport report;

  bool already_absent() const { return kind == Kind::AlreadyAbsent; }
  bool operator==(const MeetingDeletionOutcome&) const = default;
};

struct DeletionOptions {
  // Where the file clean-up runs (its blocking pool); without one it runs on
  // the calling thread. The deletion waits for it either way.
  runtime::Runtime* runtime = nullptr;
};

// Deletes the meeting `meeting_id` (used as given; trimmed only to refuse an
// empty one) of the context's workspace, removing the managed artifacts of its
// recording folder through `remove_folder` before any row. Holds
// the manager's maintenance_lock from start to end, so deletions run one after
// the other. Each error names the step that failed; what a failure leaves
// behind: before the commit every row remains, after it the rows are gone and
// the maintenance marker stays pending for the next deletion or start.
Result<MeetingDeletionOutcome> delete_meeting_data(const RecordingFolderRemover& remove_folder,
                                                   DatabaseManager& manager, const AuthContext& context,
                                                   std::string_view meeting_id, const DeletionOptions& options = {});

// The reply the interface receives for a finished deletion (both outcomes).
nlohmann::json meeting_deletion_reply(const MeetingDeletionOutcome& outcome);

// The one text the interface receives when a deletion fails, whatever failed.
inline constexpr std::string_view kMeetingDeletionFailedText =
    "Meeting deletion did not complete; no success was reported. Check that the recording folder is under the "
    "configured Pelko recording location, close any application using its files, and retry.";
// The fixed log lines of the deletion command (the cause is never logged).
inline constexpr std::string_view kMeetingDeletionFailedLog =
    "Verified local meeting deletion failed; no success was reported";
// "Verified local meeting deletion completed (already_absent={}, managed_files_removed={}, retained_user_entries={})"
std::string meeting_deletion_completed_log(const MeetingDeletionOutcome& outcome);

}  // namespace pelko::database
