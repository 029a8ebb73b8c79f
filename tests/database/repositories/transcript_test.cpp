/*
 * Exercises saving, chunking and renaming meetings against the fixture's database, then checks the
 * outcome with raw SQL as well as through the repositories' own readers. A saved transcript
 * supplies the meeting id that the chunk and rename calls take, so each test starts with a save.
 * The chunk row carries a copy of the meeting's name, which ties renaming to chunk saving.
 * Revision counters serve as evidence of how many writes reached a row, and injected triggers or
 * refused calls show that a failure leaves earlier state as it was.
 */
#include <gtest/gtest.h>

#include <set>

#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using TranscriptsRepositoryTest = RepositoryTest;

TEST_F(TranscriptsRepositoryTest, SaveWritesTheMeetingAndEverySegmentWithOneInstant) {
  auto segs = segments(3);
  segs[1].id = segs[0].id;  // the interface's ids are not keys
  // The third segment has no times, so the save must store nulls and the read back must return
  // empty optionals, not zeros. The comparison loop below checks this for the start time and the
  // duration.
  segs[2].audio_start_time.reset();
  segs[2].audio_end_time.reset();
  segs[2].duration.reset();

  auto id = TranscriptsRepository::save_transcript(pool(), a_, "Weekly sync", segs, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  // The prefix "meeting-" takes 8 characters and leaves 36, the length of a UUID in text form.
  // Segment ids follow the same pattern: "transcript-" is 11 characters, and 11 + 36 gives the 47
  // checked in SQL below.
  EXPECT_EQ(id->size(), 44u);
  EXPECT_TRUE(id->starts_with("meeting-"));

  const std::string m = "'" + *id + "'";
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = " + m +
                  " AND workspace_id = 'local' AND title = 'Weekly sync' AND rev = 1 AND folder_path IS NULL"
                  " AND updated_by = 'local-user' AND created_at = updated_at AND deleted_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = " + m +
                  " AND workspace_id = 'local' AND rev = 1 AND updated_by = 'local-user' AND length(id) = 47"
                  " AND id LIKE 'transcript-%' AND summary IS NULL AND speaker IS NULL"),
            3);
  // One instant for every row of the save.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM (SELECT created_at FROM meetings WHERE id = " + m +
                  " UNION ALL SELECT created_at FROM transcripts WHERE meeting_id = " + m +
                  " UNION ALL SELECT updated_at FROM transcripts WHERE meeting_id = " + m + ")"),
            1);
  // Search documents are written along with the save, one per segment, so no separate indexing
  // call is needed before searching.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_search_documents WHERE meeting_id = " + m), 3);

  auto details = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, *id).value();
  ASSERT_TRUE(details);
  ASSERT_EQ(details->transcripts.size(), 3u);
  // Compared by position, so this also holds the reader to the saved order, including the last
  // segment that has no start time.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(details->transcripts[i].text, segs[i].text);
    EXPECT_EQ(details->transcripts[i].timestamp, segs[i].timestamp);
    EXPECT_EQ(details->transcripts[i].audio_start_time, segs[i].audio_start_time);
    EXPECT_EQ(details->transcripts[i].duration, segs[i].duration);
  }
  // The first two segments came in with the same id, yet are stored as two rows under different
  // ids.
  EXPECT_NE(details->transcripts[0].id, details->transcripts[1].id);
}

