// The transcription task and its ordered worker, with an engine that plays a
// script, and what the worker makes of each outcome.

#include <atomic>
#include <functional>
#include <stop_token>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/transcription_task.hpp"

namespace pelko::transcription {
namespace {

// Runs the transcription task against a scripted engine and an in-memory event log, then checks
// single outcomes without a task. A Recording bundles the engine, the stop source, the speech flag
// and the log; its transcribe call fills a channel, closes it, starts the task and blocks on the
// result. A test therefore sets the engine's script first and reads the events afterwards. The
// ChunkAcceptance tests hand an outcome straight to handle_outcome and compare the event names and
// the returned verdict.
struct Event {
  std::string name;
  nlohmann::json payload;
};

class Events {
 public:
  // The callback captures this, so the Events object has to outlive every copy of it. The lock
  // lets it be called from a thread other than the test's.
  EmitEvent sink() {
    return [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    };
  }
  // Returns a copy made under the lock, so callers can loop over it while the sink goes on adding.
  std::vector<Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    // all() does the locking. Taking mu_ here as well would deadlock, since std::mutex is not
    // recursive.
    for (const auto& e : all())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.name);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Answers "text <chunk_id>" for each segment; the model counts as unloaded
// from segment `unload_at` on, and segment `throw_at` makes the worker fail.
class ScriptedEngine final : public ChunkEngine {
 public:
  // The maximum value means "never" for both triggers, as the tests' ids are small numbers counted
  // from 0.
  std::uint64_t unload_at = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t throw_at = std::numeric_limits<std::uint64_t>::max();
  // Holds the id after the last segment taken, so is_model_loaded answers for the segment about to
  // come: with unload_at = 3 it turns false once segment 2 has been taken.
  std::atomic<std::uint64_t> next{0};
  // Called before each segment is transcribed.
  std::function<void(std::uint64_t)> before;

  bool is_model_loaded() const override { return next.load() < unload_at; }
  std::optional<std::string> get_current_model() const override { return "scripted"; }
  const char* label() const override { return "Parakeet (direct)"; }
  float acceptance_threshold() const override { return 0.0f; }
  ChunkOutcome transcribe(audio::RecordedAudioChunk segment) override {
    // The hook runs before anything else, so a test can act while this segment is already under
    // way.
    if (before) before(segment.chunk_id);
    next = segment.chunk_id + 1;
    if (segment.chunk_id == throw_at) throw std::runtime_error("engine crashed");
    // No confidence is given, which passes the 0.0 threshold.
    return Transcription{"text " + std::to_string(segment.chunk_id), std::nullopt, false};
  }
};

audio::RecordedAudioChunk segment(std::uint64_t id) {
  // 16000 samples at the VAD rate are read back by the first test as a duration of 1.0. Starts lie
  // two seconds apart, so segment 3 starts at 6.0.
  return {std::vector<float>(16000, 0.1f), audio::VAD_SAMPLE_RATE, static_cast<double>(id) * 2.0, id,
          audio::DeviceType::Microphone};
}

struct Recording {
  Events events;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::create();
  std::atomic<bool> speech{false};

  std::stop_source stop;

