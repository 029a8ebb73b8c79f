// The parallel processor over transcribers the test controls: the order chunks
// are taken in, the retry rule, pauses (the user's and the machine's), stop,
// restarts, and starts that cannot go ahead.

#include "whisper_engine/parallel_processor.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixed_system_info.hpp"
#include "scripted_transcriber.hpp"

namespace pelko::whisper_engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Machine;
using testing::Script;
using testing::chunks;
using testing::scripted;

// Events as a list, and a wait for the run to end.
struct Events {
  // Guards the list, which the processor's threads append to while the test reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProcessingEvent> all;
  // The sink keeps a pointer to this object, so Events must outlive the processor. The tests
  // declare it before the processor, which is therefore destroyed first.
  ParallelProcessor::EventSink sink() {
    return [this](const ProcessingEvent& e) {
      {
        std::lock_guard lock(mu);
        all.push_back(e);
      }
      cv.notify_all();
    };
  }
  // Copies the events of kind T in the order they were posted, so the caller can look at them
  // without the lock while more arrive.
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& e : all) {
      if (auto* t = std::get_if<T>(&e.value)) out.push_back(*t);
    }
    return out;
  }
  // Waits until an event of kind T has been posted.
  template <class T>
  bool wait_for() {
    // Every check scans the whole list, so an event posted before the call counts as well. The
    // time limit turns a hang into a failed assertion.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      for (const auto& e : all) {
        if (std::holds_alternative<T>(e.value)) return true;
      }
      return false;
    });
  }
  // Counts over the life of this object, not per run: a test that starts two runs with one worker
  // each has to wait for two.
  bool wait_for_stopped_workers(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      std::size_t stopped = 0;
      for (const auto& e : all) stopped += std::holds_alternative<ProcessingEvent::WorkerStopped>(e.value);
      return stopped >= n;
    });
  }
};

ParallelConfig config(std::size_t workers, uint32_t retries = 3) {
  ParallelConfig c;
  c.max_workers = workers;
  c.max_retries = retries;
  // A short watch period, so that the machine's pauses and resumes show within the sleeps of the
  // tests.
  c.resource_check_interval_ms = 20;
  c.min_pause_spacing_ms = 0;
  return c;
}

