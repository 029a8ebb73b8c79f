/*
 * Each command starts with one repository read, logs and reports a failure, and otherwise builds
 * its JSON reply from what came back. Reads of a single meeting have two layers, a Result for
 * whether the read worked and an optional inside it for whether the meeting was found, so the code
 * tests them in that order before unwrapping both. The transcript command takes one of two paths,
 * by segment id or by offset. Only the offset path may read a second time, to tell an empty page
 * from an unknown meeting.
 */
#include "api/meeting_commands.hpp"
#include "api/logger.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "database/repositories/datetime.hpp"
#include "database/repositories/meeting.hpp"

namespace pelko::api {
namespace {

using database::repositories::MeetingsRepository;
using nlohmann::ordered_json;

// Keeps the order of the range it is given. Starting from ordered_json::array() matters for an
// empty range: a default-constructed value would stay null, and the reply would hold null instead
// of [].
ordered_json segments_json(const auto& segments) {
  ordered_json out = ordered_json::array();
  for (const auto& s : segments) out.push_back(database::repositories::to_json(s));
  return out;
}

// The test is written as a > max - b because a + b itself could overflow, which is undefined for
// signed integers. With a = max - 1 and b = 5, max - 5 is below a, so the result is max. Only the
// upper end is guarded: the caller passes an offset and a length that are both at least 0.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

Result<nlohmann::ordered_json> api_get_meetings(sql::Pool& pool, const AuthContext& ctx, bool auth_token_present) {
  const auto& log = api_logger();
  // The flag serves this log line alone; the read is scoped by ctx.
  log.info("api_get_meetings called with auth_token(native) : {}", auth_token_present);
  auto meetings = MeetingsRepository::get_meetings(pool, ctx);
  if (!meetings) {
    log.error("Error getting meetings: {}", meetings.error().message());
    return fail(meetings.error().message());
  }
  log.info("Successfully got {} meetings", meetings->size());
  ordered_json out = ordered_json::array();
  // Only id and title are copied from a row; an empty result leaves the array above as [].
  for (const auto& m : *meetings) out.push_back(ordered_json{{"id", m.id}, {"title", m.title}});
  return out;
}

Result<nlohmann::ordered_json> api_get_meeting(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                               bool auth_token_present) {
  const auto& log = api_logger();
  log.info("api_get_meeting called (native), auth_token_present: {}", auth_token_present);
  auto details = MeetingsRepository::get_meeting_with_transcripts(pool, ctx, meeting_id);
  if (!details) {
    log.error("Error retrieving workspace-scoped meeting: {}", details.error().message());
    return fail("Failed to retrieve meeting: " + details.error().message());
  }
  // The read itself worked here, so the failure carries NotFound, which lets a caller tell an
  // absent meeting from the database failure reported above.
  if (!*details) {
    log.warn("Workspace-scoped meeting was not found");
    return fail("Meeting not found", ErrorKind::NotFound);
  }
  log.info("Successfully retrieved a workspace-scoped meeting");
  // The first star opens the Result, the second the optional, and both were checked above. d
  // refers into details, so details has to live until the reply is built.
  const auto& d = **details;
  return ordered_json{{"id", d.id},
                      {"title", d.title},
                      {"created_at", d.created_at},
                      {"updated_at", d.updated_at},
                      {"transcripts", segments_json(d.transcripts)}};
}

Result<nlohmann::ordered_json> api_get_meeting_metadata(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id) {
  const auto& log = api_logger();
  log.info("api_get_meeting_metadata called");
  auto meeting = MeetingsRepository::get_meeting(pool, ctx, meeting_id);
  if (!meeting) {
    log.error("Error retrieving workspace-scoped meeting metadata: {}", meeting.error().message());
    return fail("Failed to retrieve meeting metadata: " + meeting.error().message());
  }
  if (!*meeting) {
    log.warn("Workspace-scoped meeting metadata was not found");
    return fail("Meeting not found", ErrorKind::NotFound);
  }
  log.info("Successfully retrieved workspace-scoped meeting metadata");
  const auto& m = **meeting;
  // The dates of this row are formatted here, while api_get_meeting passes on the ones its read
  // delivers.
  ordered_json out{{"id", m.id},
                   {"title", m.title},
                   {"created_at", database::repositories::format_datetime_utc(m.created_at)},
                   {"updated_at", database::repositories::format_datetime_utc(m.updated_at)}};
  // Added after the fixed keys, so it comes last: ordered_json keeps the order of insertion.
  if (m.folder_path) out["folder_path"] = *m.folder_path;
  return out;
}

Result<nlohmann::ordered_json> api_get_meeting_transcripts(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view meeting_id, std::int64_t limit,
                                                           std::int64_t offset,
                                                           const std::optional<std::string>& after) {
  const auto& log = api_logger();
  log.info("api_get_meeting_transcripts called (limit={}, offset={}, after={})", limit, offset, after.has_value());
  // A page of nothing would report more to come for ever, and a negative
  // offset would count segments the page never skipped.
  const std::int64_t page_limit = std::max<std::int64_t>(limit, 1);
  if (after) {
    auto page = MeetingsRepository::get_meeting_transcripts_after(pool, ctx, meeting_id, *after, page_limit);
    if (!page) {
      log.error("Error retrieving workspace-scoped transcripts: {}", page.error().message());
      return fail("Failed to retrieve transcripts: " + page.error().message());
    }
    log.info("Successfully retrieved {} transcript segments after a segment", page->transcripts.size());
    ordered_json segments = ordered_json::array();
    for (const auto& t : page->transcripts) segments.push_back(database::repositories::to_json(t.to_segment()));
    // This path has no total to compare with, so has_more is taken from the repository's page as
    // it stands.
    return ordered_json{{"transcripts", std::move(segments)}, {"has_more", page->has_more}};
  }
  const std::int64_t page_offset = std::max<std::int64_t>(offset, 0);
  auto page = MeetingsRepository::get_meeting_transcripts_page(pool, ctx, meeting_id, page_limit, page_offset);
  if (!page) {
    log.error("Error retrieving workspace-scoped transcripts: {}", page.error().message());
    return fail("Failed to retrieve transcripts: " + page.error().message());
  }
  // An empty page is also what a meeting that is not there would give: that
  // one is refused, so that a caller never takes it for a meeting without
  // transcripts. (Continuing after a segment of an unknown meeting is refused
  // by the read itself.)
  if (page->transcripts.empty()) {
    // This extra read is made for empty pages only. A page past the end of an existing meeting
    // passes it and is answered normally: with offset 50 and a total of 10, 50 + 0 is not below
    // 10, so has_more is false.
    auto meeting = MeetingsRepository::get_meeting(pool, ctx, meeting_id);
    if (!meeting) return fail("Failed to retrieve transcripts: " + meeting.error().message());
    if (!*meeting) return fail("Meeting not found", ErrorKind::NotFound);
  }
  const auto length = static_cast<std::int64_t>(page->transcripts.size());
  log.info("Successfully retrieved {} transcript segments (total={})", length, page->total_count);
  ordered_json segments = ordered_json::array();
  for (const auto& t : page->transcripts) segments.push_back(database::repositories::to_json(t.to_segment()));
  // With offset 40 and 20 segments, a total of 60 gives has_more false and a total of 61 gives
  // true. For an offset near the 64-bit limit the sum stops at the maximum; a wrapped, negative
  // sum would look like more to come.
  return ordered_json{{"transcripts", std::move(segments)},
                      {"total_count", page->total_count},
                      {"has_more", saturating_add(page_offset, length) < page->total_count}};
}

}  // namespace pelko::api
