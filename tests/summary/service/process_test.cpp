// The summary process against a real database: the start command, the run's
// end, cancellation and the status query, with a generation the test steers
// in place of the model.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"
#include "summary/service/cancellation.hpp"
#include "summary/service/commands.hpp"

namespace pelko::summary {
namespace {

using database::repositories::RepositoryTest;
using database::repositories::SummaryProcess;
using database::repositories::SummaryProcessesRepository;
using database::repositories::TranscriptsRepository;
using nlohmann::ordered_json;

// The prefix names the step that was refused. The same reason appears behind "Failed to save
// transcript data" when the second write of a start is the one refused.
const std::string kUnavailable =
    "Failed to initialize process: encountered unexpected or invalid data: Parent meeting is unavailable in this "
    "workspace";

// One run's generation, held until the test releases it (also after a
// cancel, so that the test decides when the run ends); it records what it was
// given and whether it saw its run's cancel.
struct Gate {
  // Guards the fields below, which the run's thread and the test both use.
  std::mutex mu;
  // The _any variant, because only it has the wait that takes a stop token and wakes on a stop
  // request.
  std::condition_variable_any cv;
  // These flags are set once and not cleared, so a gate serves a single run. A gate released
  // before its start lets the generation through without a pause, which completed_run relies on.
  bool entered = false;
  bool released = false;
  bool saw_cancel = false;
  // Written before `entered` is set, so a test may read it once wait_entered has returned.
  std::optional<SummaryRunInputs> inputs;
  // Read only when the generation returns, so a test can still replace it while the run is held.
  // The 2 is the number of chunks that the completed row reports.
  Result<SummaryOutcome> answer = SummaryOutcome{{{"markdown", "new"}}, 2};

  // The function holds a shared pointer to the gate, so the gate lives as long as the run that may
  // still be waiting on it.
  SummaryGeneration generation(const std::shared_ptr<Gate>& self) {
    return [self](const SummaryRunInputs& in, std::stop_token stop, sql::Pool&,
                  const AuthContext&) -> Result<SummaryOutcome> {
      std::unique_lock lock(self->mu);
      self->inputs = in;
      self->entered = true;
      self->cv.notify_all();
      // Wakes on a release or on a cancel, whichever comes first. The mutex is given up while
      // waiting, which is what lets the test call release().
      self->cv.wait(lock, stop, [&] { return self->released; });
      if (stop.stop_requested()) {
        self->saw_cancel = true;
        self->cv.notify_all();
        // This wait ignores the stop token; with the token it would return at once after a cancel
        // and the test could not hold a cancelled run open.
        self->cv.wait(lock, [&] { return self->released; });
      }
      return self->answer;
    };
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Use this before release(): a generation that was released before the cancel returns without
  // setting saw_cancel, and this would then wait on.
  void wait_cancel_seen() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return saw_cancel; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class SummaryProcessTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The title has 11 characters but takes 12 bytes in UTF-8, which lets the status test tell a
    // count of characters from a count of bytes.
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Wöchentlich", segments(1), std::nullopt).value();
  }
  // The order matters. A gate still closed would keep its thread waiting and join() would not
  // return, and the runs write to the fixture's database, so they have to end before the base
  // class takes it down.
  void TearDown() override {
    for (auto& g : gates_) g->release();
    join();
    RepositoryTest::TearDown();
  }