  // The services point into this object through the sink, the engine lambda and the speech flag.
  // That holds because get() waits for the task's result before this returns.
  TranscriptionCounts transcribe(std::uint64_t segments, std::uint64_t recording_id = 7) {
    TranscriptionServices s;
    s.stop = stop.get_token();
    s.runtime = runtime;
    s.emit = events.sink();
    s.select_engine = [this]() -> Result<std::shared_ptr<ChunkEngine>> { return engine; };
    s.speech_detected = &speech;
    // A pause of one millisecond keeps the reconciling step from slowing each run.
    s.timings.reconcile_pause = std::chrono::milliseconds(1);
    auto channel = std::make_shared<audio::AudioChunkChannel>();
    for (std::uint64_t i = 0; i < segments; ++i) channel->send(segment(i));
    // Every segment is queued and the channel closed before the task starts, so the task finds a
    // definite end of input and get() can return.
    channel->close();
    return run_transcription_task(std::move(s), channel, recording_id).get();
  }
};

TEST(TranscriptionTask, UpdatesGoOutInSpeechOrderWithTheirRecordingAndEveryCountMatches) {
  Recording run;
  const auto counts = run.transcribe(25);
  EXPECT_EQ(counts.queued, 25u);
  EXPECT_EQ(counts.completed, 25u);

  const auto updates = run.events.named("transcript-update");
  ASSERT_EQ(updates.size(), 25u);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["text"], "text " + std::to_string(i));
    EXPECT_EQ(updates[i]["recording_id"], 7u);
    EXPECT_EQ(updates[i]["chunk_start_time"], 2.0 * static_cast<double>(i));
    EXPECT_EQ(updates[i]["duration"], 1.0);
    // The engine gave no confidence, and the update carries 0.85 in its place.
    EXPECT_EQ(updates[i]["confidence"], 0.85);
    // Only the step between neighbours is checked, so the test does not depend on the number the
    // sequence starts from.
    if (i > 0) {
      EXPECT_EQ(updates[i]["sequence_id"].get<std::uint64_t>(), updates[i - 1]["sequence_id"].get<std::uint64_t>() + 1);
    }
  }
  const auto progress = run.events.named("transcription-progress");
  ASSERT_EQ(progress.size(), 25u);
  EXPECT_EQ(progress.back()["chunks_completed"], 25u);
  EXPECT_EQ(progress.back()["progress_percentage"], 100u);
  EXPECT_EQ(progress.back()["message"], "Worker 0 processing... (25/25)");
  EXPECT_EQ(run.events.named("speech-detected").size(), 1u) << "once per recording";
  const auto complete = run.events.named("transcription-queue-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["total_chunks"], 25u);
  EXPECT_TRUE(run.events.named("transcript-chunk-loss-detected").empty());
}

TEST(TranscriptionTask, AStopBeforeAnySpeechCompletesAnEmptyQueue) {
  Recording run;
  const auto counts = run.transcribe(0);
  EXPECT_EQ(counts.queued, 0u);
  // Comparing the whole list of names also shows that no progress, loss or error event was sent.
  EXPECT_EQ(run.events.names(), std::vector<std::string>{"transcription-queue-complete"});
  EXPECT_EQ(run.events.named("transcription-queue-complete")[0]["message"],
            "0 chunks queued for processing - waiting for completion");
}

TEST(TranscriptionTask, AFailedEngineSelectionSendsOneActionableErrorAndRefusesTheSegments) {
  Events events;
  TranscriptionServices s;
  s.runtime = runtime::Runtime::create();
  s.emit = events.sink();
  s.select_engine = []() -> Result<std::shared_ptr<ChunkEngine>> {
    return fail(std::string("Model 'base' is not downloaded. Please download it first from the settings."));
  };
  // The test never closes this channel, so the refused send at the end can only come from what the
  // task did to it.
  auto channel = std::make_shared<audio::AudioChunkChannel>();
  const auto counts = run_transcription_task(std::move(s), channel, 1).get();
  EXPECT_TRUE(counts.engine_failed);
  const auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "transcription-error");
  EXPECT_EQ(all[0].payload["error"], "Model 'base' is not downloaded. Please download it first from the settings.");
  EXPECT_EQ(all[0].payload["userMessage"], kEngineFailedUserMessage);
  EXPECT_EQ(all[0].payload["actionable"], true);
  EXPECT_FALSE(channel->send(segment(0))) << "the pipeline's later segments are refused, not piled up";
}

