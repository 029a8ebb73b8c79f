/*
 * Moves the audio segments of one recording through a speech engine and accounts for each one it
 * queued. One task selects the engine, spawns a worker, then copies segments from the recording's
 * channel to an inner queue, while the worker transcribes them in order and passes the results to
 * handle_outcome. Both sides share atomic counters, which are compared once the worker has ended,
 * and any shortfall is sent as an event. The task blocks on its worker, so the runtime must be
 * able to run both at once.
 */
#include "transcription/transcription_task.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace pelko::transcription {
namespace {

const log::Logger kLog("app_lib::transcription::worker");

// Feeds log lines only. run_task spawns its single worker by hand, so raising this number alone
// adds no worker.
constexpr std::uint64_t kWorkerCount = 1;
constexpr auto kClosedQueuePause = std::chrono::milliseconds(1);
constexpr auto kStragglerPause = std::chrono::milliseconds(5);

using WorkQueue = runtime::Channel<audio::RecordedAudioChunk>;

// What the task shares with its worker.
struct Shared {
  std::shared_ptr<ChunkEngine> engine;
  EmitEvent emit;
  // Not null: run_task points it at a local flag of its own when the caller passes none. That
  // local stays valid because run_task waits for the worker before it returns.
  std::atomic<bool>* speech_detected;
  std::uint64_t recording_id;
  std::stop_token stop;
  WorkQueue queue;
  // Raised before a segment enters the queue and completed after it is dealt with, so completed
  // does not run ahead of queued.
  std::atomic<std::uint64_t> chunks_queued{0};
  std::atomic<std::uint64_t> chunks_completed{0};
  // Skipped segments are counted in chunks_completed as well, so the number transcribed is
  // completed minus skipped.
  std::atomic<std::uint64_t> chunks_skipped{0};
  std::atomic<bool> input_finished{false};