  // Every gate is also kept in gates_, so that TearDown can open the ones a test left closed.
  std::shared_ptr<Gate> gate() { return gates_.emplace_back(std::make_shared<Gate>()); }
  // Waits for every run started so far, so all their gates must be open. The list is cleared
  // because a std::thread cannot be joined twice, and TearDown calls this again.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Sets only the text, the model and the meeting. The other options stay unset, so a test that
  // does not fill them sees the defaults.
  ProcessTranscriptRequest request(std::string meeting_id) {
    ProcessTranscriptRequest r;
    r.text = "Anna: we ship on Friday";
    r.model = "ollama";
    r.model_name = "llama3";
    r.meeting_id = std::move(meeting_id);
    return r;
  }
  // The last argument is how the command launches a run: each task gets a thread in threads_. The
  // size of that list therefore tells how many runs were really started, and it stays unchanged
  // when a start is refused.
  Result<nlohmann::ordered_json> start(const std::shared_ptr<Gate>& g, ProcessTranscriptRequest r) {
    return api_process_transcript(manager_->pool(), a_, std::move(r), runs_, g->generation(g),
                                  [this](std::function<void()> task) { threads_.emplace_back(std::move(task)); });
  }
  // Starts a run of the meeting and waits until its generation runs.
  std::shared_ptr<Gate> running() {
    // On return the row is pending and the generation is held. A test that needs nothing more from
    // the gate may drop it, since TearDown opens it.
    auto g = gate();
    auto started = start(g, request(meeting_));
    EXPECT_TRUE(started) << started.error();
    g->wait_entered();
    return g;
  }
  // A run that completes with {"v": v}.
  void completed_run(int v) {
    // The gate is opened before the start, so the generation answers straight away, and join()
    // makes the row final. No other run may be held at that point, because join() waits for all of
    // them. An ASSERT leaves only this helper, hence the ASSERT_NO_FATAL_FAILURE around its calls.
    auto g = gate();
    g->answer = SummaryOutcome{{{"v", v}}, 1};
    g->release();
    ASSERT_TRUE(start(g, request(meeting_)));
    join();
  }
  // Falls back to an empty process when the row is missing, so that the test reports the failure
  // and goes on without dereferencing nothing.
  SummaryProcess process() {
    auto p = SummaryProcessesRepository::get_process(pool(), a_, meeting_);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : SummaryProcess{};
  }
  std::string quoted() const { return "'" + meeting_ + "'"; }
  // Cancels the fixture's meeting and returns the reply's message. An error gives an empty string,
  // which matches neither of the two expected messages.
  std::string cancel_message() {
    auto r = api_cancel_summary(pool(), a_, *runs_, meeting_);
    EXPECT_TRUE(r) << r.error();
    if (r) {
      EXPECT_EQ(r->at("meeting_id"), meeting_);
    }
    return r ? r->at("message").get<std::string>() : "";
  }

  std::string meeting_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::thread> threads_;
  // The runs every start and cancel of a case shares, as the application's do.
  std::shared_ptr<SummaryRuns> runs_ = std::make_shared<SummaryRuns>();
};

constexpr const char* kCancelled = "Summary generation cancelled successfully";
// Seen after a run has ended, this message also shows that the run is no longer registered.
constexpr const char* kNoRun = "No active summary generation to cancel";

TEST_F(SummaryProcessTest, AFirstStartInsertsRevisionOneAndTheRunCompletesIt) {
  auto g = gate();
  auto r = request(meeting_);
  // The padding must be trimmed away: the run is expected to receive "de".
  r.summary_language = "  de \n";
  auto reply = start(g, std::move(r));
  ASSERT_TRUE(reply) << reply.error();
  // The reply is an ordered_json, so the keys appear in the order they were written and the
  // comparison depends on that order.
  EXPECT_EQ(reply->dump(), R"({"message":"Summary generation started","process_id":")" + meeting_ + "\"}");
  g->wait_entered();

  // The generation is held at its gate, so this reads the row as the start wrote it. It is the
  // meeting's first run, so there is neither a result nor anything to back up.
  const SummaryProcess pending = process();
  EXPECT_EQ(pending.status, "PENDING");
  EXPECT_EQ(pending.result, std::nullopt);
  EXPECT_EQ(pending.result_backup, std::nullopt);
  EXPECT_EQ(count("SELECT rev FROM summary_processes WHERE meeting_id = " + quoted()), 1);
  // The request set neither size nor overlap, so 40000 and 1000 are the defaults the start filled
  // in. Putting every column in the condition lets a single count check the whole row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = " + quoted() +
                  " AND transcript_text = 'Anna: we ship on Friday' AND model = 'ollama' AND model_name = 'llama3'"
                  " AND chunk_size = 40000 AND overlap = 1000"),
            1);
  ASSERT_TRUE(g->inputs);
  EXPECT_EQ(g->inputs->meeting_id, meeting_);
  EXPECT_EQ(g->inputs->transcript_text, "Anna: we ship on Friday");
  EXPECT_EQ(g->inputs->provider, "ollama");
  EXPECT_EQ(g->inputs->model_name, "llama3");
  EXPECT_EQ(g->inputs->custom_prompt, "");
  EXPECT_EQ(g->inputs->template_id, "daily_standup");
  EXPECT_EQ(g->inputs->summary_language, std::string("de"));
  EXPECT_TRUE(g->inputs->structured);

  // Only after the join is the row certain to hold the end of the run.
  g->release();
  join();
  const SummaryProcess done = process();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.result, std::string(R"({"markdown":"new"})"));
  EXPECT_EQ(done.chunk_count, 2);
  EXPECT_EQ(cancel_message(), kNoRun);  // the ended run removed its entry
}