TEST(ParallelProcessor, OneWorkerTakesTheLastChunkFirst) {
  Machine machine;
  auto script = std::make_shared<Script>();
  Events events;
  ParallelProcessor p(config(1), machine.monitor, scripted(script), events.sink());
  ASSERT_TRUE(p.start_processing(chunks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "tiny"));
  // A worker ends by itself once no work is left, so its WorkerStopped event marks the end of the
  // run without a call to stop().
  ASSERT_TRUE(events.wait_for_stopped_workers(1));
  EXPECT_THAT(script->seen(), ElementsAre(9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  const auto status = p.get_status();
  EXPECT_EQ(status.completed_chunks, 10u);
  EXPECT_EQ(status.total_chunks, 10u);
  // The first completed chunk is the last one given. The scripted text is built from the first
  // sample, which carries the id, so it also shows that the right audio reached the transcriber.
  ASSERT_EQ(events.of<ProcessingEvent::ChunkCompleted>().front().result.text, "chunk 9");
  EXPECT_EQ(events.of<ProcessingEvent::ChunkCompleted>().front().result.model_name, "tiny");
}

// The limit counts retries, not attempts: with 3, chunk 2 is tried four times, with retry counts 0
// to 3, and only the last failure says that no retry follows. The order is then 2, 2, 2, 2, 1, 0;
// with a limit of 0 it is 2, 1, 0.
TEST(ParallelProcessor, AFailingChunkIsRetriedBeforeNewOnesUpToTheLimit) {
  struct Case {
    uint32_t max_retries;
    std::vector<uint32_t> retry_counts;
    std::vector<bool> will_retry;
  };
  for (const Case& c : {Case{3, {0, 1, 2, 3}, {true, true, true, false}}, Case{0, {0}, {false}}}) {
    SCOPED_TRACE(c.max_retries);
    Machine machine;
    auto script = std::make_shared<Script>();
    // Chunk 2 is last in the list and so is taken first, which leaves two new chunks that its
    // retries have to come before.
    script->failing = {2};
    Events events;
    ParallelProcessor p(config(1, c.max_retries), machine.monitor, scripted(script), events.sink());
    ASSERT_TRUE(p.start_processing(chunks({0, 1, 2}), "tiny"));
    ASSERT_TRUE(events.wait_for_stopped_workers(1));
    std::vector<uint32_t> counts;
    std::vector<bool> retry;
    for (const auto& f : events.of<ProcessingEvent::ChunkFailed>()) {
      EXPECT_EQ(f.failure.chunk_id, 2u);
      EXPECT_EQ(f.failure.error, "Transcription failed for chunk 2: scripted failure");
      counts.push_back(f.failure.retry_count);
      retry.push_back(f.failure.will_retry);
    }
    EXPECT_EQ(counts, c.retry_counts);
    EXPECT_EQ(retry, c.will_retry);
    // The retries come before chunks 1 and 0 are taken.
    std::vector<uint32_t> expected(c.retry_counts.size(), 2);
    expected.push_back(1);
    expected.push_back(0);
    EXPECT_EQ(script->seen(), expected);
    const auto status = p.get_status();
    // Four failed attempts still make one failed chunk, and the run carries on to complete the
    // other two.
    EXPECT_EQ(status.failed_chunks, 1u);
    EXPECT_EQ(status.completed_chunks, 2u);
  }
}

TEST(ParallelProcessor, TheUsersPauseOutlastsTheMachinesResume) {
  Machine machine;  // always within its limits: the watch loop would resume every 20 ms
  auto script = std::make_shared<Script>();
  script->hold = true;
  Events events;
  ParallelProcessor p(config(1), machine.monitor, scripted(script), events.sink());
  ASSERT_TRUE(p.start_processing(chunks({0, 1, 2}), "tiny"));
  ASSERT_TRUE(script->wait_holding(1));  // chunk 2 is being transcribed
  // Pausing while chunk 2 is held means that the worker meets the pause as soon as it looks for
  // its next chunk. A pause does not interrupt the chunk in progress, which is why chunk 2 is
  // still seen.
  p.pause();
  script->release();
  std::this_thread::sleep_for(300ms);  // many watch periods pass; nothing can be awaited instead
  EXPECT_THAT(script->seen(), ElementsAre(2)) << "no chunk is taken while the user's pause holds";
  EXPECT_TRUE(p.get_status().is_paused);
  EXPECT_TRUE(events.of<ProcessingEvent::Resumed>().empty());
  p.resume();
  ASSERT_TRUE(events.wait_for_stopped_workers(1));
  EXPECT_THAT(script->seen(), ElementsAre(2, 1, 0));
}

TEST(ParallelProcessor, TheMachinesLimitsPauseAndTheirEndResumes) {
  Machine machine;
  auto script = std::make_shared<Script>();
  Events events;
  ParallelProcessor p(config(1), machine.monitor, scripted(script), events.sink());
  script->hold = true;
  ASSERT_TRUE(p.start_processing(chunks({0, 1}), "tiny"));
  ASSERT_TRUE(script->wait_holding(1));
  machine.update([](auto& f) { f.available_mb = 100; });  // memory use far above 70 %
  // The release has to wait for this event. Before it, the worker could finish chunk 1 and take
  // chunk 0 ahead of the machine's pause.
  ASSERT_TRUE(events.wait_for<ProcessingEvent::Paused>());
  // front() needs an entry, so this relies on the reason being posted no later than the Paused
  // event awaited above.
  EXPECT_EQ(events.of<ProcessingEvent::ResourceConstraint>().front().reason, "Memory usage too high");
  script->release();
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(script->seen(), ElementsAre(1)) << "paused by the machine";
  machine.update([](auto& f) { f.available_mb = 8192; });
  ASSERT_TRUE(events.wait_for_stopped_workers(1));
  EXPECT_THAT(script->seen(), ElementsAre(1, 0));
  // Waiting accepts a Resumed event from either side of the worker's end, since the last chunk
  // takes next to no time.
  EXPECT_TRUE(events.wait_for<ProcessingEvent::Resumed>());
}

TEST(ParallelProcessor, StopWhilePausedTranscribesNothingMoreAndJoinsEveryWorker) {
  Machine machine;
  auto script = std::make_shared<Script>();
  script->hold = true;
  Events events;
  ParallelProcessor p(config(2), machine.monitor, scripted(script), events.sink());
  ASSERT_TRUE(p.start_processing(chunks({0, 1, 2, 3, 4}), "tiny"));
  ASSERT_TRUE(script->wait_holding(2));
  p.pause();
  // The stop blocks until both held chunks end, so it needs a thread of its own. With
  // launch::async it starts at once; a deferred call would not run until get().
  auto stopped = std::async(std::launch::async, [&] { p.stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stop waits for the chunks being transcribed";
  script->release();
  stopped.get();
  // Only the number is checked, because two workers may record their chunks in either order. Five
  // chunks less these two leave the three pending below.
  EXPECT_EQ(script->seen().size(), 2u) << "only the two chunks already taken";
  const auto status = p.get_status();
  EXPECT_TRUE(status.is_stopped);
  EXPECT_EQ(status.pending_chunks, 3u);
  EXPECT_EQ(status.processing_chunks, 0u);
  EXPECT_EQ(events.of<ProcessingEvent::WorkerStopped>().size(), 2u);
}

TEST(ParallelProcessor, ARestartEndsThePreviousRunFirst) {
  Machine machine;
  auto script = std::make_shared<Script>();
  script->hold = true;
  Events events;
  ParallelProcessor p(config(1), machine.monitor, scripted(script), events.sink());
  ASSERT_TRUE(p.start_processing(chunks({0, 1, 2}), "tiny"));
  ASSERT_TRUE(script->wait_holding(1));
  // The restart also blocks on the held chunk, so it runs on another thread while this one watches
  // the old run being stopped.
  auto restarted = std::async(std::launch::async, [&] { return p.start_processing(chunks({7, 8}), "base"); });
  // Once its checks have passed, the restart ends the old run and waits for it.
  while (!p.get_status().is_stopped) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(restarted.wait_for(100ms), std::future_status::timeout) << "the old worker still holds chunk 2";
  script->release();
  ASSERT_TRUE(restarted.get());
  // One stopped worker belongs to the old run and one to the new, so waiting for a single one
  // could return before chunks 8 and 7 are done.
  ASSERT_TRUE(events.wait_for_stopped_workers(2));
  EXPECT_THAT(script->seen(), ElementsAre(2, 8, 7)) << "the old run took nothing after the restart";
  // Three chunks were transcribed in all, 2, 8 and 7, but chunk 2 went with the records of the old
  // run.
  EXPECT_EQ(p.get_status().completed_chunks, 2u) << "the new run's records only";
}

TEST(ParallelProcessor, ARefusedStartLeavesTheRunningRunAlone) {
  Machine machine;
  auto script = std::make_shared<Script>();
  script->hold = true;
  Events events;
  ParallelProcessor p(config(1), machine.monitor, scripted(script), events.sink());
  ASSERT_TRUE(p.start_processing(chunks({0, 1, 2}), "tiny"));
  ASSERT_TRUE(script->wait_holding(1));
  // Two kinds of refusal are tried against the live run: a duplicate id, then a machine over its
  // memory limit.
  EXPECT_FALSE(p.start_processing(chunks({5, 5}), "tiny"));
  machine.update([](auto& f) { f.available_mb = 100; });
  EXPECT_FALSE(p.start_processing(chunks({5}), "tiny"));
  machine.update([](auto& f) { f.available_mb = 8192; });
  // The watch loop may have paused the run during the moment of low memory, so is_paused is not
  // checked here; the order at the end shows that the run went on.
  auto status = p.get_status();
  EXPECT_FALSE(status.is_stopped);
  EXPECT_EQ(status.processing_chunks, 1u);
  EXPECT_EQ(status.pending_chunks, 2u);
  script->release();
  ASSERT_TRUE(events.wait_for_stopped_workers(1));
  EXPECT_THAT(script->seen(), ElementsAre(2, 1, 0));
}

TEST(ParallelProcessor, AWorkerWaitingForWorkLeavesTheQueuesFree) {
  Machine machine;
  auto script = std::make_shared<Script>();
  script->hold = true;
  Events events;
  ParallelProcessor p(config(2), machine.monitor, scripted(script), events.sink());
  ASSERT_TRUE(p.start_processing(chunks({0}), "tiny"));
  // The idle worker may not leave yet: chunk 0 could still fail and come back as a retry.
  ASSERT_TRUE(script->wait_holding(1));  // one worker holds chunk 0, the other waits for it to end
  // The status reads the queues while the other worker waits on them.
  EXPECT_EQ(p.get_status().processing_chunks, 1u);
  EXPECT_EQ(p.get_status().pending_chunks, 0u);
  script->release();
  ASSERT_TRUE(events.wait_for_stopped_workers(2)) << "the waiter learns at once that the run is done";
  EXPECT_THAT(script->seen(), ElementsAre(0));
}

TEST(ParallelProcessor, StartsThatCannotGoAheadChangeNothingOrSayWhy) {
  {
    // Here 900 of 1000 MB are in use, 90 %, so the monitor has the machine over its limit from the
    // outset.
    Machine machine({1000, 100, {10.0f}});
    auto script = std::make_shared<Script>();
    ParallelProcessor p(config(2), machine.monitor, scripted(script));
    auto r = p.start_processing(chunks({0}), "tiny");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cannot start processing: Memory usage too high");
    EXPECT_EQ(p.get_status().total_chunks, 0u);
  }
  {
    // Within the limits when the monitor last looked, over them now: the start looks again.
    Machine machine;
    auto script = std::make_shared<Script>();
    ParallelProcessor p(config(2), machine.monitor, scripted(script));
    machine.update([](auto& f) { f.usage = {95.0f, 95.0f}; });
    auto r = p.start_processing(chunks({0}), "tiny");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cannot start processing: CPU usage too high");
    EXPECT_EQ(p.get_status().total_chunks, 0u);
    // The refusal does not stick: the same processor starts once the figures are back within the
    // limits.
    machine.update([](auto& f) { f.usage = {10.0f, 10.0f}; });
    EXPECT_TRUE(p.start_processing(chunks({0}), "tiny"));
  }
  {
    Machine machine;
    auto script = std::make_shared<Script>();
    ParallelProcessor p(config(2), machine.monitor, scripted(script));
    // The repeated ids are not next to each other, so comparing neighbours alone would miss them.
    auto r = p.start_processing(chunks({0, 1, 0}), "tiny");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Duplicate chunk id: 0");
  }
  {
    Machine machine;
    auto script = std::make_shared<Script>();
    // Every transcriber fails to build, so no worker comes up. The failure arrives after the
    // checks have passed and the chunks are queued, which is why both still count as pending,
    // unlike the refusals above with a total of 0.
    script->refuse_build = "Failed to load model tiny: Model tiny is not downloaded";
    ParallelProcessor p(config(2), machine.monitor, scripted(script));
    auto r = p.start_processing(chunks({0, 1}), "tiny");
    ASSERT_FALSE(r);
    // The long form joins the outer message to its cause.
    EXPECT_EQ(r.error().long_form(), "No worker could start: Failed to load model tiny: Model tiny is not downloaded");
    EXPECT_EQ(p.get_status().pending_chunks, 2u);
  }
  {
    Machine machine;
    auto script = std::make_shared<Script>();
    ParallelProcessor p(config(6), machine.monitor, scripted(script));
    EXPECT_EQ(p.config().max_workers, 4u);
    // The constructor lowers 6 to 4 but does not raise 0. A start with no workers asked for
    // succeeds, whereas one whose workers all fail to build is an error.
    ParallelProcessor none(config(0), machine.monitor, scripted(script));
    ASSERT_TRUE(none.start_processing(chunks({0, 1}), "tiny"));
    EXPECT_EQ(none.get_status().pending_chunks, 2u) << "no worker, every chunk pending";
  }
}

}  // namespace
}  // namespace pelko::whisper_engine
