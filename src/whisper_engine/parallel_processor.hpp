#pragma once
// Transcribes a list of audio chunks with several workers at once, each with
// its own transcriber (a Whisper engine with the run's model loaded), under
// the system resource monitor's limits.
//
// Workers take the most recently added chunk first (retries before new
// chunks), retry a failed chunk up to max_retries times, and wait on a
// condition, never sleeping with the queues locked. A watch thread refreshes
// the monitor's figures before each check, pauses the workers while the
// machine is over its limits and resumes them when it is not; a pause the
// user asked for is only lifted by the user's resume. Stop (also while
// paused) lets each worker finish the chunk it holds, takes no further one,
// and joins every thread; a new start stops and joins the previous run first.
// A transcription that runs past its time-out is interrupted and counts as a
// failed attempt.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "whisper_engine/audio_chunk.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace pelko::whisper_engine {

struct ParallelConfig {
  std::size_t max_workers = 2;  // capped at 4
  uint64_t memory_per_worker_mb = 512;
  uint64_t resource_check_interval_ms = 10'000;
  uint32_t max_retries = 3;
  // An automatic pause follows an earlier one (or the start) only after this long.
  uint64_t min_pause_spacing_ms = 30'000;
  // A chunk's transcription is interrupted after this long.
  uint64_t transcription_timeout_ms = 120'000;
};

struct ChunkResult {
  uint32_t chunk_id = 0;
  std::string text;
  double start_time_ms = 0;
  uint64_t processing_time_ms = 0;
  std::string model_name;
};

struct ChunkFailure {
  uint32_t chunk_id = 0;
  std::string error;
  uint32_t retry_count = 0;  // retries made before this attempt
  bool will_retry = false;   // the chunk went back to the retry queue
};

struct ProcessingEvent {
  struct ChunkCompleted { ChunkResult result; };
  struct ChunkFailed { ChunkFailure failure; };
  struct WorkerStarted { std::size_t worker_id; };
  struct WorkerStopped { std::size_t worker_id; };
  struct ResourceConstraint { std::string reason; };
  struct Paused {};
  struct Resumed {};
  std::variant<ChunkCompleted, ChunkFailed, WorkerStarted, WorkerStopped, ResourceConstraint, Paused, Resumed> value;
};

struct ParallelProcessingStatus {
  std::size_t total_chunks = 0;  // pending + processing + completed + failed
  std::size_t pending_chunks = 0;
  std::size_t processing_chunks = 0;
  std::size_t completed_chunks = 0;
  std::size_t failed_chunks = 0;
  std::size_t retry_queue_size = 0;
  bool is_paused = false;
  bool is_stopped = false;
};

// What a worker transcribes with; each worker builds its own.
class ChunkTranscriber {
 public:
  virtual ~ChunkTranscriber() = default;
  // Gives up once `deadline` has passed, with an ErrorKind::Timeout error.
  virtual Result<std::string> transcribe(std::span<const float> samples,
                                         std::chrono::steady_clock::time_point deadline) = 0;
};
using TranscriberFactory = std::function<Result<std::unique_ptr<ChunkTranscriber>>(const std::string& model_name)>;

class WhisperEngine;

// A Whisper engine of its own for each worker, made by `new_engine` (the
// application's: as its Whisper slot makes them), with the model loaded;
// transcribes with `language()` read before each chunk. Texts: "Failed to
// create WhisperEngine: {}", "Failed to load model {}: {}".
TranscriberFactory whisper_transcriber_factory(std::function<Result<std::shared_ptr<WhisperEngine>>()> new_engine,
                                               std::function<std::optional<std::string>()> language);

class ParallelProcessor {
 public:
  using EventSink = std::function<void(const ProcessingEvent&)>;

  ParallelProcessor(ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, TranscriberFactory factory,
                    EventSink events = {});
  ~ParallelProcessor();  // ends a run as stop() does
  ParallelProcessor(const ParallelProcessor&) = delete;
  ParallelProcessor& operator=(const ParallelProcessor&) = delete;

  const ParallelConfig& config() const { return config_; }

  // Checks the chunk ids and the limits (on fresh figures), stops a previous
  // run and starts min(safe worker count, max_workers) workers, returning once
  // each has its transcriber or has failed to build it. A start refused for
  // its ids or the limits changes nothing. Texts: "Cannot start processing: {}"
  // (the reason), "Duplicate chunk id: {}", "No worker could start: {}" (the
  // first worker's failure; the chunks stay pending). With max_workers 0 no
  // worker starts and every chunk stays pending.
  Status start_processing(std::vector<AudioChunk> chunks, const std::string& model_name);
  void pause();
  void resume();
  // Ends the run: workers finish the chunk they hold and take no other. Joins
  // every thread before it returns.
  void stop();
  ParallelProcessingStatus get_status() const;

 private:
  struct Queues {
    std::vector<AudioChunk> pending;
    std::vector<std::pair<AudioChunk, uint32_t>> retry_queue;
    std::map<uint32_t, AudioChunk> processing;
    std::map<uint32_t, ChunkResult> completed;
    std::map<uint32_t, ChunkFailure> failed;
  };

  void run_worker(std::size_t worker_id, std::string model_name, std::unique_ptr<ChunkTranscriber> transcriber);
  void stop_run();
  void watch_resources(std::stop_token stop);
  void post(ProcessingEvent event) const;
  bool paused_locked() const { return user_paused_ || auto_paused_; }

  ParallelConfig config_;
  std::shared_ptr<SystemMonitor> monitor_;
  TranscriberFactory factory_;
  EventSink events_;

  // Guards the queues and the flags; workers wait on `changed_`.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Queues queues_;
  bool user_paused_ = false;
  bool auto_paused_ = false;
  bool stopped_ = false;

  std::mutex run_mu_;  // start and stop, one at a time
  std::vector<std::thread> workers_;
  std::jthread watcher_;
};

}  // namespace pelko::whisper_engine