TEST_F(SummaryProcessTest, TheRequestsOptionsReachTheRunAsGiven) {
  auto g = gate();
  auto r = request(meeting_);
  // A language made up of blanks counts as none, while the empty template id is passed on and not
  // replaced by the default, and the prompt keeps its outer spaces.
  r.summary_language = " \t ";
  r.template_id = "";
  r.custom_prompt = "  keep it short ";
  r.chunk_size = 3000;
  r.overlap = 0;
  ASSERT_TRUE(start(g, std::move(r)));
  g->wait_entered();
  EXPECT_EQ(g->inputs->summary_language, std::nullopt);
  EXPECT_EQ(g->inputs->template_id, "");
  EXPECT_EQ(g->inputs->custom_prompt, "  keep it short ");
  // One number checks both columns: 3000 * 10 + 0 is 30000. Had an overlap of 0 been taken for
  // unset, the default of 1000 would give 31000.
  EXPECT_EQ(count("SELECT chunk_size * 10 + overlap FROM transcript_chunks"), 30000);
}

// The process row is written by the first start, by its completion and by the restart, which makes
// revision 3. The transcript row is written only by the two starts, so it stands at 2. The old
// result stays in place beside its copy while the new run is pending.
TEST_F(SummaryProcessTest, ARestartBacksUpTheEarlierResult) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  running();
  const SummaryProcess p = process();
  EXPECT_EQ(p.status, "PENDING");
  EXPECT_EQ(p.result, std::string(R"({"v":1})"));
  EXPECT_EQ(p.result_backup, std::string(R"({"v":1})"));
  // Equal times show that the backup was taken in the same write that reset the row.
  EXPECT_EQ(p.result_backup_timestamp, p.updated_at);
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(count("SELECT rev FROM summary_processes"), 3);
  EXPECT_EQ(count("SELECT rev FROM transcript_chunks"), 2);
}

// The four cases are an id that does not exist, a meeting marked as deleted, a meeting of another
// workspace and no id at all. All of them must give the same text, so the reply does not tell a
// caller which one applied.
TEST_F(SummaryProcessTest, AMeetingThatIsNotActiveHereIsRefusedAndNothingIsWritten) {
  const std::string deleted =
      TranscriptsRepository::save_transcript(pool(), a_, "Gone", segments(1), std::nullopt).value();
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + deleted + "'");
  const std::string elsewhere =
      TranscriptsRepository::save_transcript(pool(), b_, "Theirs", segments(1), std::nullopt).value();
  for (const std::optional<std::string>& id :
       {std::optional<std::string>("meeting-unknown"), std::optional(deleted), std::optional(elsewhere),
        std::optional<std::string>()}) {
    auto g = gate();
    auto r = request("");
    r.meeting_id = id;
    auto reply = start(g, std::move(r));
    ASSERT_FALSE(reply) << id.value_or("(no id)");
    EXPECT_EQ(reply.error().message(), kUnavailable);
  }
  // No thread was launched in any of the cases, so no gate was ever entered.
  EXPECT_TRUE(threads_.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 0);
  EXPECT_EQ(api_cancel_summary(pool(), a_, *runs_, "meeting-unknown")->at("message"), kNoRun);
}

