/*
 * Fixes the rules that the repositories share: how timestamps are read and written, which status
 * tokens are accepted, how errors read, what generated ids look like, and when a write or a soft
 * deletion is refused. The first tests are plain calls without a database; those on
 * ConventionsTest use the fixture's pool, so that values and failures come from SQLite itself. The
 * write gate test is one sequence: its steps build on the revision left by the step before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"
#include "records/error.hpp"
#include "records/status.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using namespace std::chrono;

TEST(DateTimeUtc, StoredFormsReadAsTheSameInstant) {
  const DateTimeUtc ten = sys_days{year{2025} / 9 / 16} + hours{10};
  struct Case {
    const char* text;
    std::optional<DateTimeUtc> expected;
  };
  // An offset is subtracted to reach UTC: 12:30 at +02:30 is 10:00, and 09:00 at +23:00 is 10:00
  // on the day before. Text without an offset is read as UTC. Fraction digits after the ninth are
  // dropped, not rounded. The lower-case t is accepted with seconds but not in the short form, and
  // an offset needs its colon.
  const Case cases[] = {
      {"2025-09-16T10:00:00+00:00", ten},
      {"2025-09-16T10:00:00.000Z", ten},
      {"2025-09-16t10:00:00z", ten},
      {"2025-09-16T12:30:00+02:30", ten},
      {"2025-09-16T05:00:00-05:00", ten},
      {"2025-09-16 10:00:00", ten},
      {"2025-09-16 10:00", ten},
      {"2025-09-16 10:00Z", ten},
      {"2025-09-16 11:00+01:00", ten},
      {"2025-09-16 10:00:00.000000000Z", ten},
      {"2025-09-16 09:00:00+23:00", ten - hours{24}},
      {"2025-09-16T10:00", ten},
      {"2025-09-16T10:00Z", ten},
      {"2025-09-16T10:00-01:00", ten + hours{1}},
      {"2025-09-16T10:00:00", ten},
      {"2025-09-16T10:00:00.123456789123", ten + nanoseconds{123456789}},
      {"2025-09-16T10:00:00.5", ten + milliseconds{500}},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
      // Not instants.
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-09-16", std::nullopt},
      {"2025-09-16T10", std::nullopt},
      {"2025-09-16T10:00:00.", std::nullopt},
      {"2025-09-16T10:00:00 ", std::nullopt},
      {" 2025-09-16T10:00:00", std::nullopt},
      {"2025-02-30T10:00:00Z", std::nullopt},
      {"2025-09-16T24:00:00Z", std::nullopt},
      {"2025-09-16T10:60:00Z", std::nullopt},
      {"2025-09-16T10:00:00+0100", std::nullopt},
      {"2025-09-16t10:00", std::nullopt},
      {"3000-01-01T00:00:00Z", std::nullopt},  // beyond what nanoseconds since 1970 can hold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_datetime_text(c.text), c.expected) << "'" << c.text << "'";
  }
  EXPECT_EQ(datetime_from_unix_seconds(1758016800), ten);
  EXPECT_EQ(datetime_from_unix_seconds(0), DateTimeUtc{});
  // The seconds fit in 64 bits, but the same instant in nanoseconds does not. The function reports
  // this by an empty result instead of overflowing.
  EXPECT_FALSE(datetime_from_unix_seconds(std::numeric_limits<std::int64_t>::max()));
  // Julian days begin at noon, so a midnight always ends in .5. The value 2440587.5 below is the
  // midnight that starts 1970.
  EXPECT_EQ(datetime_from_julian_day(2460934.5), sys_days{year{2025} / 9 / 16});
  EXPECT_EQ(datetime_from_julian_day(2440587.5), DateTimeUtc{});
  EXPECT_FALSE(datetime_from_julian_day(1e300));
}

TEST(DateTimeUtc, WrittenTextReadsBackToTheNanosecond) {
  const auto base = sys_days{year{2026} / 7 / 2} + hours{10} + minutes{15} + seconds{30};
  // The samples need zero, three, six, nine and seven fraction digits, so a writer that shortens
  // the fraction must still lose nothing. The list type is spelled out because the sums have
  // different precisions and a bare list could not settle on one type.
  for (DateTimeUtc t : std::initializer_list<DateTimeUtc>{base, base + milliseconds{120}, base + microseconds{123456}, base + nanoseconds{1},
                 base + nanoseconds{123456700}, DateTimeUtc(sys_days{year{1970} / 1 / 1})}) {
    const auto text = format_datetime_utc(t);
    // One fixed spelling of the offset is what lets stored timestamps be compared as text. In
    // ASCII the plus sign sorts before the full stop, which puts a whole second ahead of the same
    // second with a fraction.
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
    EXPECT_EQ(parse_datetime_text(text), t) << text;
  }
  // Written values sort as text in time order (a whole second before the same
  // second with a fraction).
  EXPECT_LT(format_datetime_utc(base), format_datetime_utc(base + milliseconds{1}));
  // The fraction must not outweigh the seconds: 30.999 has to sort before 31.
  EXPECT_LT(format_datetime_utc(base + milliseconds{999}), format_datetime_utc(base + seconds{1}));
}

TEST(ReviewStatus, OnlyTheExactTokensParse) {
  for (records::BlockStatus s : {records::BlockStatus::Draft, records::BlockStatus::Approved, records::BlockStatus::Edited, records::BlockStatus::Rejected}) {
    // Goes from status to token and back, so a token that is written but not accepted on reading
    // would show up here.
    auto back = records::BlockStatus::from_token(s.token());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(records::BlockStatus(records::BlockStatus::Edited).token(), "edited");
  EXPECT_EQ(records::SummaryStatus::from_token("approved").value(), records::SummaryStatus::Approved);
  // Case and surrounding spaces count: nothing is trimmed or folded before the comparison. The
  // error repeats the token as it was found, so a stray space can be seen in the message.
  for (const std::string bad : {"Draft", " draft", "draft ", "", "DRAFT", "pending"}) {
    auto block = records::BlockStatus::from_token(bad);
    ASSERT_FALSE(block) << bad;
    EXPECT_EQ(block.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(block.error().message(), "unknown status token in database: " + bad);
    EXPECT_FALSE(records::SummaryStatus::from_token(bad)) << bad;
  }
  // The two types accept different sets: edited is a status of a block, not of a summary.
  EXPECT_FALSE(records::SummaryStatus::from_token("edited"));
}

TEST(RepositoryErrorText, EachErrorReadsAsTheInterfaceShowsIt) {
  struct Case {
    Error error;
    std::string text;
    ErrorKind kind;
  };
  // Wrapped causes get a fixed prefix in front of their own text. The kind separates a failing
  // database from stored or given data that does not hold up, and from a meeting that cannot be
  // found.
  const Case cases[] = {
      {records::database_error(sql::Error::pool_timed_out()),
       "database error: pool timed out while waiting for an open connection", ErrorKind::Database},
      {records::unresolved_sources(2),
       "2 source_chunk_id reference(s) do not resolve to transcript segments of this meeting in this workspace",
       ErrorKind::InvalidData},
      {records::meeting_not_found(), "meeting not found in this workspace", ErrorKind::NotFound},
      {records::payload_error("expected value at line 1 column 1"),
       "summary sections payload failed to (de)serialize: expected value at line 1 column 1", ErrorKind::InvalidData},
      {records::unknown_status("Draft"), "unknown status token in database: Draft", ErrorKind::InvalidData},
      {records::unknown_correction_token("approve"), "unknown correction token in database: approve",
       ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    // These errors have no further causes to add, so the long form equals the short message.
    EXPECT_EQ(c.error.long_form(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

// Adds nothing to the fixture; it gives the database tests in this file a suite name of their own.
class ConventionsTest : public RepositoryTest {};

// Values as SQLite hands them over: text, integer (seconds since the epoch)
// and real (a Julian day); anything else is the toolkit's decode error.
TEST_F(ConventionsTest, ColumnsOfEveryStorageClassDecodeOrFailWithTheDecodeError) {
  const DateTimeUtc ten = sys_days{year{2025} / 9 / 16} + hours{10};
  struct Case {
    const char* value;
    std::optional<DateTimeUtc> expected;
    const char* error;
  };
  // The storage class picks the reading: the integer 1758016800 is taken as seconds and the real
  // 2460934.5 as a Julian day. The blob is read as text first and then fails as a date, which is
  // why its message ends in the letter A.
  const Case cases[] = {
      {"'2025-09-16 10:00:00'", ten, nullptr},
      {"'2025-09-16T10:00:00.000Z'", ten, nullptr},
      {"1758016800", ten, nullptr},
      {"2460934.5", DateTimeUtc(sys_days{year{2025} / 9 / 16}), nullptr},
      {"'16/09/2025'", std::nullopt,
       "error occurred while decoding column \"t\": invalid datetime: 16/09/2025"},
      {"x'41'", std::nullopt, "error occurred while decoding column \"t\": invalid datetime: A"},
      {"NULL", std::nullopt,
       "error occurred while decoding column \"t\": unexpected null; try decoding as an `Option`"},
  };
  for (const auto& c : cases) {
    // The alias matters: the reader looks the column up by this name, and the expected messages
    // quote it.
    auto read = pool().query_one("SELECT " + std::string(c.value) + " AS t",
                                 [](const sql::Row& r) { return read_datetime(r, "t"); });
    if (c.error) {
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error().text(), c.error);
    } else {
      ASSERT_TRUE(read) << c.value << ": " << read.error().text();
      EXPECT_EQ(*read, *c.expected) << c.value;
    }
  }
  // The optional reader accepts the null that the plain one reports as an error in the last case
  // above.
  auto absent = pool().query_one("SELECT NULL AS t", [](const sql::Row& r) { return read_optional_datetime(r, "t"); });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A constraint failure born in SQLite keeps its codes through the repository
// error and the application's error.
TEST_F(ConventionsTest, ADatabaseErrorKeepsSQLitesCodes) {
  // The saved meeting's id is used again for the INSERT below, so the primary key is the
  // constraint that fails.
  const auto id = TranscriptsRepository::save_transcript(pool(), a_, "m", {}, std::nullopt).value();
  auto dup = pool().execute(
      "INSERT INTO meetings (id, workspace_id, title, created_at, updated_at) VALUES (?, 'local', 't', 'x', 'x')", id);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), sql::codes::constraint);
  // The extended code tells which kind of constraint failed, while the primary code says only that
  // one did. SQLite's message speaks of UNIQUE even for a primary key, so the text alone would not
  // separate the two.
  EXPECT_EQ(dup.error().extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  const Error error = records::database_error(dup.error());
  EXPECT_EQ(error.message(), "database error: error returned from database: UNIQUE constraint failed: meetings.id");
  EXPECT_EQ(error.long_form(), error.message());
  EXPECT_EQ(error.kind(), ErrorKind::Database);
  ASSERT_TRUE(error.sqlite_codes());
  // Both codes must survive two conversions, from the SQL error to the repository error, so that
  // callers can test them without parsing the message.
  EXPECT_EQ(*error.sqlite_codes(), (SqliteCodes{sql::codes::constraint, SQLITE_CONSTRAINT_PRIMARYKEY}));
}

TEST_F(ConventionsTest, GeneratedIdsHaveTheirFormsAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto m = new_meeting_id();
    const auto t = new_transcript_id();
    const auto r = new_row_id();
    // A UUID has 36 characters: with the 8 of "meeting-" that makes 44, and with the 11 of
    // "transcript-" 47. A row id is the bare UUID.
    EXPECT_EQ(m.size(), 44u);
    EXPECT_EQ(t.size(), 47u);
    EXPECT_EQ(r.size(), 36u);
    EXPECT_TRUE(m.starts_with("meeting-"));
    EXPECT_TRUE(t.starts_with("transcript-"));
    // Index 14 is the first character of the third group, after 8 digits, a dash, 4 digits and
    // another dash. The version stands there.
    EXPECT_EQ(r[14], '4');  // version 4
    // One set serves all three forms. An insert reports false when the value is already present,
    // so any repeat within the 200 rounds fails.
    EXPECT_TRUE(seen.insert(m).second && seen.insert(t).second && seen.insert(r).second);
  }
}

// A save's segment ids sort in the order the segments were saved, and a later
// save's after an earlier one's: each new key goes to the end of the
// transcripts' primary key and of the search documents' maps, so a save costs
// the same in a database of any size.
TEST_F(ConventionsTest, SegmentIdsSortInTheOrderTheSegmentsWereSaved) {
  // Three hundred segments per save means many ids made in quick succession, where a timestamp
  // alone could tie and leave their order to chance.
  const auto first = TranscriptsRepository::save_transcript(pool(), a_, "first", segments(300), std::nullopt).value();
  const auto second = TranscriptsRepository::save_transcript(pool(), a_, "second", segments(300), std::nullopt).value();
  // Ordering by rowid gives the order of insertion without looking at the ids, so the sort check
  // below compares two independent orders.
  auto by_row = pool().query_all("SELECT id FROM transcripts WHERE meeting_id IN (?, ?) ORDER BY rowid",
                                 [](const sql::Row& r) { return r.get<std::string>(0); }, first, second);
  ASSERT_TRUE(by_row) << by_row.error().text();
  ASSERT_EQ(by_row->size(), 600u);
  EXPECT_TRUE(std::is_sorted(by_row->begin(), by_row->end()));
  for (const auto& id : *by_row) {
    EXPECT_EQ(id.size(), 47u);
    EXPECT_EQ(id[11 + 14], '7') << id;  // a version-7 UUID after "transcript-"
  }
}

TEST_F(ConventionsTest, ActiveMeetingAndEvidenceChecksFollowWorkspaceAndSoftDeletion) {
  auto segs = segments(3);
  const auto id = TranscriptsRepository::save_transcript(pool(), a_, "m", segs, std::nullopt).value();
  std::vector<std::string> seg_ids;
  // The save does not hand back the segment ids, so they are looked up by the text that the
  // fixture gives each segment.
  for (int i = 0; i < 3; ++i) {
    seg_ids.push_back(text(fmt::format("SELECT id FROM transcripts WHERE transcript = 'segment {}'", i)).value());
  }
  exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + seg_ids[2] + "'");

  auto conn = pool().acquire().value();
  EXPECT_TRUE(meeting_is_active(*conn, a_, id).value());
  EXPECT_FALSE(meeting_is_active(*conn, b_, id).value());
  EXPECT_FALSE(meeting_is_active(*conn, a_, "meeting-unknown").value());
  EXPECT_TRUE(source_chunk_resolves(*conn, a_, id, seg_ids[0]).value());
  EXPECT_FALSE(source_chunk_resolves(*conn, b_, id, seg_ids[0]).value());
  EXPECT_FALSE(source_chunk_resolves(*conn, a_, id, seg_ids[2]).value());  // soft-deleted segment
  // The segment is live and the workspace is right, but a citation must also belong to the meeting
  // that is named.
  EXPECT_FALSE(source_chunk_resolves(*conn, a_, "meeting-other", seg_ids[0]).value());
  const std::vector<std::string> cited{seg_ids[0], seg_ids[1], seg_ids[2], "transcript-nope", seg_ids[0]};
  // The soft-deleted segment and the unknown id make 2. The first segment is cited twice and
  // resolves both times.
  EXPECT_EQ(count_unresolved_sources(*conn, a_, id, cited).value(), 2u);
  // Nothing resolves for the other workspace, and the answer is 5 although only four different ids
  // are cited: this function counts references, repeats included.
  EXPECT_EQ(count_unresolved_sources(*conn, b_, id, cited).value(), 5u);

  // The segment rows are not touched. The last check shows that a citation depends on its meeting
  // being live as well.
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + id + "'");
  EXPECT_FALSE(meeting_is_active(*conn, a_, id).value());
  EXPECT_FALSE(source_chunk_resolves(*conn, a_, id, seg_ids[0]).value());  // its meeting is gone
}

// Two writers read the same revision; the second one's gated write finds the
// row changed, is refused and leaves the first writer's value.
TEST_F(ConventionsTest, TheWriteGateRefusesAStaleRevision) {
  const auto id = TranscriptsRepository::save_transcript(pool(), a_, "m", segments(1), std::nullopt).value();
  const auto seg = text("SELECT id FROM transcripts").value();
  // Status and revision are left to the table's defaults, which the gate below then finds as draft
  // and 1.
  exec(fmt::format("INSERT INTO action_items (id, meeting_id, workspace_id, text, source_chunk_id, created_at, "
                   "updated_at) VALUES ('item-1', '{}', 'local', 'call Ana', '{}', 'x', 'x')",
                   id, seg));
  // The condition carries the revision that was read and the SET part raises it, so a successful
  // write makes every other copy of the old revision stale. Check and write are one statement,
  // which leaves no gap between them. The parameters are bound from left to right: the new values
  // first, then the conditions.
  const std::string gate =
      "UPDATE action_items SET text = ?, rev = rev + 1, updated_at = ?, updated_by = ? "
      "WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL AND rev = ? AND status = ?";
  // Read once and used for both writes below, which is what makes the second writer's copy stale.
  const auto read_rev = count("SELECT rev FROM action_items WHERE id = 'item-1'");
  auto conn = pool().acquire().value();

  EXPECT_EQ(gated_update(*conn, gate, "first", "now", a_.user_id, "item-1", a_.tenant_id, read_rev, "draft").value(),
            GateOutcome::Applied);
  // The row is now at revision 2, so a condition asking for 1 matches no row. Being refused is an
  // outcome of its own, not a database error.
  EXPECT_EQ(
      gated_update(*conn, gate, "second", "now", a_.user_id, "item-1", a_.tenant_id, read_rev, "draft").value(),
      GateOutcome::Refused);
  EXPECT_EQ(text("SELECT text FROM action_items WHERE id = 'item-1'"), "first");
  // One applied write, one step. The next call passes this current revision, so that only its
  // workspace can be the cause of the refusal.
  EXPECT_EQ(count("SELECT rev FROM action_items WHERE id = 'item-1'"), 2);
  // Another workspace's caller never passes the gate.
  EXPECT_EQ(gated_update(*conn, gate, "theirs", "now", b_.user_id, "item-1", b_.tenant_id, 2, "draft").value(),
            GateOutcome::Refused);

  // Capturing starts only here, so the single record expected below is the one from log_refusal.
  log::Capture capture;
  log_refusal(repository_logger("action_item"), log::Level::Info, "action item edit refused at atomic write gate",
              "concurrent_change_or_unresolvable_source", log::Field("item_id", "item-1"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // The target is a fixed prefix followed by the name given to repository_logger. In the formatted
  // line the caller's fields come before the reason code.
  EXPECT_EQ(records[0].target, "app_lib::database::repositories::action_item");
  EXPECT_EQ(records[0].format(),
            "INFO app_lib::database::repositories::action_item: action item edit refused at atomic write gate "
            "item_id=item-1 reason_code=concurrent_change_or_unresolvable_source");

  // Soft deletion: once, in the caller's workspace only.
  EXPECT_FALSE(soft_delete(*conn, b_, SoftDeletable::ActionItems, "item-1").value());
  // The order of the three calls matters: the other workspace tries while the item is still live,
  // so its refusal is not due to an earlier deletion. The repeat by the owner is then refused
  // because the item is already gone.
  EXPECT_TRUE(soft_delete(*conn, a_, SoftDeletable::ActionItems, "item-1").value());
  EXPECT_FALSE(soft_delete(*conn, a_, SoftDeletable::ActionItems, "item-1").value());
  // The helper returns the selected number, here the revision. The deletion raised it from 2 to 3
  // and the refused attempts did not. The row must also match the condition, so the deletion and
  // the update carry the same time.
  EXPECT_EQ(count("SELECT rev FROM action_items WHERE id = 'item-1' AND deleted_at = updated_at "
                  "AND updated_by = 'local-user'"),
            3);
}

}  // namespace
}  // namespace pelko::database::repositories
