/*
 * Runs a list of audio chunks through several worker threads, each with its own transcriber, and
 * reports progress as events. start_processing fills the queues, builds the transcribers and
 * starts the workers; run_worker takes chunks until none are left, and watch_resources pauses and
 * resumes the run as the machine's load changes. run_mu_ lets one start or stop go on at a time,
 * while mu_ guards the queues and flags and is taken inside it. Workers sleep on changed_, so a
 * change that could let one go on must be followed by a notification.
 */
#include "whisper_engine/parallel_processor.hpp"

#include <future>
#include <set>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/runtime/sync.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::parallel_processor");

using Clock = std::chrono::steady_clock;

class EngineTranscriber final : public ChunkTranscriber {
 public:
  EngineTranscriber(std::shared_ptr<WhisperEngine> engine, std::function<std::optional<std::string>()> language)
      : engine_(std::move(engine)), language_(std::move(language)) {}
  Result<std::string> transcribe(std::span<const float> samples, Clock::time_point deadline) override {
    // The language is asked for again with each chunk, so a changed setting applies from the next
    // chunk on.
    return engine_->transcribe_audio(samples, language_ ? language_() : std::nullopt, deadline);
  }

 private:
  std::shared_ptr<WhisperEngine> engine_;
  std::function<std::optional<std::string>()> language_;
};

}  // namespace

// The returned function runs once per worker, on several threads at the same time, so new_engine
// must allow concurrent calls. Models are discovered before loading, and a failure at any step
// reaches start_processing as that worker's error.
TranscriberFactory whisper_transcriber_factory(std::function<Result<std::shared_ptr<WhisperEngine>>()> new_engine,
                                               std::function<std::optional<std::string>()> language) {
  return [new_engine, language](const std::string& model_name) -> Result<std::unique_ptr<ChunkTranscriber>> {
    auto engine = new_engine();
    if (!engine) return fail(Error::wrap(std::move(engine.error()), "Failed to create WhisperEngine"));
    if (auto found = (*engine)->discover_models(); !found) {
      return fail(Error::wrap(std::move(found.error()), fmt::format("Failed to load model {}", model_name)));
    }
    if (auto loaded = (*engine)->load_model(model_name); !loaded) {
      return fail(Error::wrap(std::move(loaded.error()), fmt::format("Failed to load model {}", model_name)));
    }
    return std::unique_ptr<ChunkTranscriber>(new EngineTranscriber(std::move(*engine), language));
  };
}

ParallelProcessor::ParallelProcessor(ParallelConfig config, std::shared_ptr<SystemMonitor> monitor,
                                     TranscriberFactory factory, EventSink events)
    : config_(config), monitor_(std::move(monitor)), factory_(std::move(factory)), events_(std::move(events)) {
  // Repeated here because a processor can be built from a configuration that did not pass through
  // the initialise command.
  if (config_.max_workers > 4) {
    kLog.warn("Limiting workers from {} to {} for system safety", config_.max_workers, 4);
    config_.max_workers = 4;
  }
  kLog.info("Parallel processor initialized with {} workers", config_.max_workers);
}

// The threads use this object's members, so they must be joined before any member is destroyed.
ParallelProcessor::~ParallelProcessor() {
  std::lock_guard run(run_mu_);
  stop_run();
}

// Called with mu_ released, so a sink may ask for the status. Workers, the watcher and callers of
// pause or resume can all post at once, so the sink must cope with concurrent calls. It must not
// start or stop a run from a worker or watcher thread, which would then wait for itself.
void ParallelProcessor::post(ProcessingEvent event) const {
  if (events_) events_(event);
}

