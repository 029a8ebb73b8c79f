/*
 * Reads meetings and their transcript segments and renames meetings, with each statement filtered
 * by the caller's workspace. Rows become records through two mappers that look columns up by name.
 * Transcripts can be read whole with their meeting, by limit and offset, or onwards from a known
 * segment. Work that spans several statements and must agree runs in a transaction, which ends in
 * a commit, or in a rollback when the meeting is not there. A missing meeting is an empty or false
 * result, while a blank id, where it is checked, is an error raised before any database work.
 */
#include "database/repositories/meeting.hpp"

#include <algorithm>
#include <limits>

#include "database/repositories/blank.hpp"
#include "database/repositories/row_read.hpp"

namespace pelko::database::repositories {

namespace {

// Used both on the pool and inside a transaction; callers bind the meeting id first and the
// workspace second.
constexpr std::string_view kGetMeetingSql =
    "SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ? AND workspace_id = ?";

// Separates a caller's mistake from a meeting that does not exist: without it a blank id would
// just find no row.
sql::Status check_meeting_id(std::string_view meeting_id) {
  if (is_blank(meeting_id)) return sql::protocol("meeting_id cannot be empty");
  return {};
}

// Lookup by name lets this serve both the explicit column list above and the SELECT * in
// get_meetings.
sql::Result<Meeting> map_meeting(const sql::Row& row) {
  Meeting m;
  sql::Status ok;
  read_column(row, "id", m.id, ok);
  read_column(row, "title", m.title, ok);
  read_column(row, "created_at", m.created_at, ok);
  read_column(row, "updated_at", m.updated_at, ok);
  read_column(row, "folder_path", m.folder_path, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return m;
}

sql::Result<Transcript> map_transcript(const sql::Row& row) {
  Transcript t;
  // Shared by the ten reads below and tested once after the last, so a row is handed over complete
  // or not at all.
  sql::Status ok;
  read_column(row, "id", t.id, ok);
  read_column(row, "meeting_id", t.meeting_id, ok);
  read_column(row, "transcript", t.transcript, ok);
  read_column(row, "timestamp", t.timestamp, ok);
  read_column(row, "summary", t.summary, ok);
  read_column(row, "action_items", t.action_items, ok);
  read_column(row, "key_points", t.key_points, ok);
  read_column(row, "audio_start_time", t.audio_start_time, ok);
  read_column(row, "audio_end_time", t.audio_end_time, ok);
  read_column(row, "duration", t.duration, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return t;
}

}  // namespace

TranscriptSegment Transcript::to_segment() const {
  // The values are given by position, so their order must match the field order of
  // TranscriptSegment. The meeting id, summary, action items and key points are left behind.
  return TranscriptSegment{id, transcript, timestamp, audio_start_time, audio_end_time, duration};
}

Result<std::vector<Meeting>> MeetingsRepository::get_meetings(sql::Pool& pool, const AuthContext& ctx) {
  // The sort compares stored values, not decoded instants. It is chronological for text written by
  // format_datetime_utc; a time held in another form is placed by its stored value.
  return sql::lift(pool.query_all("SELECT * FROM meetings WHERE workspace_id = ? ORDER BY created_at DESC", map_meeting,
                                  ctx.tenant_id));
}

Result<std::optional<Meeting>> MeetingsRepository::get_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                               std::string_view meeting_id) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error().to_error());
  return sql::lift(pool.query_optional(kGetMeetingSql, map_meeting, meeting_id, ctx.tenant_id));
}

