/*
 * Checks how meetings and their transcript segments are listed, read, paged and renamed, and that
 * one workspace cannot reach another's rows. Each test saves meetings through the transcripts
 * repository, adjusts rows with raw SQL where a given time or deletion mark is needed, and then
 * calls the meetings repository. Paging is tested in two forms, by offset and by continuing after
 * a known segment, and both must produce the same order. That order is start time, then order of
 * saving, and one test ties it to a particular index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "database/repositories/repository_fixture.hpp"

namespace pelko::database::repositories {
namespace {

using MeetingsRepositoryTest = RepositoryTest;

// A failed save is reported here and yields an empty id. Reads and renames refuse an empty id, so
// the test then fails there too instead of working on a wrong row.
std::string save(sql::Pool& pool, const AuthContext& ctx, const std::string& title,
                 const std::vector<TranscriptSegment>& segs = {}) {
  auto id = TranscriptsRepository::save_transcript(pool, ctx, title, segs, std::nullopt);
  EXPECT_TRUE(id) << id.error().message();
  return id.value_or("");
}

TEST_F(MeetingsRepositoryTest, ListIsNewestFirstAndEmptyForAWorkspaceWithoutMeetings) {
  EXPECT_TRUE(MeetingsRepository::get_meetings(pool(), a_).value().empty());
  const auto first = save(pool(), a_, "first");
  const auto second = save(pool(), a_, "second");
  // Two saves in a row could get the same creation time, so the times are set a month apart to
  // make the order certain.
  exec("UPDATE meetings SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + first + "'");
  exec("UPDATE meetings SET created_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + second + "'");

  auto list = MeetingsRepository::get_meetings(pool(), a_).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second);
  EXPECT_EQ(list[1].id, first);
  EXPECT_TRUE(MeetingsRepository::get_meetings(pool(), b_).value().empty());
}

TEST_F(MeetingsRepositoryTest, ABlankMeetingIdIsRefusedByEveryRead) {
  // The last case consists of U+3000 and U+00A0, so the blank check must cover Unicode spaces too.
  for (const std::string blank : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    const std::string expected = "encountered unexpected or invalid data: meeting_id cannot be empty";
    auto one = MeetingsRepository::get_meeting(pool(), a_, blank);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), expected);
    auto details = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, blank);
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().message(), expected);
    auto page = MeetingsRepository::get_meeting_transcripts_page(pool(), a_, blank, 10, 0);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), expected);
  }
  // The id is bound untrimmed: blanks around a real id find nothing.
  const auto id = save(pool(), a_, "m");
  EXPECT_FALSE(MeetingsRepository::get_meeting(pool(), a_, " " + id).value());
}

TEST_F(MeetingsRepositoryTest, MeetingWithTranscriptsReadsEverySegmentOrNothing) {
  const auto empty = save(pool(), a_, "empty");
  auto details = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, empty).value();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->title, "empty");
  EXPECT_TRUE(details->transcripts.empty());
  // An unknown meeting is a successful read holding nothing; only a blank id or unreadable data
  // counts as an error.
  EXPECT_FALSE(MeetingsRepository::get_meeting_with_transcripts(pool(), a_, "meeting-unknown").value());

  // Old rows may hold SQLite's own time form; it reads as the same instant
  // and is handed on in the written form.
  exec("UPDATE meetings SET created_at = '2025-09-16 10:00:00', updated_at = '2025-09-16T12:00:00+02:00' "
       "WHERE id = '" + empty + "'");
  details = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, empty).value();
  EXPECT_EQ(details->created_at, "2025-09-16T10:00:00+00:00");
  EXPECT_EQ(details->updated_at, "2025-09-16T10:00:00+00:00");

  // No transaction is left open after either outcome: a write goes through.
  EXPECT_TRUE(MeetingsRepository::update_meeting_name(pool(), a_, empty, "still writable").value());
}

TEST_F(MeetingsRepositoryTest, RenameRaisesRevOnceAndTouchesOnlyTheWorkspacesRow) {
  const auto id = save(pool(), a_, "before");
  // An old time and a foreign user are planted so that the rename has something visible to
  // replace.
  exec("UPDATE meetings SET updated_at = '2020-01-01T00:00:00+00:00', updated_by = 'someone' WHERE id = '" + id + "'");
  // The revision is read rather than assumed, so the test checks the step of one and does not
  // depend on the starting value.
  const auto rev = count("SELECT rev FROM meetings WHERE id = '" + id + "'");

  EXPECT_TRUE(MeetingsRepository::update_title(pool(), a_, id, "").value());  // an empty title is a title
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = '" + id + "'"), "");
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = '" + id + "'"), rev + 1);
  EXPECT_EQ(text("SELECT updated_by FROM meetings WHERE id = '" + id + "'"), a_.user_id);
  EXPECT_NE(text("SELECT updated_at FROM meetings WHERE id = '" + id + "'"), "2020-01-01T00:00:00+00:00");

  // Another workspace, an unknown id: nothing matched, nothing written.
  EXPECT_FALSE(MeetingsRepository::update_title(pool(), b_, id, "stolen").value());
  EXPECT_FALSE(MeetingsRepository::update_title(pool(), a_, "meeting-unknown", "x").value());
  // The title is still the empty one and the revision has not moved again, so the two unmatched
  // renames had no side effect.
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = '" + id + "'"), "");
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = '" + id + "'"), rev + 1);

  // A soft-deleted meeting is renamed all the same.
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + id + "'");
  EXPECT_TRUE(MeetingsRepository::update_title(pool(), a_, id, "after").value());

  for (const std::string blank : {"", "  ", "\u3000"}) {
    auto refused = MeetingsRepository::update_title(pool(), a_, blank, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "encountered unexpected or invalid data: meeting_id cannot be empty");
  }
}

TEST_F(MeetingsRepositoryTest, AnUnreadableTimestampFailsTheWholeRead) {
  // One readable and one unreadable meeting share the workspace: the list must fail as a whole
  // instead of leaving out the bad row, while reading the good one by its id still works.
  const auto good = save(pool(), a_, "good");
  const auto bad = save(pool(), a_, "bad");
  exec("UPDATE meetings SET created_at = 'yesterday' WHERE id = '" + bad + "'");
  const std::string expected = "error occurred while decoding column \"created_at\": invalid datetime: yesterday";

  auto list = MeetingsRepository::get_meetings(pool(), a_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), expected);
  EXPECT_EQ(list.error().kind(), ErrorKind::InvalidData);
  auto one = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, bad);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), expected);
  EXPECT_TRUE(MeetingsRepository::get_meeting(pool(), a_, good).value());
}

TEST_F(MeetingsRepositoryTest, SegmentsWithoutTimesHaveNoTimeKeys) {
  TranscriptSegment bare{"x", "hello", "00:01", std::nullopt, std::nullopt, std::nullopt};
  const auto id = save(pool(), a_, "m", {bare});
  auto details = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, id).value();
  ASSERT_TRUE(details);
  ASSERT_EQ(details->transcripts.size(), 1u);
  const auto json = to_json(details->transcripts[0]);
  // The expected id is the stored one and not the "x" passed in, since saving gives the segment
  // its own id. The doubled braces are how fmt writes a literal brace.
  EXPECT_EQ(json.dump(), fmt::format(R"({{"id":"{}","text":"hello","timestamp":"00:01"}})",
                                     details->transcripts[0].id));
  TranscriptSegment timed{"y", "t", "0", 1.5, 2.0, 0.5};
  EXPECT_EQ(to_json(timed).dump(),
            R"({"id":"y","text":"t","timestamp":"0","audio_start_time":1.5,"audio_end_time":2.0,"duration":0.5})");
}

// 120 segments whose start times repeat and are sometimes missing: pages
// follow the start time, segments without one first, ties in the order they
// were saved, so walking the pages meets every segment exactly once.
TEST_F(MeetingsRepositoryTest, PagesAreOrderedByStartTimeWithoutRepeatsOrGaps) {
  std::vector<TranscriptSegment> segs;
  for (int i = 0; i < 120; ++i) {
    std::optional<double> start;
    // Indexes ending in 3 get no start time, which makes 12 untimed segments. The others repeat 13
    // values: segments 1 and 14 both start at 7, since 7 and 98 leave the same remainder.
    if (i % 10 != 3) start = static_cast<double>((i * 7) % 13);
    segs.push_back({"s", fmt::format("seg-{:03}", i), "t", start, std::nullopt, std::nullopt});
  }
  const auto id = save(pool(), a_, "long", segs);
  std::vector<std::string> expected;
  {
    auto sorted = segs;
    // This rebuilds the expected order without the database. Untimed segments count as -1e300 and
    // so come first, as SQLite sorts nulls in ascending order, and the stable sort keeps ties in
    // the order of saving.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
      return x.audio_start_time.value_or(-1e300) < y.audio_start_time.value_or(-1e300);
    });
    for (const auto& s : sorted) expected.push_back(s.text);
  }
  auto texts = [](const TranscriptPage& page) {
    std::vector<std::string> out;
    for (const auto& t : page.transcripts) out.push_back(t.transcript);
    return out;
  };
  auto slice = [&](std::size_t from, std::size_t n) {
    // The start is clamped before any iterator is formed: an offset of 200 becomes 120, the end of
    // the list, and gives an empty slice instead of pointing past it.
    from = std::min(from, expected.size());
    return std::vector<std::string>(expected.begin() + from, expected.begin() + std::min(expected.size(), from + n));
  };

  // The first pair is what the call receives; the second is where the expected page starts and how
  // many rows it holds, once odd limits and offsets are accounted for.
  struct Case {
    std::int64_t limit, offset;
    std::size_t from, rows;
  };
  const Case cases[] = {
      {50, 0, 0, 50},
      {50, 70, 70, 50},
      {50, 100, 100, 20},
      {50, 200, 120, 0},
      {0, 10, 10, 0},
      {-1, 0, 0, 120},   // a negative limit means no bound
      {-1, 30, 30, 90},
      {50, -10, 0, 50},  // a negative offset counts as 0
      {std::numeric_limits<std::int64_t>::max(), 0, 0, 120},
  };
  for (const auto& c : cases) {
    auto page = MeetingsRepository::get_meeting_transcripts_page(pool(), a_, id, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    // The total is that of the whole meeting and must not shrink with the page, even when the page
    // has no rows.
    EXPECT_EQ(page->total_count, 120) << c.limit << "@" << c.offset;
    EXPECT_EQ(texts(*page), slice(c.from, c.rows)) << c.limit << "@" << c.offset;
  }

  std::vector<std::string> walked;
  // Steps of 7 over 120 segments make 18 pages, the last holding a single segment, so ties and
  // untimed segments get split across page borders.
  for (std::int64_t offset = 0; offset < 120; offset += 7) {
    auto page = MeetingsRepository::get_meeting_transcripts_page(pool(), a_, id, 7, offset).value();
    for (auto& t : texts(page)) walked.push_back(std::move(t));
  }
  EXPECT_EQ(walked, expected);

  // Reading on from the last segment held meets the same segments in the
  // same order, across the untimed ones, the ties and the page edges.
  for (const std::int64_t size : {1, 7, 13, 119, 120, 500}) {
    auto first = MeetingsRepository::get_meeting_transcripts_page(pool(), a_, id, size, 0).value();
    std::vector<std::string> read = texts(first);
    // The first page comes from the offset call, which reports a total instead of a has_more flag,
    // so the need to go on is worked out here.
    bool more = first.total_count > static_cast<std::int64_t>(first.transcripts.size());
    std::string last = first.transcripts.back().id;
    while (more) {
      auto page = MeetingsRepository::get_meeting_transcripts_after(pool(), a_, id, last, size);
      ASSERT_TRUE(page) << page.error().message();
      // A page announced by has_more must hold at least one segment. Otherwise back() below would
      // be called on an empty list, and the walk would have no new segment to continue from.
      ASSERT_FALSE(page->transcripts.empty()) << size;
      for (const auto& t : page->transcripts) read.push_back(t.transcript);
      last = page->transcripts.back().id;
      more = page->has_more;
    }
    EXPECT_EQ(read, expected) << "pages of " << size;
  }
}

// A page is a step along the meeting's order, not a sort of the whole
// meeting: neither the first page, nor the count, nor a page read on from a
// segment (timed or untimed) needs a temporary B-tree.
TEST_F(MeetingsRepositoryTest, PagesAreReadInIndexOrderWithoutSortingTheMeeting) {
  // In order: the first page, continuing after a timed segment, continuing after an untimed one,
  // and the count. These texts are written out here, so a change to the repository's queries or
  // their order has to be repeated by hand for this test to keep its meaning.
  const std::string plans[] = {
      "SELECT * FROM transcripts WHERE meeting_id = 'm' AND workspace_id = 'w' AND deleted_at IS NULL "
      "ORDER BY audio_start_time ASC, rowid ASC LIMIT 100 OFFSET 0",
      "SELECT * FROM transcripts WHERE meeting_id = 'm' AND workspace_id = 'w' AND deleted_at IS NULL "
      "AND audio_start_time >= 1.0 AND (audio_start_time > 1.0 OR rowid > 5) "
      "ORDER BY audio_start_time ASC, rowid ASC LIMIT 101",
      "SELECT * FROM transcripts WHERE meeting_id = 'm' AND workspace_id = 'w' AND deleted_at IS NULL "
      "AND (audio_start_time IS NOT NULL OR rowid > 5) ORDER BY audio_start_time ASC, rowid ASC LIMIT 101",
      "SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm' AND workspace_id = 'w' AND deleted_at IS NULL",
  };
  for (const auto& statement : plans) {
    auto conn = pool().acquire().value();
    auto plan = conn->query_all("EXPLAIN QUERY PLAN " + statement,
                                [](const sql::Row& r) { return r.get<std::string>(3); });
    ASSERT_TRUE(plan) << plan.error().text();
    std::string steps;
    for (const auto& step : *plan) steps += step + "; ";
    // Both conditions are needed: using the index shows how the rows are found, and the absence of
    // a temporary B-tree shows that they also come out already in order.
    EXPECT_NE(steps.find("idx_transcripts_meeting_live_order"), std::string::npos) << statement << "\n" << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << statement << "\n" << steps;
  }
}

TEST_F(MeetingsRepositoryTest, APageAfterASegmentNotLiveInTheMeetingIsRefused) {
  const auto id = save(pool(), a_, "edited", segments(5));
  const auto other = save(pool(), a_, "other", segments(2));
  const auto b_id = save(pool(), b_, "B's", segments(2));
  const auto ids = segment_ids_of(id);
  exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + ids[1] + "'");

  // Live segments are 0, 2, 3 and 4. Two rows after segment 0 are 2 and 3, and has_more is true
  // because 4 remains.
  auto after_first = MeetingsRepository::get_meeting_transcripts_after(pool(), a_, id, ids[0], 2).value();
  ASSERT_EQ(after_first.transcripts.size(), 2u);
  EXPECT_EQ(after_first.transcripts[0].transcript, "segment 2");  // the removed segment is skipped
  EXPECT_TRUE(after_first.has_more);
  // Segment 4 fills the page of one and is also the last, so a full page alone must not set
  // has_more.
  auto to_end = MeetingsRepository::get_meeting_transcripts_after(pool(), a_, id, ids[3], 1).value();
  ASSERT_EQ(to_end.transcripts.size(), 1u);
  EXPECT_FALSE(to_end.has_more);
  // Continuing after the last live segment is valid and gives an empty page, unlike the refusals
  // below.
  EXPECT_TRUE(MeetingsRepository::get_meeting_transcripts_after(pool(), a_, id, ids[4], 5).value().transcripts.empty());

  // The four cases are a soft-deleted segment of this meeting, a segment of another meeting in the
  // same workspace, one from another workspace, and an id that does not exist. All get the same
  // message, so the caller cannot tell them apart.
  const std::string refused[] = {ids[1], segment_ids_of(other)[0], segment_ids_of(b_id)[0], "transcript-unknown"};
  for (const auto& after : refused) {
    auto page = MeetingsRepository::get_meeting_transcripts_after(pool(), a_, id, after, 5);
    ASSERT_FALSE(page) << after;
    EXPECT_EQ(page.error().message(),
              "encountered unexpected or invalid data: the segment to continue after is not a live segment of this "
              "meeting");
  }
  // B reads none of A's meeting, even from one of its segments.
  EXPECT_FALSE(MeetingsRepository::get_meeting_transcripts_after(pool(), b_, id, ids[0], 5));
}

TEST_F(MeetingsRepositoryTest, PagesLeaveSoftDeletedSegmentsOutOfRowsAndCount) {
  const auto id = save(pool(), a_, "edited", segments(5));
  const auto ids = segment_ids_of(id);
  ASSERT_EQ(ids.size(), 5u);
  for (const auto& gone : {ids[1], ids[3]})
    exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + gone + "'");

  // The limit of 50 is far above the three live rows, so the missing segments are due to the
  // deletion filter and not to the page size.
  auto page = MeetingsRepository::get_meeting_transcripts_page(pool(), a_, id, 50, 0).value();
  EXPECT_EQ(page.total_count, 3);
  std::vector<std::string> texts;
  for (const auto& t : page.transcripts) texts.push_back(t.transcript);
  EXPECT_EQ(texts, (std::vector<std::string>{"segment 0", "segment 2", "segment 4"}));
}

// Every operation of the meetings, transcripts and chunks repositories, by a
// caller of workspace B, on rows of workspace A.
TEST_F(MeetingsRepositoryTest, AnotherWorkspacesRowsAreInvisibleAndUntouchable) {
  const auto id = save(pool(), a_, "A's meeting", segments(4));
  ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data(pool(), a_, id, "text", "m", "n", 1, 0));
  const auto b_id = save(pool(), b_, "B's meeting", segments(2));

  auto b_list = MeetingsRepository::get_meetings(pool(), b_).value();
  // B has a meeting of its own, so the list must contain exactly that one; an empty list would not
  // show that filtering by workspace works.
  ASSERT_EQ(b_list.size(), 1u);
  EXPECT_EQ(b_list[0].id, b_id);
  EXPECT_FALSE(MeetingsRepository::get_meeting(pool(), b_, id).value());
  EXPECT_FALSE(MeetingsRepository::get_meeting_with_transcripts(pool(), b_, id).value());
  auto page = MeetingsRepository::get_meeting_transcripts_page(pool(), b_, id, 50, 0).value();
  EXPECT_EQ(page.total_count, 0);
  EXPECT_TRUE(page.transcripts.empty());
  EXPECT_FALSE(MeetingsRepository::update_meeting_name(pool(), b_, id, "taken").value());
  EXPECT_FALSE(TranscriptChunksRepository::save_transcript_data(pool(), b_, id, "taken", "m", "n", 1, 0));

  // A's rows are as A left them; B's save wrote only into B.
  auto mine = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, id).value();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->title, "A's meeting");
  EXPECT_EQ(mine->transcripts.size(), 4u);
  // Text and revision are joined into one value: "text1" means that the text is unchanged and the
  // revision is still 1, so B's attempt neither replaced nor touched the row.
  EXPECT_EQ(text("SELECT transcript_text || rev FROM transcript_chunks WHERE meeting_id = '" + id + "'"), "text1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE workspace_id = 'other-workspace' AND meeting_id = '" +
                  b_id + "'"),
            2);
  // B's two saved segments give two search documents, so the search table is kept apart by
  // workspace as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_search_documents WHERE workspace_id = 'other-workspace'"), 2);
  EXPECT_EQ(MeetingsRepository::get_meetings(pool(), a_).value().size(), 1u);
}

}  // namespace
}  // namespace pelko::database::repositories