TEST_F(SummaryProcessTest, AFailedTranscriptWriteTakesTheProcessWriteBackWithIt) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  // The transcript row now belongs to another workspace: its guarded write touches nothing.
  exec("UPDATE transcript_chunks SET workspace_id = 'other-workspace'");
  // Read after the row is complete and before the refused start. The start writes the process row
  // first and the transcript row second, so an unchanged revision shows that the first write was
  // undone with the second.
  const std::int64_t rev = count("SELECT rev FROM summary_processes");
  auto g = gate();
  auto reply = start(g, request(meeting_));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "Failed to save transcript data: encountered unexpected or invalid data: Parent meeting is unavailable in "
            "this workspace");
  EXPECT_TRUE(threads_.empty());
  const SummaryProcess p = process();
  EXPECT_EQ(p.status, "completed");  // not a PENDING row that no run would end
  EXPECT_EQ(p.result_backup, std::nullopt);
  EXPECT_EQ(count("SELECT rev FROM summary_processes"), rev);
}

TEST_F(SummaryProcessTest, RedactedTextIsStoredAndHandedToTheRun) {
  // The three values are enabled, the default patterns and the custom terms.
  ASSERT_TRUE(database::repositories::SettingsRepository::save_redaction_config(pool(), a_, {true, true, {}}));
  auto g = gate();
  auto r = request(meeting_);
  r.text = "Write to anna@example.com today";
  ASSERT_TRUE(start(g, std::move(r)));
  g->wait_entered();
  const auto stored = text("SELECT transcript_text FROM transcript_chunks");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("anna@example.com"), std::string::npos) << *stored;
  // The stored text and the text given to the run must be the same redacted one, or the two would
  // disagree about what the summary was made from.
  EXPECT_EQ(g->inputs->transcript_text, *stored);

  // Enabled without default patterns and only blank terms: nothing changes.
  ASSERT_TRUE(database::repositories::SettingsRepository::save_redaction_config(pool(), a_, {true, false, {" ", ""}}));
  // The first run has to end before the next start, which would otherwise be refused because the
  // meeting still has a live run.
  g->release();
  join();
  auto plain = gate();
  auto again = request(meeting_);
  again.text = "Write to anna@example.com today";
  ASSERT_TRUE(start(plain, std::move(again)));
  plain->wait_entered();
  EXPECT_EQ(plain->inputs->transcript_text, "Write to anna@example.com today");
  EXPECT_EQ(text("SELECT transcript_text FROM transcript_chunks"), std::string("Write to anna@example.com today"));
}

TEST_F(SummaryProcessTest, CancellingWithoutARunChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  const std::int64_t rev = count("SELECT rev FROM summary_processes");
  EXPECT_EQ(cancel_message(), kNoRun);
  EXPECT_EQ(process().status, "completed");
  // The same revision shows that the row was not even rewritten with equal values.
  EXPECT_EQ(count("SELECT rev FROM summary_processes"), rev);
}

TEST_F(SummaryProcessTest, CancellingARunRestoresTheBackupAndALateCompletionKeepsTheCancel) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  auto g = running();
  // The cancel writes the row at once, without waiting for the generation, which is still held at
  // its gate here.
  EXPECT_EQ(cancel_message(), kCancelled);
  EXPECT_EQ(cancel_message(), kCancelled);  // the run is still registered, cancelled
  SummaryProcess p = process();
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.error, std::string("Generation was cancelled by user"));
  EXPECT_EQ(p.result, std::string(R"({"v":1})"));
  EXPECT_EQ(p.result_backup, std::nullopt);
  EXPECT_EQ(p.result_backup_timestamp, std::nullopt);
  // Taken after the cancel, so any write by the late completion would show up as a higher number.
  const std::int64_t rev = count("SELECT rev FROM summary_processes");

  // Makes the order certain: the generation has seen the cancel before it is allowed to answer
  // with its result.
  g->wait_cancel_seen();
  g->release();  // the generation answers a result all the same
  join();
  p = process();
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.result, std::string(R"({"v":1})"));
  EXPECT_EQ(count("SELECT rev FROM summary_processes"), rev);
  EXPECT_EQ(cancel_message(), kNoRun);
}

TEST_F(SummaryProcessTest, AFailureThatMentionsCancellingIsAFailure) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  auto g = gate();
  // The wording of an error must not decide how the run ends: nobody cancelled this one, so it has
  // to be recorded as failed, with the earlier result put back.
  g->answer = fail(std::string("Request cancelled by the provider"));
  g->release();
  ASSERT_TRUE(start(g, request(meeting_)));
  join();
  const SummaryProcess p = process();
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.error, std::string("Request cancelled by the provider"));
  EXPECT_EQ(p.result, std::string(R"({"v":1})"));
  EXPECT_EQ(p.result_backup, std::nullopt);
}

