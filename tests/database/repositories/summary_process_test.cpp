/*
 * Drives one meeting's summary run through start, completion, failure, cancellation and user
 * edits, and checks the stored row after each move. Writes go through the repository's static
 * calls. Results come back through process() or, for columns such as rev, through raw SQL. The rev
 * column serves as a write counter: a write that took effect raises it by one, and a refused write
 * leaves it alone. A start has to come first, because it is the call that creates the row the
 * others update. The contexts a_ and b_ belong to different workspaces, and the meeting belongs to
 * a_.
 */
#include <gtest/gtest.h>

#include <functional>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using Json = nlohmann::ordered_json;
using Repo = SummaryProcessesRepository;

// Each test begins with one saved meeting in the workspace of a_ and no summary process row, so a
// test that needs a row has to start a run itself.
class SummaryProcessesRepositoryTest : public RepositoryTest {
 protected:
  // The base set-up comes first because saving the transcript already needs the pool and a_.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), std::nullopt).value();
  }
  // The id is put between the quotes as it is, so it must not contain a single quote.
  std::string quoted() const { return "'" + meeting_ + "'"; }
  // Reads as a_, so a check after a write by b_ still looks at the owner's row. The outer layer of
  // p says whether the read worked, the inner one whether a row exists. If either is missing, the
  // test records a failure and goes on with a default record instead of dereferencing nothing. The
  // error text is evaluated only when the first check fails.
  SummaryProcess process() {
    auto p = Repo::get_process(pool(), a_, meeting_);
    EXPECT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : SummaryProcess{};
  }
  std::string meeting_;
};

// The steps share one row and each begins where the last one ended, so adding, removing or moving
// a step changes what the later ones must expect.
TEST_F(SummaryProcessesRepositoryTest, TheRunLifecycleKeepsTheLastRealResult) {
  const std::string cancelled = "Generation was cancelled by user";
  // The three optional texts are what the row must hold after the step, with nullopt for a column
  // without a value. Results are compared as serialized text, so spacing and key order count.
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* status;
    std::optional<std::string> result;
    std::optional<std::string> backup;
    std::optional<std::string> error;
  };
  // A failed ASSERT leaves only the lambda, not the test, so the loop still compares the row and
  // names the step.
  auto start = [&] { ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_)); };
  // The value v is captured by copy because the returned closure runs after this call has ended.
  // The 3 and 1.5 are checked again after the loop.
  auto complete = [&](int v) {
    return [&, v] { ASSERT_TRUE(Repo::mark_completed(pool(), a_, meeting_, Json{{"v", v}}, 3, 1.5).value()); };
  };
  auto save = [&](const char* v) {
    return [&, v] { ASSERT_TRUE(Repo::save_meeting_summary(pool(), a_, meeting_, Json{{"v", v}}).value()); };
  };
  // A start copies the result into the backup, and a completion replaces the result and drops the
  // backup. A failure or cancellation ends with the backed-up text as the result and no backup. An
  // edit during a run goes into both columns: after {"v":1} is edited to {"v":"edit"}, the cancel
  // leaves the edit and not the older text. Starting twice must not lose the backup either.
  const std::vector<Step> steps{
      {"first start", start, "PENDING", std::nullopt, std::nullopt, std::nullopt},
      {"completion", complete(1), "completed", R"({"v":1})", std::nullopt, std::nullopt},
      {"restart", start, "PENDING", R"({"v":1})", R"({"v":1})", std::nullopt},
      {"start twice", start, "PENDING", R"({"v":1})", R"({"v":1})", std::nullopt},
      {"failure restores the backup",
       [&] { ASSERT_TRUE(Repo::mark_failed(pool(), a_, meeting_, "model unreachable").value()); }, "failed", R"({"v":1})",
       std::nullopt, "model unreachable"},
      {"start after failure", start, "PENDING", R"({"v":1})", R"({"v":1})", std::nullopt},
      {"the user edits during the run", save("edit"), "PENDING", R"({"v":"edit"})", R"({"v":"edit"})",
       std::nullopt},
      {"cancel keeps the edit", [&] { ASSERT_TRUE(Repo::mark_cancelled(pool(), a_, meeting_).value()); }, "cancelled",
       R"({"v":"edit"})", std::nullopt, cancelled},
      {"start after cancel", start, "PENDING", R"({"v":"edit"})", R"({"v":"edit"})", std::nullopt},
      {"the user edits again", save("edit 2"), "PENDING", R"({"v":"edit 2"})", R"({"v":"edit 2"})", std::nullopt},
      {"failure keeps that edit", [&] { ASSERT_TRUE(Repo::mark_failed(pool(), a_, meeting_, "boom").value()); }, "failed",
       R"({"v":"edit 2"})", std::nullopt, "boom"},
      {"start", start, "PENDING", R"({"v":"edit 2"})", R"({"v":"edit 2"})", std::nullopt},
      {"completion replaces the result", complete(2), "completed", R"({"v":2})", std::nullopt, std::nullopt},
      {"an edit outside a run leaves no backup", save("edit 3"), "completed", R"({"v":"edit 3"})", std::nullopt,
       std::nullopt},
  };
  // No row exists yet, so 0 makes the first start's rev of 1 fit the same "one more than before"
  // check as the other steps.
  std::int64_t rev = 0;
  for (const auto& step : steps) {
    step.act();
    const SummaryProcess p = process();
    EXPECT_EQ(p.status, step.status) << step.name;
    EXPECT_EQ(p.result, step.result) << step.name;
    EXPECT_EQ(p.result_backup, step.backup) << step.name;
    // The backup and its timestamp are set and cleared together.
    EXPECT_EQ(p.result_backup_timestamp.has_value(), step.backup.has_value()) << step.name;
    EXPECT_EQ(p.error, step.error) << step.name;
    const std::int64_t now_rev = count("SELECT rev FROM summary_processes WHERE meeting_id = " + quoted());
    EXPECT_EQ(now_rev, rev + 1) << step.name;
    // Takes the value that was read, not the expected one, so one wrong step does not make the
    // following steps fail as well.
    rev = now_rev;
  }
  // The last step was a user edit, so these checks also show that an edit keeps the figures of the
  // completed run.
  const SummaryProcess p = process();
  EXPECT_EQ(p.chunk_count, 3);
  EXPECT_DOUBLE_EQ(p.processing_time, 1.5);
  ASSERT_TRUE(p.end_time);
  EXPECT_GE(*p.end_time, *p.start_time);
}