Result<std::optional<MeetingDetails>> MeetingsRepository::get_meeting_with_transcripts(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error().to_error());
  // The transaction makes both reads see the same state, so the segments belong to the meeting as
  // it was read.
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error().to_error());

  auto meeting = (*tx)->query_optional(kGetMeetingSql, map_meeting, meeting_id, ctx.tenant_id);
  if (!meeting) return std::unexpected(meeting.error().to_error());
  if (!*meeting) {
    // Nothing was written, but the transaction is still ended explicitly, and a failure to end it
    // is reported in place of the empty result.
    if (auto rolled_back = tx->rollback(); !rolled_back) return std::unexpected(rolled_back.error().to_error());
    return std::optional<MeetingDetails>();
  }

  auto segments = (*tx)->query_all("SELECT * FROM transcripts WHERE meeting_id = ? AND workspace_id = ?",
                                   map_transcript, meeting_id, ctx.tenant_id);
  if (!segments) return std::unexpected(segments.error().to_error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().to_error());

  // Using the meeting after the commit is fine, because the mapper has already copied the row into
  // a value of its own.
  const Meeting& m = **meeting;
  // Both times were decoded and are formatted anew, so the caller sees one text form whatever form
  // the row held.
  MeetingDetails details{m.id, m.title, format_datetime_utc(m.created_at), format_datetime_utc(m.updated_at), {}};
  details.transcripts.reserve(segments->size());
  for (const auto& t : *segments) details.transcripts.push_back(t.to_segment());
  return details;
}

// Limit and offset are bound as given, and SQLite takes a negative LIMIT as no limit. Because the
// position is a row count, a segment added or deleted before it shifts what the next page holds;
// get_meeting_transcripts_after does not have that dependence.
Result<TranscriptPage> MeetingsRepository::get_meeting_transcripts_page(sql::Pool& pool, const AuthContext& ctx,
                                                                        std::string_view meeting_id,
                                                                        std::int64_t limit,
                                                                        std::int64_t offset) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error().to_error());
  // A soft-deleted segment is gone for every reader: the search index and the
  // segments a draft may cite already leave it out, so a page (and the
  // summary built from the whole transcript) must too.
  auto count = pool.query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL", meeting_id,
      ctx.tenant_id);
  if (!count) return std::unexpected(count.error().to_error());

  // The rowid after the time makes the order total: without it, segments of
  // equal time (or none) come in whatever order the plan yields, which may
  // differ between two page reads and repeat or skip a segment.
  auto page = pool.query_all(
      "SELECT * FROM transcripts\n"
      "WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL\n"
      "ORDER BY audio_start_time ASC, rowid ASC\n"
      "LIMIT ? OFFSET ?",
      map_transcript, meeting_id, ctx.tenant_id, limit, offset);
  if (!page) return std::unexpected(page.error().to_error());
  // The count is the total of live segments in the meeting, not the size of this page. It uses the
  // same filter as the page query, so the total describes the rows that paging walks through.
  return TranscriptPage{std::move(*page), *count};
}