// A burst of starts makes one run; a run that outlives its cancel may finish
// beside the run started after it, but never ends that run's row.
TEST_F(SummaryProcessTest, OneLiveRunPerMeetingAndALateEndKeepsToItsOwnRun) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  auto first = running();
  // Stands at 3 here, after the first start, its completion and the second start; the twenty
  // refusals must leave it there.
  const int rev = count("SELECT rev FROM summary_processes WHERE meeting_id = " + quoted());
  for (int i = 0; i < 20; ++i) {
    auto refused = start(gate(), request(meeting_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kSummaryAlreadyRunning);
  }
  EXPECT_EQ(count("SELECT rev FROM summary_processes WHERE meeting_id = " + quoted()), rev) << "a refusal wrote";
  // completed_run emptied the list, so the one thread in it belongs to the run that is still held.
  EXPECT_EQ(threads_.size(), 1u) << "a refused start spawned a run";

  EXPECT_EQ(cancel_message(), kCancelled);
  first->wait_cancel_seen();
  EXPECT_EQ(process().status, "cancelled");
  // A cancelled run no longer blocks the meeting, even though its thread has not returned yet.
  auto second = running();  // the cancelled run is still finishing
  // A value of its own, so that a late write by the first run could not be mistaken for any other
  // result. It is set before the release, since the generation reads it on its way out.
  first->answer = SummaryOutcome{{{"v", 99}}, 1};
  first->release();
  // Only the first thread is joined: the second run is still held, and the join() helper would
  // wait for it without end. The threads are in the order of their starts, so the front one is the
  // cancelled run.
  threads_.front().join();
  threads_.erase(threads_.begin());
  EXPECT_EQ(process().status, "PENDING") << "the cancelled run ended the next run's row";
  EXPECT_EQ(process().result_backup, std::string(R"({"v":1})"));

  EXPECT_EQ(cancel_message(), kCancelled);  // the second run is reachable
  second->wait_cancel_seen();
  second->release();
  join();
  EXPECT_EQ(process().status, "cancelled");
  EXPECT_EQ(process().result, std::string(R"({"v":1})"));
  EXPECT_EQ(cancel_message(), kNoRun);
  ASSERT_NO_FATAL_FAILURE(completed_run(2));  // a start after the end is taken again
  EXPECT_EQ(process().result, std::string(R"({"v":2})"));
}

TEST_F(SummaryProcessTest, AFailureRecordRestoresTheBackup) {
  ASSERT_NO_FATAL_FAILURE(completed_run(1));
  auto g = running();
  log::Capture capture;
  // Called directly while a run is pending, so the row has a backup that the failure can put back.
  mark_summary_failed(pool(), a_, meeting_, "Failed to load redaction configuration: disk");
  EXPECT_TRUE(capture.contains("Processing failed for meeting_id " + meeting_ +
                               ": Failed to load redaction configuration: disk"));
  const SummaryProcess p = process();
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.result, std::string(R"({"v":1})"));
  EXPECT_EQ(p.result_backup, std::nullopt);
  EXPECT_EQ(p.result_backup_timestamp, std::nullopt);
  // Without a process row nothing is written and nothing fails.
  mark_summary_failed(pool(), a_, "meeting-unknown", "x");
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 1);
}