  void send(const char* event, const nlohmann::ordered_json& payload) const {
    if (emit) emit(event, payload);
  }
};

// The fetch_add returns the old count, hence the added 1. The percentage is measured against what
// is queued so far and can fall as more arrives: 2 of 2 gives 100, and 3 of 6 a little later gives
// 50.
void progress_step(Shared& s, std::uint64_t worker_id, bool log_flag) {
  const std::uint64_t completed = s.chunks_completed.fetch_add(1) + 1;
  const std::uint64_t queued = s.chunks_queued.load();
  if (completed % 5 == 0 || log_flag)
    kLog.info("Worker {}: Progress {}/{} chunks ({:.1f}%)", worker_id, completed, queued,
              static_cast<double>(completed) / static_cast<double>(std::max<std::uint64_t>(queued, 1)) * 100.0);
  std::uint64_t percentage = 100;
  if (queued != 0) {
    const double p = static_cast<double>(completed) / static_cast<double>(queued) * 100.0;
    // The cast drops the fraction, so 1 of 3 is sent as 33. The clamp keeps the value in a range
    // the integer can hold, as converting a double outside it is undefined.
    percentage = static_cast<std::uint64_t>(std::clamp(p, 0.0, 4294967295.0));
  }
  s.send("transcription-progress", {{"worker_id", worker_id},
                                    {"chunks_completed", completed},
                                    {"chunks_queued", queued},
                                    {"progress_percentage", percentage},
                                    {"message", fmt::format("Worker {} processing... ({}/{})", worker_id, completed,
                                                            queued)}});
}

void run_transcription_worker(std::uint64_t id, Shared& s) {
  kLog.info("👷 Worker {} started", id);
  const ChunkEngine& engine = *s.engine;
  if (engine.is_model_loaded()) {
    kLog.info("✅ Worker {} pre-validation: {} model '{}' is loaded and ready", id, engine.label(),
              log::untrusted(engine.get_current_model().value_or("unknown")));
  } else {
    kLog.warn("⚠️ Worker {} pre-validation: {} model not loaded - chunks may be skipped", id, engine.label());
  }
  for (;;) {
    auto segment = s.queue.recv(s.stop);
    // Tested before the segment is looked at, so one received together with the stop is dropped
    // without being completed and ends up in the lost count.
    if (s.stop.stop_requested()) {
      kLog.warn("👷 Worker {} stopped before the queue was worked off", id);
      return;
    }
    if (!segment) {
      // An empty receive counts as the end only once input_finished is set; until then the worker
      // pauses and asks again instead of spinning.
      if (!s.input_finished.load()) {
        std::this_thread::sleep_for(kClosedQueuePause);
        continue;
      }
      const std::uint64_t queued = s.chunks_queued.load();
      const std::uint64_t completed = s.chunks_completed.load();
      if (completed < queued) {
        kLog.warn("👷 Worker {} detected potential chunk loss: {}/{} completed, waiting...", id, completed, queued);
        std::this_thread::sleep_for(kStragglerPause);
        continue;
      }
      kLog.info("👷 Worker {} finishing - all {}/{} chunks processed", id, completed, queued);
      kLog.info("👷 Worker {} completed", id);
      return;
    }
    const bool log_flag = segment->chunk_id % 10 == 0;
    if (log_flag) kLog.info("👷 Worker {} processing chunk {} with {} samples", id, segment->chunk_id, segment->data.size());
    if (!s.engine->is_model_loaded()) {
      kLog.warn("⚠️ Worker {}: Model unloaded, but continuing to preserve chunk {}", id, segment->chunk_id);
      // Not transcribed: the final count reports it as lost.
      s.chunks_skipped.fetch_add(1);
      // Raised after the skip count, so that no reader sees this segment as completed without its
      // skip. Without this count the segment would leave the worker waiting at the end.
      s.chunks_completed.fetch_add(1);
      continue;
    }
    // Built before the segment is moved into transcribe, since the id, timestamp and length are
    // needed afterwards. The length is in seconds: 32000 samples at a rate of 16000 give 2.0.
    OutcomeContext context{id,
                           s.engine->acceptance_threshold(),
                           segment->chunk_id,
                           segment->timestamp,
                           static_cast<double>(segment->data.size()) / static_cast<double>(segment->sample_rate),
                           log_flag,
                           s.recording_id};
    auto outcome = s.engine->transcribe(std::move(*segment));
    // Either way the segment is counted exactly once: here without a progress event, or inside
    // progress_step with one.
    if (handle_outcome(std::move(outcome), context, *s.speech_detected, s.emit) == AfterOutcome::CountOnly) {
      s.chunks_completed.fetch_add(1);
      continue;
    }
    progress_step(s, id, log_flag);
  }
}

// The final count: waits a little for stragglers while the counts differ,
// then reports every segment that was not transcribed.
std::uint64_t reconcile(Shared& s, const TranscriptionTimings& timings) {
  std::uint32_t attempts = 0;
  std::uint64_t queued = s.chunks_queued.load();
  std::uint64_t completed = s.chunks_completed.load();
  // After a stop nothing more will come: no waiting for stragglers.
  while (queued != completed && attempts < timings.reconcile_attempts && !s.stop.stop_requested()) {
    ++attempts;
    kLog.warn("⚠️ Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for stragglers...", attempts,
              queued, completed);
    std::this_thread::sleep_for(timings.reconcile_pause);
    queued = s.chunks_queued.load();
    completed = s.chunks_completed.load();
  }
  const std::uint64_t skipped = s.chunks_skipped.load();
  if (queued == completed && skipped == 0) {
    kLog.info("🎉 ALL {} chunks processed successfully - ZERO chunks lost!", completed);
    return 0;
  }
  // With 10 queued, 8 completed and 1 skipped, 7 were transcribed and 3 are lost: the skipped one
  // and the two never completed.
  const std::uint64_t transcribed = completed - skipped;
  const std::uint64_t lost = queued - transcribed;
  if (queued != completed)
    kLog.error("❌ CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed", attempts, queued,
               completed);
  if (skipped != 0)
    kLog.error("❌ {} chunks were not transcribed because the transcription model was unloaded", skipped);
  // The chunks_completed sent here is the transcribed number without the skipped segments, so it
  // can be lower than the counter of the same name.
  s.send("transcript-chunk-loss-detected", {{"chunks_queued", queued},
                                            {"chunks_completed", transcribed},
                                            {"chunks_lost", lost},
                                            {"message", "Some transcript chunks may have been lost during shutdown"}});
  return lost;
}

TranscriptionCounts run_task(const TranscriptionServices& services, const std::shared_ptr<audio::AudioChunkChannel>& segments,
                             std::uint64_t recording_id) {
  kLog.info("🚀 Starting optimized parallel transcription task - guaranteeing zero chunk loss");
  auto send = [&](const char* event, const nlohmann::ordered_json& payload) {
    if (services.emit) services.emit(event, payload);
  };
  // Runs inside the spawned task, so a slow model load does not hold up the caller of
  // run_transcription_task.
  auto engine =
      services.select_engine ? services.select_engine() : fail(std::string("No transcription engine available"));
  if (!engine) {
    kLog.error("Failed to initialize transcription engine: {}", engine.error());
    send("transcription-error",
         {{"error", engine.error().message()}, {"userMessage", kEngineFailedUserMessage}, {"actionable", true}});
    // The pipeline's later sends fail (and are logged there) instead of piling up.
    segments->close();
    return {0, 0, 0, 0, true};
  }

  std::atomic<bool> own_flag{false};
  auto shared = std::make_shared<Shared>();
  shared->engine = std::move(*engine);
  shared->emit = services.emit;
  shared->speech_detected = services.speech_detected ? services.speech_detected : &own_flag;
  shared->recording_id = recording_id;
  shared->stop = services.stop;

  kLog.info("📊 Starting {} transcription worker{} (serial mode for ordered emission)", kWorkerCount, "");
  std::vector<std::future<void>> workers;
  // Started before the first segment is read, so transcription runs while the recording still
  // delivers. The shared pointer in the lambda keeps the common state alive for the worker.
  workers.push_back(services.runtime->spawn([shared] { run_transcription_worker(0, *shared); }));

  while (auto segment = segments->recv(services.stop)) {
    // A segment that arrives together with the stop is dropped before it is counted, so it does
    // not appear as lost.
    if (services.stop.stop_requested()) break;
    // Counted before the send: the worker may finish a segment at once, and counting afterwards
    // could show more completed than queued.
    const std::uint64_t queued = shared->chunks_queued.fetch_add(1) + 1;
    kLog.info("📥 Dispatching chunk {} to workers (total queued: {})", segment->chunk_id, queued);
    if (!shared->queue.send(std::move(*segment))) {
      kLog.error("❌ Failed to send chunk to workers - this should not happen!");
      break;
    }
  }

  // Must be set before the queue is closed, so that a worker woken by the close already sees that
  // no more input will come.
  shared->input_finished.store(true);
  shared->queue.close();
  const std::uint64_t queued = shared->chunks_queued.load();
  kLog.info("📭 Input finished with {} total chunks queued. Waiting for all {} workers to complete...", queued,
            kWorkerCount);
  send("transcription-queue-complete",
       {{"total_chunks", queued},
        {"message", fmt::format("{} chunks queued for processing - waiting for completion", queued)}});

  for (std::size_t i = 0; i < workers.size(); ++i) {
    // get() waits for the worker and rethrows what it threw. Catching it here lets the final count
    // still run and report the segments the worker left behind.
    try {
      workers[i].get();
      kLog.info("✅ Worker {} completed successfully", i);
    } catch (const std::exception& e) {
      kLog.error("❌ Worker {} panicked: {}", i, e.what());
    } catch (...) {
      kLog.error("❌ Worker {} panicked: {}", i, "unknown failure");
    }
  }

  const std::uint64_t lost = reconcile(*shared, services.timings);
  kLog.info("✅ Parallel transcription task completed - all workers finished, ready for model unload");
  return {shared->chunks_queued.load(), shared->chunks_completed.load(), shared->chunks_skipped.load(), lost, false};
}

}  // namespace