TEST_F(SummaryProcessesRepositoryTest, AFirstStartInsertsAFreshRowAndLogsBothLines) {
  // Opened before the start, so that the lines logged by the call are captured.
  log::Capture capture;
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  EXPECT_TRUE(capture.contains("Creating or resetting summary process for meeting_id: " + meeting_));
  // This line is logged even on a first start, when there was no result to back up, so it does not
  // prove that a backup exists.
  EXPECT_TRUE(capture.contains("Backed up existing summary before regeneration for meeting_id: " + meeting_));
  const SummaryProcess p = process();
  EXPECT_EQ(p.chunk_count, 0);
  EXPECT_EQ(p.processing_time, 0.0);
  // All three times must be equal, so the insert cannot take a separate clock reading for each
  // column.
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(p.start_time, p.created_at);
  EXPECT_FALSE(p.end_time);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes WHERE meeting_id = " + quoted() +
                  " AND rev = 1 AND workspace_id = 'local' AND updated_by = 'local-user'"),
            1);
}

// There is no backup to put back here, so the result stays absent and does not turn into an empty
// text.
TEST_F(SummaryProcessesRepositoryTest, CancellingARunWithoutAnEarlierResultLeavesNone) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  ASSERT_TRUE(Repo::mark_cancelled(pool(), a_, meeting_).value());
  const SummaryProcess p = process();
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.result, std::nullopt);
  EXPECT_EQ(p.error, std::string("Generation was cancelled by user"));
}