TEST_F(SummaryProcessTest, TheCommandsCheckTheCallersRole) {
  // A viewer may read but not change, and a caller without roles may do neither. The contexts are
  // copies of a_, so the role is the only thing that differs from an allowed call.
  AuthContext viewer = a_;
  viewer.roles = {Role::Viewer};
  AuthContext nobody = a_;
  nobody.roles = {};
  const std::string change = "Not authorized to change meeting intelligence";

  auto g = gate();
  // Spelled out because the start() helper passes a_ as the caller.
  auto refused = api_process_transcript(manager_->pool(), viewer, request(meeting_), runs_, g->generation(g),
                                        [this](std::function<void()> t) { threads_.emplace_back(std::move(t)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), change);
  // The role is checked before anything is written, so the refusal leaves no process row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 0);

  auto run = running();
  auto cancel = api_cancel_summary(pool(), viewer, *runs_, meeting_);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), change);
  EXPECT_EQ(process().status, "PENDING");

  EXPECT_EQ(api_get_summary(pool(), nobody, meeting_).error().message(), "Not authorized to read meeting intelligence");
  EXPECT_EQ(api_get_summary(pool(), viewer, meeting_)->at("status"), "PENDING");
  const ordered_json edited = {{"summary_json", ordered_json::array()}};
  EXPECT_EQ(api_save_meeting_summary(pool(), viewer, meeting_, edited).error().message(), change);
  EXPECT_EQ(api_save_meeting_summary(pool(), nobody, meeting_, edited).error().message(), change);
  // Both refused saves would have stored a result in this row, which has none yet.
  EXPECT_FALSE(process().result);
  run->release();
  join();
  // The viewer's refused cancel must not have stopped the run. The thread has been joined, so the
  // flag can be read without the lock.
  EXPECT_FALSE(run->saw_cancel);
}

TEST_F(SummaryProcessTest, TheStatusQueryReportsIdleAndTheStoredProcess) {
  // Returns the whole reply as text, so the comparisons below cover the order of the keys as well
  // as their values.
  auto idle = [&](const std::string& id, const AuthContext& ctx) {
    auto r = api_get_summary(pool(), ctx, id);
    EXPECT_TRUE(r) << r.error();
    return r ? r->dump() : "";
  };
  const std::string nulls = R"(,"start":null,"end":null,"data":null,"error":null})";
  EXPECT_EQ(idle(meeting_, a_), R"({"status":"idle","meetingName":"Wöchentlich","meeting_id":")" + meeting_ + "\"" + nulls);
  for (const std::string id : {"meeting-unknown", ""}) {
    EXPECT_EQ(idle(id, a_), R"({"status":"idle","meetingName":null,"meeting_id":")" + id + "\"" + nulls);
  }
  // A process without its transcript row, and a process seen from another workspace.
  ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(pool(), a_, meeting_));
  EXPECT_EQ(idle(meeting_, a_), R"({"status":"idle","meetingName":"Wöchentlich","meeting_id":")" + meeting_ + "\"" + nulls);

  auto run = running();
  // From the other workspace even the title is null, so the reply has the same form as the one for
  // a meeting that does not exist.
  EXPECT_EQ(idle(meeting_, b_), R"({"status":"idle","meetingName":null,"meeting_id":")" + meeting_ + "\"" + nulls);
  log::Capture capture;
  auto pending = api_get_summary(pool(), a_, meeting_).value();
  EXPECT_EQ(pending["status"], "PENDING");
  EXPECT_EQ(pending["meetingName"], "Wöchentlich");
  EXPECT_TRUE(pending["start"].is_string());
  EXPECT_TRUE(pending["start"].get<std::string>().ends_with("+00:00")) << pending["start"];
  EXPECT_TRUE(pending["end"].is_null());
  EXPECT_TRUE(pending["data"].is_null());
  // The log records that a title is present and its length in characters, 11 and not the 12 bytes,
  // and the line below checks that the title itself stays out of it.
  EXPECT_TRUE(capture.contains("meeting_title_present: true, meeting_title_chars: 11"));
  EXPECT_FALSE(capture.contains("Wöchentlich"));
  run->release();
  join();

  auto done = api_get_summary(pool(), a_, meeting_).value();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["data"].dump(), R"({"markdown":"new"})");
  EXPECT_TRUE(done["end"].is_string());
  // The stored result is passed on as it parses, or as null when it does not.
  exec("UPDATE summary_processes SET result = '\"just text\"', error = 'kept'");
  EXPECT_EQ(api_get_summary(pool(), a_, meeting_)->at("data"), "just text");
  exec("UPDATE summary_processes SET result = '{not json'");
  auto broken = api_get_summary(pool(), a_, meeting_).value();
  // A result that does not parse costs only the data field; the status and the error still come
  // from the row.
  EXPECT_TRUE(broken["data"].is_null());
  EXPECT_EQ(broken["status"], "completed");
  EXPECT_EQ(broken["error"], "kept");
}

}  // namespace
}  // namespace pelko::summary
