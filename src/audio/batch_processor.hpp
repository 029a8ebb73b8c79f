#pragma once
// Per-chunk statistics of the audio pipeline, summarised in batches of 50 (or
// after 5 seconds without a new record) by a task of their own. They serve
// diagnosis only: nothing in the recording depends on them.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::audio {

struct ChunkStats {
  std::chrono::steady_clock::time_point timestamp;
  std::uint64_t chunk_id = 0;
  std::size_t samples = 0;
  double duration_ms = 0.0;
  float mean_amplitude = 0.0f;  // mean absolute sample value
};

struct BatchStats {
  std::chrono::steady_clock::duration span{};  // last record's time minus the first's
  std::size_t chunk_count = 0;
  std::size_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunks_per_second = 0.0;  // 0 when the span is 0
  float mean_amplitude = 0.0f;     // mean of the records' means
};

ChunkStats chunk_stats(std::uint64_t chunk_id, std::span<const float> samples, std::uint32_t sample_rate);
BatchStats summarize_batch(std::span<const ChunkStats> batch);

class BatchProcessor {
 public:
  static constexpr std::size_t kBatchSize = 50;
  static constexpr std::chrono::seconds kFlushInterval{5};

  // Starts the statistics task on `runtime`; it ends once this processor is
  // gone and every record sent has been summarised.
  explicit BatchProcessor(runtime::Runtime& runtime);
  ~BatchProcessor();
  BatchProcessor(BatchProcessor&&) noexcept = default;
  BatchProcessor& operator=(BatchProcessor&&) noexcept = default;

  // Never waits; a record sent after the task ended is dropped.
  void send(ChunkStats stats);
  // The batches summarised so far.
  std::vector<BatchStats> batches() const;
  // Closes the record channel and waits for the task to summarise the rest.
  void finish();

 private:
  struct Shared {
    std::shared_mutex mutex;
    std::vector<BatchStats> batches;
  };
  std::shared_ptr<runtime::Channel<ChunkStats>> channel_;
  std::shared_ptr<Shared> shared_;
  std::future<void> task_;
};

}  // namespace pelko::audio
