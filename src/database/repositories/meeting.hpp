#pragma once
// The meetings repository: the workspace's meetings, one meeting, one meeting
// with all its segments, a page of a meeting's segments in time order, and the
// name a generated summary gives a meeting. Meetings are created with their
// segments by the transcripts repository and deleted by the storage engine's
// verified deletion. The segment pages (their count, a page, the page after a
// segment) leave out segments whose `deleted_at` is set; the meeting reads and
// the meeting with all its segments read every row as stored.
//
// Failures carry the SQL toolkit's texts unchanged (sql::Error::to_error). A
// stored timestamp that is not an instant, or a NULL in a required column,
// fails the whole operation with the toolkit's decode error. Every operation that takes a
// meeting id refuses a blank one (Unicode white space only) with the
// invalid-data error "meeting_id cannot be empty" before any statement; the id
// is otherwise bound as given, untrimmed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/datetime.hpp"
#include "database/repositories/transcript_segment.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

// A meetings row.
struct Meeting {
  std::string id;
  std::string title;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> folder_path;  // the recording folder
};

// A transcripts row: one segment.
struct Transcript {
  std::string id;
  std::string meeting_id;
  std::string transcript;  // the segment's words
  std::string timestamp;   // the display time as the interface supplied it
  std::optional<std::string> summary;
  std::optional<std::string> action_items;
  std::optional<std::string> key_points;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;

  TranscriptSegment to_segment() const;
};

// A meeting with its segments; the times in their stored text form.
struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<TranscriptSegment> transcripts;
};

struct TranscriptPage {
  std::vector<Transcript> transcripts;
  std::int64_t total_count = 0;
};

// A page read on from a segment: the segments after it, and whether more
// follow. It carries no count: a reader counts once, with the first page.
struct TranscriptPageAfter {
  std::vector<Transcript> transcripts;
  bool has_more = false;
};

class MeetingsRepository {
 public:
  // Every meeting of the workspace, newest `created_at` first.
  static Result<std::vector<Meeting>> get_meetings(sql::Pool& pool, const AuthContext& ctx);

  // None when the workspace has no meeting with this id.
  static Result<std::optional<Meeting>> get_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                    std::string_view meeting_id);

  // The meeting and all its segments (in insertion order) read in one
  // transaction, so a deletion or a save in between can never give a meeting
  // with part of its segments. None when the workspace has no such meeting.
  static Result<std::optional<MeetingDetails>> get_meeting_with_transcripts(sql::Pool& pool,
                                                                            const AuthContext& ctx,
                                                                            std::string_view meeting_id);

  // One page of the meeting's segments by `audio_start_time` (segments
  // without one first) and the number of all its segments. Segments with the
  // same time, or none, come in the order they were saved, so consecutive
  // pages never repeat or skip a segment. `limit` and `offset` are passed to
  // the database as given: a negative limit means no bound, a negative offset
  // counts as 0; INT64_MAX and 0 read every segment. The count and the page
  // are two reads without a common transaction: a segment saved in between
  // can make them disagree by that segment. A meeting of another workspace
  // gives an empty page and a count of 0.
  static Result<TranscriptPage> get_meeting_transcripts_page(sql::Pool& pool, const AuthContext& ctx,
                                                             std::string_view meeting_id, std::int64_t limit,
                                                             std::int64_t offset);

  // The page that follows the live segment `after_id` of the meeting, in the
  // order above: up to `limit` segments (a limit below 1 counts as 1), found
  // through the meeting's live-order index, so a page costs the same wherever
  // it lies in a meeting of any length. `has_more` tells whether another
  // segment follows the page. An `after_id` that is not a live segment of
  // this meeting in the workspace (removed since, or another meeting's)
  // fails with an invalid-data error and reads nothing.
  static Result<TranscriptPageAfter> get_meeting_transcripts_after(sql::Pool& pool, const AuthContext& ctx,
                                                                   std::string_view meeting_id,
                                                                   std::string_view after_id, std::int64_t limit);

  // The user's rename: the title exactly as given (empty too), whatever the
  // row's rev or soft deletion, raising rev by one. True when the workspace
  // holds the meeting; false, with nothing written, when it does not.
  static Result<bool> update_title(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                   std::string_view title);

  // Gives the meeting the name a generated summary chose and carries it into
  // the meeting's transcript_chunks row (`meeting_name`), both or neither.
  // False (nothing written) when the workspace has no meeting with this id; a
  // meeting without a chunk row is renamed all the same.
  static Result<bool> update_meeting_name(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                          std::string_view name);
};

}  // namespace pelko::database::repositories