Status ParallelProcessor::start_processing(std::vector<AudioChunk> chunks, const std::string& model_name) {
  std::lock_guard run(run_mu_);
  kLog.info("Starting parallel processing of {} chunks with model {}", chunks.size(), log::untrusted(model_name));

  // The processing, completed and failed records are keyed by chunk id, so a second chunk with the
  // same id would overwrite the first one's outcome.
  std::set<uint32_t> ids;
  for (const auto& c : chunks) {
    if (!ids.insert(c.id).second) return fail(fmt::format("Duplicate chunk id: {}", c.id), ErrorKind::InvalidData);
  }

  // The figures of this moment, not of the last time someone asked.
  monitor_->refresh();
  auto status = monitor_->check_resource_constraints();
  if (!status) return fail(std::move(status.error()));
  if (!status->can_proceed) {
    return fail(fmt::format("Cannot start processing: {}",
                            status->constraint_reason().value_or("Resource constraints violated")));
  }
  auto safe = monitor_->calculate_safe_worker_count();
  if (!safe) return fail(std::move(safe.error()));
  const std::size_t n = std::min(*safe, config_.max_workers);
  kLog.info("Calculated safe worker count: {} (system: {}, config: {})", n, *safe, config_.max_workers);

  // A refused start leaves a running run alone; an accepted one never overlaps
  // it: its workers finish their chunk and are joined first.
  stop_run();

  {
    // The old workers are gone, but the status can still be read from another thread. stopped_
    // must be false before the first worker starts, or that worker would leave at once; a pause
    // from the previous run is not carried over.
    std::lock_guard lock(mu_);
    queues_ = Queues{};
    queues_.pending = std::move(chunks);
    user_paused_ = auto_paused_ = false;
    stopped_ = false;
  }

  // Every worker builds its transcriber (engine and model) at once.
  std::vector<std::future<Result<std::unique_ptr<ChunkTranscriber>>>> building;
  for (std::size_t id = 0; id < n; ++id) {
    kLog.info("Creating worker {}", id);
    // The async policy gives each build its own thread; a deferred one would load the models one
    // after another in get().
    building.push_back(std::async(std::launch::async, [this, model_name] { return factory_(model_name); }));
  }
  std::optional<Error> first_failure;
  for (std::size_t id = 0; id < n; ++id) {
    // Results are collected in id order, and a worker starts as soon as its own is collected,
    // while later ones may still be loading. A failed build only reduces the number of workers.
    auto built = building[id].get();
    if (!built) {
      kLog.error("Worker {} could not start: {}", id, built.error().long_form());
      if (!first_failure) first_failure = built.error();
      continue;
    }
    workers_.emplace_back(&ParallelProcessor::run_worker, this, id, model_name, std::move(*built));
  }
  // With n above 0 and no worker created, every build failed, so first_failure is set. Marking the
  // run stopped keeps the status from showing it as active.
  if (n > 0 && workers_.empty()) {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    return fail(Error::wrap(std::move(*first_failure), "No worker could start"));
  }
  watcher_ = std::jthread([this](std::stop_token stop) { watch_resources(stop); });
  kLog.info("Parallel processing started with {} workers", workers_.size());
  return {};
}

void ParallelProcessor::run_worker(std::size_t worker_id, std::string model_name,
                                   std::unique_ptr<ChunkTranscriber> transcriber) {
  kLog.info("Worker {} started", worker_id);
  post({ProcessingEvent::WorkerStarted{worker_id}});
  for (;;) {
    AudioChunk chunk;
    uint32_t retries = 0;
    {
      std::unique_lock lock(mu_);
      // An idle worker stays while another still holds a chunk, because that chunk may fail and
      // come back for a retry. With one chunk left and two workers, the second sleeps until the
      // first records its outcome. It leaves only when both queues and the processing record are
      // empty.
      changed_.wait(lock, [&] {
        if (stopped_) return true;
        if (paused_locked()) return false;
        const bool work = !queues_.retry_queue.empty() || !queues_.pending.empty();
        return work || queues_.processing.empty();
      });
      // Stopping wins over a pause and over waiting work, which stays in the queues.
      if (stopped_) break;
      // Retries go before new chunks. Both queues are emptied from the back, so chunks 0, 1 and 2
      // are taken as 2, 1, 0, and results do not arrive in audio order.
      if (!queues_.retry_queue.empty()) {
        std::tie(chunk, retries) = std::move(queues_.retry_queue.back());
        queues_.retry_queue.pop_back();
      } else if (!queues_.pending.empty()) {
        chunk = std::move(queues_.pending.back());
        queues_.pending.pop_back();
      } else {
        break;  // nothing left anywhere: the run is done
      }
      // The record is a copy; the worker reads its own chunk without the lock during the long
      // transcription.
      queues_.processing[chunk.id] = chunk;
    }

    const auto started = Clock::now();
    kLog.debug("Worker {} processing chunk {} ({:.1f}s audio)", worker_id, chunk.id, chunk.duration_ms / 1000.0);
    // The time limit counts from the moment this attempt began, so a retry gets the full time
    // again. It is up to the transcriber to honour the deadline.
    auto text = transcriber->transcribe(chunk.data, started + std::chrono::milliseconds(config_.transcription_timeout_ms));

    std::optional<ProcessingEvent> event;
    {
      std::lock_guard lock(mu_);
      // Removing the chunk and recording its outcome happen under one lock. Between two separate
      // locks, an idle worker could find nothing queued or processing and leave before the retry
      // was added.
      queues_.processing.erase(chunk.id);
      if (text) {
        ChunkResult result{chunk.id, std::move(*text), chunk.start_time_ms,
                           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()),
                           model_name};
        kLog.debug("Worker {} completed chunk {} in {}ms", worker_id, chunk.id, result.processing_time_ms);
        queues_.completed[chunk.id] = result;
        event = ProcessingEvent{ProcessingEvent::ChunkCompleted{std::move(result)}};
      } else {
        // With 3 retries allowed, failures at counts 0, 1 and 2 queue the chunk again and the one
        // at 3 is final, so a chunk is tried at most 4 times.
        ChunkFailure failure{chunk.id,
                             text.error().kind() == ErrorKind::Timeout
                                 ? fmt::format("Transcription timeout for chunk {}", chunk.id)
                                 : fmt::format("Transcription failed for chunk {}: {}", chunk.id, text.error().long_form()),
                             retries, retries < config_.max_retries};
        if (failure.will_retry) {
          kLog.warn("Worker {} failed chunk {}, queued for retry {}/{}", worker_id, chunk.id, retries + 1,
                    config_.max_retries);
          queues_.retry_queue.emplace_back(std::move(chunk), retries + 1);
        } else {
          kLog.error("Worker {} permanently failed chunk {} after {} retries", worker_id, chunk.id, retries);
          queues_.failed[failure.chunk_id] = failure;
        }
        event = ProcessingEvent{ProcessingEvent::ChunkFailed{std::move(failure)}};
      }
    }
    changed_.notify_all();  // a retry to take, or the last outcome of the run
    post(std::move(*event));
  }
  kLog.info("Worker {} stopped", worker_id);
  post({ProcessingEvent::WorkerStopped{worker_id}});
}