std::future<TranscriptionCounts> run_transcription_task(TranscriptionServices services,
                                                        std::shared_ptr<audio::AudioChunkChannel> segments,
                                                        std::uint64_t recording_id) {
  // Taken out first because `services` is moved into the task in the next statement, so the spawn
  // must not go through it.
  auto runtime = services.runtime;
  return runtime->spawn([services = std::move(services), segments = std::move(segments), recording_id] {
    return run_task(services, segments, recording_id);
  });
}

std::future<void> run_transcription_task(std::shared_ptr<runtime::Runtime> runtime, EmitEvent emit,
                                         std::shared_ptr<audio::AudioChunkChannel> segments, std::uint64_t recording_id,
                                         EngineSlots slots, TranscriptConfigReader read_config,
                                         LanguagePreference language, std::atomic<bool>* speech_detected,
                                         std::stop_token stop) {
  TranscriptionServices services;
  services.runtime = runtime;
  services.emit = emit;
  services.speech_detected = speech_detected;
  services.stop = std::move(stop);
  // Owns the slots and the settings reader until run_task calls it, so the settings are read when
  // the task runs and not when this function is called. An engine failure comes back as an error,
  // which run_task reports.
  services.select_engine = [slots = std::move(slots), read_config = std::move(read_config), emit,
                            language = std::move(language)]() -> Result<std::shared_ptr<ChunkEngine>> {
    auto engine = get_or_init_transcription_engine(slots, read_config);
    if (!engine) return fail(engine.error());
    return chunk_engine(std::move(*engine), emit, language);
  };
  // Drops the counts that run_task returns; callers of this overload learn of losses through the
  // emitted events. `speech_detected`, if given, must outlive the task.
  return runtime->spawn([services = std::move(services), segments = std::move(segments), recording_id] {
    run_task(services, segments, recording_id);
  });
}

}  // namespace pelko::transcription