TEST_F(SummaryProcessesRepositoryTest, OnlyAPendingRunIsEnded) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  // Gives the second run an earlier result to back up, which the cancellation then has to bring
  // back.
  ASSERT_TRUE(Repo::mark_completed(pool(), a_, meeting_, Json{{"v", 1}}, 1, 1.0).value());
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  ASSERT_TRUE(Repo::mark_cancelled(pool(), a_, meeting_).value());
  // The start, completion, second start and cancellation have each written once, so this is 4 and
  // must still be 4 after the three late calls.
  const std::int64_t rev = count("SELECT rev FROM summary_processes");
  // A late end of the cancelled run, whichever it is, leaves the cancel standing.
  EXPECT_EQ(Repo::mark_completed(pool(), a_, meeting_, Json{{"v", 2}}, 1, 1.0).value(), false);
  EXPECT_EQ(Repo::mark_failed(pool(), a_, meeting_, "late").value(), false);
  EXPECT_EQ(Repo::mark_cancelled(pool(), a_, meeting_).value(), false);
  const SummaryProcess p = process();
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.result, std::string(R"({"v":1})"));
  EXPECT_EQ(p.error, std::string("Generation was cancelled by user"));
  EXPECT_EQ(count("SELECT rev FROM summary_processes"), rev);
}

TEST_F(SummaryProcessesRepositoryTest, AStartIsRefusedForAMeetingThatIsNotActiveHere) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  ASSERT_TRUE(Repo::mark_completed(pool(), a_, meeting_, Json{{"v", 1}}, 1, 1.0).value());
  const std::int64_t rev = count("SELECT rev FROM summary_processes");

  // Another workspace's start of the same meeting, then a start after a soft delete.
  for (const AuthContext* ctx : {&b_, &a_}) {
    // The deletion waits for the second pass. Done earlier, it would be a reason for refusal by
    // itself and would hide whether the workspace is checked.
    if (ctx == &a_) exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = " + quoted());
    auto started = Repo::create_or_reset_process(pool(), *ctx, meeting_);
    ASSERT_FALSE(started);
    // Both refusals carry the same message, so a caller cannot tell a meeting of another workspace
    // from a deleted one.
    EXPECT_EQ(started.error().message(), "encountered unexpected or invalid data: Parent meeting is unavailable in this workspace");
    EXPECT_EQ(count("SELECT rev FROM summary_processes"), rev);
    // In the second pass the meeting is already soft-deleted, and the process row can still be
    // read.
    EXPECT_EQ(process().status, "completed");
  }
  auto missing = Repo::create_or_reset_process(pool(), a_, "meeting-missing");
  ASSERT_FALSE(missing);
  // The one row is from the first start, so the unknown id has not inserted any.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 1);
}

// Each of these calls succeeds and carries false, so a caller has to look at the value and not
// only at the success of the call.
TEST_F(SummaryProcessesRepositoryTest, WritesWithoutARowAreToldApart) {
  const std::int64_t meeting_rev = count("SELECT rev FROM meetings WHERE id = " + quoted());
  // A completion with nowhere to go says so, rather than a silent success.
  EXPECT_EQ(Repo::mark_completed(pool(), a_, meeting_, Json{{"v", 1}}, 1, 1.0).value(), false);
  // A user save with nowhere to go is refused and keeps the meeting as it was.
  EXPECT_EQ(Repo::save_meeting_summary(pool(), a_, meeting_, Json{{"v", 1}}).value(), false);
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = " + quoted()), meeting_rev);
  // Failure and cancellation of a run that has no row change nothing and are not errors.
  EXPECT_EQ(Repo::mark_failed(pool(), a_, meeting_, "x").value(), false);
  EXPECT_EQ(Repo::mark_cancelled(pool(), a_, meeting_).value(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 0);
}

TEST_F(SummaryProcessesRepositoryTest, AUserSaveMovesTheMeetingOnlyWhenItStoredTheResult) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  const std::int64_t meeting_rev = count("SELECT rev FROM meetings WHERE id = " + quoted());
  log::Capture capture;
  EXPECT_TRUE(Repo::save_meeting_summary(pool(), a_, meeting_, Json{{"v", 1}}).value());
  EXPECT_TRUE(capture.contains("Successfully updated summary and timestamp for meeting_id: " + meeting_));
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = " + quoted()), meeting_rev + 1);
  // The save stamps both tables with the same time, so the meeting and its summary agree on when
  // they last changed.
  EXPECT_EQ(text("SELECT updated_at FROM meetings WHERE id = " + quoted()),
            text("SELECT updated_at FROM summary_processes WHERE meeting_id = " + quoted()));

  // Refused: another workspace, a soft-deleted meeting, text that is not UTF-8.
  EXPECT_EQ(Repo::save_meeting_summary(pool(), b_, meeting_, Json{{"v", 2}}).value(), false);
  // The byte 0xff never occurs in UTF-8, so the JSON library cannot serialize this value. A user
  // save reports that as false with a log line, while mark_completed returns an error for the same
  // input.
  EXPECT_EQ(Repo::save_meeting_summary(pool(), a_, meeting_, Json{{"v", "bad \xff"}}).value(), false);
  EXPECT_TRUE(capture.contains("Can't convert the json to string for saving to Database"));
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = " + quoted());
  EXPECT_EQ(Repo::save_meeting_summary(pool(), a_, meeting_, Json{{"v", 3}}).value(), false);
  EXPECT_TRUE(capture.contains("Attempted to save summary for a non-existent meeting_id: " + meeting_));
  EXPECT_EQ(process().result, std::string(R"({"v":1})"));
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = " + quoted()), meeting_rev + 1);
}