// Segments dropped because the model went away are lost transcript, and are
// reported so: never as a complete transcription.
TEST(TranscriptionTask, SegmentsSkippedForAnUnloadedModelAreReportedLost) {
  Recording run;
  // Segments 0, 1 and 2 are transcribed and 3 to 7 are skipped, which makes the five below.
  run.engine->unload_at = 3;
  const auto counts = run.transcribe(8);
  EXPECT_EQ(counts.completed, 8u) << "every segment taken is counted, so the worker ends";
  EXPECT_EQ(counts.skipped, 5u);
  EXPECT_EQ(run.events.named("transcript-update").size(), 3u);
  EXPECT_EQ(run.events.named("transcription-progress").size(), 3u) << "no progress for a skipped segment";
  const auto loss = run.events.named("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0]["chunks_queued"], 8u);
  // Unlike counts.completed, the event leaves skipped segments out: 8 taken less 5 skipped is 3.
  EXPECT_EQ(loss[0]["chunks_completed"], 3u);
  EXPECT_EQ(loss[0]["chunks_lost"], 5u);
}

TEST(TranscriptionTask, AWorkerThatFailsLeavesItsQueueReportedLost) {
  Recording run;
  // Segments 0 and 1 finish and segment 2 throws, so 6 queued less 2 completed leaves 4 lost.
  run.engine->throw_at = 2;
  const auto counts = run.transcribe(6);
  EXPECT_EQ(counts.queued, 6u);
  EXPECT_EQ(counts.completed, 2u);
  EXPECT_EQ(run.events.named("transcript-update").size(), 2u);
  const auto loss = run.events.named("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0]["chunks_lost"], 4u) << "the one in hand and the three still queued";
  EXPECT_EQ(loss[0]["message"], "Some transcript chunks may have been lost during shutdown");
}

TEST(TranscriptionTask, AStopEndsTheTaskSoonAndReportsWhatWasLeft) {
  Recording run;
  run.engine->before = [&run](std::uint64_t chunk) {
    // The hook is called from inside transcribe, so segment 3 still returns its text and segments
    // 0 to 3 make four updates.
    if (chunk == 3) run.stop.request_stop();  // the stop's wait ran out during segment 3
  };
  const auto counts = run.transcribe(10);
  EXPECT_EQ(run.events.named("transcript-update").size(), 4u) << "the segment under way finishes";
  // The loss is tied to the queued count and not to a fixed 6, so the check holds however many
  // segments had been counted as queued when the stop came.
  EXPECT_EQ(counts.lost, counts.queued - 4);
  const auto loss = run.events.named("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0]["chunks_completed"], 4u);
}

// --- What the worker makes of one outcome -----------------------------------

TEST(ChunkAcceptance, ConfidenceThresholdsAndEmptyTextDecideWhatIsSent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    ChunkOutcome outcome;
    float threshold;
    std::vector<std::string> events;
    AfterOutcome after;
  };
  // The threshold is inclusive: 0.3 against 0.3 is sent. NaN compares false with every number, so
  // it is dropped even at 0.0. Dropped text still returns Progress; of these cases only the
  // too-short audio returns CountOnly.
  const Case cases[] = {
      {"Whisper 0.7 accepted", Transcription{"words", 0.7f, true}, 0.3f,
       {"speech-detected", "transcript-update"}, AfterOutcome::Progress},
      {"Whisper 0.16 dropped", Transcription{"words", 0.16f, true}, 0.3f, {}, AfterOutcome::Progress},
      {"exactly at the threshold", Transcription{"words", 0.3f, true}, 0.3f, {"speech-detected", "transcript-update"},
       AfterOutcome::Progress},
      {"no confidence (Parakeet)", Transcription{"words", std::nullopt, false}, 0.0f,
       {"speech-detected", "transcript-update"}, AfterOutcome::Progress},
      {"not a number", Transcription{"words", nan, false}, 0.0f, {}, AfterOutcome::Progress},
      {"text that trims to nothing", Transcription{" \t", 0.9f, false}, 0.0f, {}, AfterOutcome::Progress},
      {"empty audio", std::unexpected(TranscriptionError{TranscriptionError::Kind::AudioTooShort, 0, 1600, {}}), 0.3f,
       {}, AfterOutcome::CountOnly},
      {"an engine failure", std::unexpected(TranscriptionError{TranscriptionError::Kind::EngineFailed, 0, 0, "boom"}),
       0.3f, {"transcription-warning"}, AfterOutcome::Progress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Events events;
    // The flag starts false for each case, so an accepted text announces speech before its update.
    std::atomic<bool> speech{false};
    // The context is filled by position, so these values must follow the order of its fields.
    const OutcomeContext context{0, c.threshold, 10, 1.0, 2.0, true, 3};
    EXPECT_EQ(handle_outcome(c.outcome, context, speech, events.sink()), c.after);
    EXPECT_EQ(events.names(), c.events);
  }
  Events events;
  std::atomic<bool> speech{true};
  handle_outcome(Transcription{"second words", std::nullopt, false}, {}, speech, events.sink());
  EXPECT_EQ(events.names(), std::vector<std::string>{"transcript-update"}) << "speech was already detected";

  EXPECT_EQ(TranscriptionError({TranscriptionError::Kind::AudioTooShort, 0, 1600, {}}).text(),
            "Audio too short: 0 samples (minimum 1600)");
  // A fresh log keeps the warning apart from the update above.
  Events failed;
  handle_outcome(std::unexpected(TranscriptionError{TranscriptionError::Kind::EngineFailed, 0, 0, "boom"}), {}, speech,
                 failed.sink());
  // The payload of a warning is a bare string, not an object with fields.
  EXPECT_EQ(failed.named("transcription-warning")[0], "Transcription engine failed: boom");
}

TEST(ChunkAcceptance, WhisperConfidenceFollowsTheSegmentLengths) {
  // The expected values fit 0.1 plus 0.01 per unit of length, averaged over the segments and
  // capped at 1.0. Lengths 4 and 8 give 0.14 and 0.18, so 0.16; 60 gives 0.7; 500 would give 5.1
  // and is held at 1.0. An empty list gives 0.0, below even a segment of length 0.
  EXPECT_FLOAT_EQ(whisper_confidence({4, 8}), 0.16f);
  EXPECT_FLOAT_EQ(whisper_confidence({60}), 0.7f);
  EXPECT_FLOAT_EQ(whisper_confidence({0}), 0.1f);
  EXPECT_FLOAT_EQ(whisper_confidence({500}), 1.0f);
  EXPECT_FLOAT_EQ(whisper_confidence({}), 0.0f);
}

}  // namespace
}  // namespace pelko::transcription