TEST_F(TranscriptsRepositoryTest, EmptySaveCreatesAMeetingWithoutSegmentsAndKeepsTheFolder) {
  // Must exist before the save, whose log line it is to catch.
  log::Capture capture;
  auto id = TranscriptsRepository::save_transcript(pool(), a_, "", {}, std::string("/music/pelko-recordings/x"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(capture.contains("Successfully saved 0 transcript segments for meeting " + *id));
  auto meeting = MeetingsRepository::get_meeting(pool(), a_, *id).value();
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->title, "");
  EXPECT_EQ(meeting->folder_path, std::string("/music/pelko-recordings/x"));

  // Same empty title and no segments again: the id does not depend on the content, so a repeated
  // save makes a second meeting.
  auto other = TranscriptsRepository::save_transcript(pool(), a_, "", {}, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_NE(*id, *other);
}

// A test trigger fails one insert, as a full disk or a constraint would:
// nothing of the save may remain, not even index documents. The third of
// five, and one in a later statement of a long save.
TEST_F(TranscriptsRepositoryTest, AFailedSegmentLeavesNothingBehind) {
  struct Case {
    int segments;
    int failing;
  };
  // Segment texts count from 0, so {5, 2} fails on the third segment and {2500, 1500} on the
  // 1501st, after many rows have already gone in.
  for (const Case c : {Case{5, 2}, Case{2500, 1500}}) {
    // ABORT undoes just the statement that raised it and leaves the transaction open. The meeting
    // row and segments from earlier statements disappear only if the save rolls back as a whole,
    // which is what the long case puts to the test.
    exec(fmt::format("CREATE TRIGGER fail_one BEFORE INSERT ON transcripts WHEN NEW.transcript = 'segment {}' "
                     "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                     c.failing));
    log::Capture capture;
    auto id = TranscriptsRepository::save_transcript(pool(), a_, "Doomed", segments(c.segments), std::nullopt);
    ASSERT_FALSE(id) << c.segments;
    EXPECT_EQ(id.error().message(), "error returned from database: injected failure");
    EXPECT_EQ(id.error().sqlite_codes(), (SqliteCodes{sql::codes::constraint, SQLITE_CONSTRAINT_TRIGGER}));
    EXPECT_TRUE(capture.contains("Failed to save transcript segment for meeting meeting-"));
    EXPECT_FALSE(capture.contains("Successfully saved"));
    // These counts cover the whole table without a filter. They can expect zero because no save
    // has succeeded in this test so far.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_search_documents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_search_fts"), 0);
    // Needed before the next round, which creates a trigger of the same name, and before the final
    // save, whose "segment 1500" would otherwise fail again.
    exec("DROP TRIGGER fail_one");
  }
  // The connection is usable again and a long save goes through whole.
  auto id = TranscriptsRepository::save_transcript(pool(), a_, "Whole", segments(2500), std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 2500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_search_documents"), 2500);
  auto page = MeetingsRepository::get_meeting_transcripts_page(pool(), a_, *id, 3, 0).value();
  ASSERT_EQ(page.transcripts.size(), 3u);
  EXPECT_EQ(page.transcripts[2].transcript, "segment 2");
  // The total counts all segments of the meeting, not the 3 on the requested page.
  EXPECT_EQ(page.total_count, 2500);
}

TEST_F(TranscriptsRepositoryTest, ChunkSaveInsertsThenReplacesAndKeepsTheMeetingName) {
  auto id = TranscriptsRepository::save_transcript(pool(), a_, "t", segments(1), std::nullopt).value();
  ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data(pool(), a_, id, "first text", "ollama", "llama3",
                                                               4000, 200));
  const std::string where = " FROM transcript_chunks WHERE meeting_id = '" + id + "'";
  EXPECT_EQ(count("SELECT rev" + where), 1);
  EXPECT_EQ(text("SELECT workspace_id" + where), "local");
  EXPECT_EQ(text("SELECT updated_by" + where), "local-user");
  EXPECT_EQ(count("SELECT created_at = updated_at" + where), 1);

  // The rename writes the chunk row's meeting name too, which raises that row's revision from 1 to
  // 2.
  ASSERT_TRUE(MeetingsRepository::update_meeting_name(pool(), a_, id, "Named by summary").value());
  // Backdated so that a replacement which kept the old creation time would be noticed. This raw
  // update does not raise the revision.
  exec("UPDATE transcript_chunks SET created_at = '2000-01-01T00:00:00+00:00'");
  ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data(pool(), a_, id, "second text", "openai", "gpt-4o",
                                                               8000, 100));
  EXPECT_EQ(count("SELECT rev" + where), 3);  // insert, rename, replacement
  EXPECT_EQ(text("SELECT transcript_text" + where), "second text");
  EXPECT_EQ(text("SELECT model || '/' || model_name || '/' || chunk_size || '/' || overlap" + where),
            "openai/gpt-4o/8000/100");
  EXPECT_EQ(count("SELECT created_at = updated_at AND created_at <> '2000-01-01T00:00:00+00:00'" + where), 1);
  // The chunk save takes no meeting name, so the replacement has to carry over the one already in
  // the row.
  EXPECT_EQ(text("SELECT meeting_name" + where), "Named by summary");
}

TEST_F(TranscriptsRepositoryTest, ChunkSaveNeedsAnActiveMeetingOfTheWorkspace) {
  auto live = TranscriptsRepository::save_transcript(pool(), a_, "live", {}, std::nullopt).value();
  auto gone = TranscriptsRepository::save_transcript(pool(), a_, "gone", {}, std::nullopt).value();
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + gone + "'");
  // Gives the refused saves below a row they could wrongly overwrite.
  ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data(pool(), a_, live, "mine", "m", "n", 1, 0));

  struct Case {
    const char* name;
    AuthContext ctx;
    std::string meeting_id;
  };
  const Case cases[] = {
      {"soft-deleted meeting", a_, gone},
      {"meeting of another workspace", b_, live},
      {"unknown meeting", a_, "meeting-does-not-exist"},
  };
  for (const auto& c : cases) {
    auto saved = TranscriptChunksRepository::save_transcript_data(pool(), c.ctx, c.meeting_id, "theirs", "x", "y", 9,
                                                                  9);
    // All three cases give the same message, so a caller cannot tell a meeting of another
    // workspace from one that does not exist.
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(),
              "encountered unexpected or invalid data: Parent meeting is unavailable in this workspace")
        << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 1);
  EXPECT_EQ(text("SELECT transcript_text FROM transcript_chunks"), "mine");
  // A revision still at 1 shows that the row was not touched, even by a write that left its text
  // alone.
  EXPECT_EQ(count("SELECT rev FROM transcript_chunks"), 1);
}