TEST_F(SummaryProcessesRepositoryTest, AResultThatIsNotUtf8IsNotStored) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  auto r = Repo::mark_completed(pool(), a_, meeting_, Json{{"v", "bad \xff"}}, 1, 1.0);
  ASSERT_FALSE(r);
  // Only the start of the message is fixed here, since the serializer's own text follows it.
  EXPECT_TRUE(r.error().message().starts_with("encountered unexpected or invalid data: Failed to serialize result: "))
      << r.error().message();
  // The run is still pending, so it can still be completed, failed or cancelled.
  EXPECT_EQ(process().status, "PENDING");
}

TEST_F(SummaryProcessesRepositoryTest, ReadsAreScopedAndTheTranscriptReadNeedsTheChunkRow) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  EXPECT_TRUE(Repo::get_process(pool(), a_, meeting_).value());
  // The process row alone is not enough for this read. Without a chunk row it succeeds and finds
  // nothing.
  EXPECT_FALSE(Repo::get_process_with_transcript(pool(), a_, meeting_).value());
  ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data(pool(), a_, meeting_, "text", "ollama", "m", 100, 10));
  auto with = Repo::get_process_with_transcript(pool(), a_, meeting_).value();
  ASSERT_TRUE(with);
  EXPECT_EQ(with->meeting_id, meeting_);
  EXPECT_EQ(with->status, "PENDING");

  EXPECT_FALSE(Repo::get_process(pool(), b_, meeting_).value());
  EXPECT_FALSE(Repo::get_process_with_transcript(pool(), b_, meeting_).value());
  // Writes from another workspace change nothing.
  EXPECT_EQ(Repo::mark_completed(pool(), b_, meeting_, Json{{"v", 1}}, 1, 1.0).value(), false);
  EXPECT_EQ(Repo::mark_failed(pool(), b_, meeting_, "x").value(), false);
  EXPECT_EQ(Repo::mark_cancelled(pool(), b_, meeting_).value(), false);
  EXPECT_EQ(process().status, "PENDING");
  // The rev is still the 1 from the start, so none of the three foreign writes touched the row.
  EXPECT_EQ(count("SELECT rev FROM summary_processes"), 1);
}

TEST_F(SummaryProcessesRepositoryTest, StoredTimesInOtherFormsReadAndBadOnesFailTheRead) {
  ASSERT_TRUE(Repo::create_or_reset_process(pool(), a_, meeting_));
  // Sets a time with a space and no offset, which must be read as UTC, and two NULL numbers, which
  // must be read as zero.
  exec("UPDATE summary_processes SET end_time = '2025-09-16 10:00:00', chunk_count = NULL, processing_time = NULL");
  const SummaryProcess p = process();
  EXPECT_EQ(format_datetime_utc(*p.end_time), "2025-09-16T10:00:00+00:00");
  EXPECT_EQ(p.chunk_count, 0);
  EXPECT_EQ(p.processing_time, 0.0);
  exec("UPDATE summary_processes SET end_time = 'yesterday'");
  // Calls the repository directly because process() would count the expected read error as a test
  // failure.
  auto bad = Repo::get_process(pool(), a_, meeting_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(bad.error().message().starts_with("error occurred while decoding column ")) << bad.error();
}

}  // namespace
}  // namespace pelko::database::repositories