void ParallelProcessor::watch_resources(std::stop_token stop) {
  // Starting from now means no automatic pause comes before the first spacing has passed.
  auto last_pause = Clock::now();
  const auto interval = std::chrono::milliseconds(config_.resource_check_interval_ms);
  const auto spacing = std::chrono::milliseconds(config_.min_pause_spacing_ms);
  while (runtime::sleep_for(interval, stop)) {
    monitor_->refresh();
    auto status = monitor_->check_resource_constraints();
    // A failed check changes neither pause flag; the next round tries again.
    if (!status) {
      kLog.error("Failed to check system resources: {}", status.error().long_form());
      continue;
    }
    if (!status->can_proceed) {
      if (Clock::now() - last_pause <= spacing) continue;
      const std::string reason = status->constraint_reason().value_or("Resource constraints violated");
      kLog.warn("Resource constraint detected: {}", reason);
      post({ProcessingEvent::ResourceConstraint{reason}});
      {
        std::lock_guard lock(mu_);
        // No notification is needed, since a pause gives sleeping workers nothing to do. A chunk
        // already being transcribed is finished.
        auto_paused_ = true;
      }
      post({ProcessingEvent::Paused{}});
      last_pause = Clock::now();
    } else {
      bool resumed = false;
      {
        std::lock_guard lock(mu_);
        // Only the pause this loop made; the user's own pause stays.
        resumed = std::exchange(auto_paused_, false);
      }
      if (resumed) {
        kLog.info("Resources available, auto-resuming processing");
        post({ProcessingEvent::Resumed{}});  // before any worker goes on
        changed_.notify_all();
      }
    }
  }
}

void ParallelProcessor::pause() {
  kLog.info("Pausing parallel processing");
  {
    std::lock_guard lock(mu_);
    user_paused_ = true;
  }
  post({ProcessingEvent::Paused{}});
}

// Clears only the user's flag; a pause made by the watcher is left for the watcher to lift.
void ParallelProcessor::resume() {
  kLog.info("Resuming parallel processing");
  {
    std::lock_guard lock(mu_);
    user_paused_ = false;
  }
  post({ProcessingEvent::Resumed{}});
  changed_.notify_all();
}

// The caller must hold run_mu_, since workers_ and watcher_ are changed here without mu_. With no
// run active there is nothing to join, so calling it again or on a new processor is harmless.
void ParallelProcessor::stop_run() {
  {
    // Setting the flag under mu_ keeps a worker from testing it, missing the notification and then
    // sleeping forever, which would block the join.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

// Waits for a start in progress, model loading included, because that holds run_mu_ throughout.
// The queues are kept, so the status still shows what was left undone.
void ParallelProcessor::stop() {
  std::lock_guard run(run_mu_);
  kLog.info("Stopping parallel processing");
  stop_run();
  kLog.info("All workers stopped");
}

ParallelProcessingStatus ParallelProcessor::get_status() const {
  std::lock_guard lock(mu_);
  ParallelProcessingStatus s;
  s.pending_chunks = queues_.pending.size();
  s.processing_chunks = queues_.processing.size();
  s.completed_chunks = queues_.completed.size();
  s.failed_chunks = queues_.failed.size();
  s.retry_queue_size = queues_.retry_queue.size();
  s.total_chunks = s.pending_chunks + s.processing_chunks + s.completed_chunks + s.failed_chunks;
  s.is_paused = paused_locked();
  // Set by a stop or a failed start, not by running out of chunks; a run that finished its work by
  // itself still shows false.
  s.is_stopped = stopped_;
  return s;
}

}  // namespace pelko::whisper_engine