TEST_F(TranscriptsRepositoryTest, RenameChangesTitleAndChunkNameTogetherOrNotAtAll) {
  auto with_chunk = TranscriptsRepository::save_transcript(pool(), a_, "old", {}, std::nullopt).value();
  auto without_chunk = TranscriptsRepository::save_transcript(pool(), a_, "old", {}, std::nullopt).value();
  ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data(pool(), a_, with_chunk, "t", "m", "n", 1, 0));

  EXPECT_TRUE(MeetingsRepository::update_meeting_name(pool(), a_, with_chunk, "new").value());
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = '" + with_chunk + "'"), "new");
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = '" + with_chunk + "'"), 2);
  EXPECT_EQ(text("SELECT meeting_name FROM transcript_chunks WHERE meeting_id = '" + with_chunk + "'"), "new");

  // With no chunk row to update, the rename still succeeds.
  EXPECT_TRUE(MeetingsRepository::update_meeting_name(pool(), a_, without_chunk, "renamed").value());
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = '" + without_chunk + "'"), "renamed");

  // Another workspace's caller and an unknown id change nothing.
  EXPECT_FALSE(MeetingsRepository::update_meeting_name(pool(), b_, with_chunk, "stolen").value());
  // An unmatched meeting is reported as a successful result holding false, not as an error.
  EXPECT_FALSE(MeetingsRepository::update_meeting_name(pool(), a_, "meeting-nope", "x").value());
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = '" + with_chunk + "'"), "new");
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = '" + with_chunk + "'"), 2);

  // A failing second statement rolls the title back too.
  exec("CREATE TRIGGER fail_chunk_name BEFORE UPDATE OF meeting_name ON transcript_chunks "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // Has to be the meeting with a chunk: the trigger fires per updated chunk row, so renaming the
  // other one would succeed.
  auto failed = MeetingsRepository::update_meeting_name(pool(), a_, with_chunk, "half");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error returned from database: injected failure");
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = '" + with_chunk + "'"), "new");
  exec("DROP TRIGGER fail_chunk_name");
}

}  // namespace
}  // namespace pelko::database::repositories