Result<TranscriptPageAfter> MeetingsRepository::get_meeting_transcripts_after(sql::Pool& pool,
                                                                              const AuthContext& ctx,
                                                                              std::string_view meeting_id,
                                                                              std::string_view after_id,
                                                                              std::int64_t limit) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error().to_error());
  // Zero and negative limits become 1. A negative one would otherwise lift the LIMIT in SQL and
  // turn into a huge size in the resize below.
  limit = std::max<std::int64_t>(limit, 1);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().to_error());
  // The place of a segment in the reading order: its start time, empty when it has none, and the
  // rowid that separates segments with equal starts.
  struct Key {
    std::optional<double> start;
    std::int64_t row = 0;
  };
  auto key = conn->get().query_optional(
      "SELECT audio_start_time, rowid FROM transcripts "
      "WHERE id = ? AND meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL",
      [](const sql::Row& r) -> sql::Result<Key> {
        // The start is read as an optional because NULL is a valid value here; it selects the
        // second of the two statements below.
        auto start = r.get<std::optional<double>>(0);
        auto row = r.get<std::int64_t>(1);
        if (!start) return std::unexpected(start.error());
        if (!row) return std::unexpected(row.error());
        return Key{*start, *row};
      },
      after_id, meeting_id, ctx.tenant_id);
  if (!key) return std::unexpected(key.error().to_error());
  // An unknown or deleted segment is an error, since an empty page would look like the end of the
  // transcript.
  if (!*key) return std::unexpected(sql::Error::protocol("the segment to continue after is not a live segment of this meeting").to_error());

  // Both statements walk the meeting's live-order index from the key on; one
  // row past the page tells whether more follow. Segments without a start
  // come first in that order, so after one of them the rest of those (by
  // rowid) and then every timed segment follow.
  const std::int64_t fetch = limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
  // After a segment at 12.5 with rowid 7, the first statement takes those at 12.5 with a rowid
  // above 7 and all later ones; the start is bound twice, then the rowid. A NULL start fails its
  // comparison, which is right because those segments sort first and have already been passed. The
  // second statement needs the IS NOT NULL branch, as timed segments follow whatever their rowid.
  sql::Result<std::vector<Transcript>> rows =
      (*key)->start
          ? conn->get().query_all(
                "SELECT * FROM transcripts\n"
                "WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL\n"
                "AND audio_start_time >= ? AND (audio_start_time > ? OR rowid > ?)\n"
                "ORDER BY audio_start_time ASC, rowid ASC\n"
                "LIMIT ?",
                map_transcript, meeting_id, ctx.tenant_id, *(*key)->start, *(*key)->start, (*key)->row, fetch)
          : conn->get().query_all(
                "SELECT * FROM transcripts\n"
                "WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL\n"
                "AND (audio_start_time IS NOT NULL OR rowid > ?)\n"
                "ORDER BY audio_start_time ASC, rowid ASC\n"
                "LIMIT ?",
                map_transcript, meeting_id, ctx.tenant_id, (*key)->row, fetch);
  if (!rows) return std::unexpected(rows.error().to_error());
  TranscriptPageAfter page;
  // With a limit of 50, up to 51 rows are fetched: 51 means more follow and the extra row is cut
  // off, while exactly 50 means this is the last page.
  page.has_more = static_cast<std::int64_t>(rows->size()) > limit;
  if (page.has_more) rows->resize(static_cast<std::size_t>(limit));
  page.transcripts = std::move(*rows);
  return page;
}

// Changes the meetings row alone; update_meeting_name also carries the name into
// transcript_chunks.
Result<bool> MeetingsRepository::update_title(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                              std::string_view title) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error().to_error());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error().to_error());
  auto updated = (*tx)->execute(
      "UPDATE meetings SET title = ?, updated_at = ?, updated_by = ?, rev = rev + 1 WHERE id = ? AND workspace_id = ?",
      title, format_datetime_utc(now_utc()), ctx.user_id, meeting_id, ctx.tenant_id);
  if (!updated) return std::unexpected(updated.error().to_error());
  // No row matched the id in this workspace, so there is nothing to commit and the caller is told
  // false.
  if (*updated == 0) {
    if (auto rolled_back = tx->rollback(); !rolled_back) return std::unexpected(rolled_back.error().to_error());
    return false;
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().to_error());
  return true;
}

Result<bool> MeetingsRepository::update_meeting_name(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id, std::string_view name) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error().to_error());
  // Read once so that the meeting and its chunks carry the same update time.
  const std::string now = format_datetime_utc(now_utc());

  auto renamed = (*tx)->execute(
      "UPDATE meetings SET title = ?, updated_at = ?, updated_by = ?, rev = rev + 1 WHERE id = ? AND workspace_id = ?",
      name, now, ctx.user_id, meeting_id, ctx.tenant_id);
  if (!renamed) return std::unexpected(renamed.error().to_error());
  // Leaving here keeps the chunks untouched when the meeting itself is not found.
  if (*renamed == 0) {
    if (auto rolled_back = tx->rollback(); !rolled_back) return std::unexpected(rolled_back.error().to_error());
    return false;
  }

  // The name is held in this table as well, and sharing the transaction means that both copies
  // change or neither does. The row count is not examined, because a meeting without chunks is a
  // normal case.
  auto carried = (*tx)->execute(
      "UPDATE transcript_chunks SET meeting_name = ?, updated_at = ?, updated_by = ?, rev = rev + 1 "
      "WHERE meeting_id = ? AND workspace_id = ?",
      name, now, ctx.user_id, meeting_id, ctx.tenant_id);
  if (!carried) return std::unexpected(carried.error().to_error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().to_error());
  return true;
}

}  // namespace pelko::database::repositories
