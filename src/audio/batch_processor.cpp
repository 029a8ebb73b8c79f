/*
 * Measures audio chunks and condenses the records into batch summaries on a task of its own.
 * Records travel through a channel to that task, which alone owns the batch being filled; finished
 * summaries go into a list shared under a mutex, from which batches() copies. Closing the channel
 * ends the task, after it has summarised what was left.
 */
#include "audio/batch_processor.hpp"

#include <cmath>
#include <mutex>

namespace pelko::audio {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChunkStats chunk_stats(std::uint64_t chunk_id, std::span<const float> samples, std::uint32_t sample_rate) {
  ChunkStats s;
  s.timestamp = Clock::now();
  s.chunk_id = chunk_id;
  s.samples = samples.size();
  // A zero rate gives a duration of 0 instead of a division by zero.
  s.duration_ms = sample_rate ? double(samples.size()) / sample_rate * 1000.0 : 0.0;
  float sum = 0.0f;
  for (const float v : samples) sum += std::fabs(v);
  s.mean_amplitude = samples.empty() ? 0.0f : sum / float(samples.size());
  return s;
}

BatchStats summarize_batch(std::span<const ChunkStats> batch) {
  BatchStats b;
  if (batch.empty()) return b;
  // Relies on the records being in time order. Fifty records 10 ms apart span 490 ms, which gives
  // about 102 chunks per second.
  b.span = batch.back().timestamp - batch.front().timestamp;
  b.chunk_count = batch.size();
  float amplitude = 0.0f;
  for (const auto& s : batch) {
    b.total_samples += s.samples;
    b.total_duration_ms += s.duration_ms;
    amplitude += s.mean_amplitude;
  }
  const double seconds = std::chrono::duration<double>(b.span).count();
  b.chunks_per_second = seconds > 0.0 ? double(b.chunk_count) / seconds : 0.0;
  b.mean_amplitude = amplitude / float(batch.size());
  return b;
}

BatchProcessor::BatchProcessor(runtime::Runtime& runtime)
    : channel_(std::make_shared<runtime::Channel<ChunkStats>>()), shared_(std::make_shared<Shared>()) {
  // The task holds its own references to the channel and the shared list, so it can outlive the
  // processor or see it moved.
  task_ = runtime.spawn([channel = channel_, shared = shared_] {
    std::vector<ChunkStats> batch;
    batch.reserve(kBatchSize);
    auto last_flush = Clock::now();
    const auto flush = [&] {
      // Summarised before the lock is taken, so readers wait for the append alone.
      const auto summary = summarize_batch(batch);
      batch.clear();
      last_flush = Clock::now();
      std::unique_lock lock(shared->mutex);
      shared->batches.push_back(summary);
    };
    for (;;) {
      // The wait restarts with every record, so it only runs out after 5
      // seconds without one.
      auto next = channel->recv_for(kFlushInterval);
      if (next) {
        batch.push_back(*next);
        if (batch.size() >= kBatchSize) flush();
        continue;
      }
      // An empty result means either a timeout or a closed channel; only a closed and drained one
      // ends the loop.
      if (channel->closed() && channel->size() == 0) break;
      if (!batch.empty() && Clock::now() - last_flush >= kFlushInterval) flush();
    }
    if (!batch.empty()) flush();
  });
}

// A moved-from processor has a null channel, hence the check.
BatchProcessor::~BatchProcessor() {
  // The task ends by itself once the channel is closed and drained; nobody
  // needs to wait for statistics.
  if (channel_) channel_->close();
}

void BatchProcessor::send(ChunkStats stats) { channel_->send(stats); }

std::vector<BatchStats> BatchProcessor::batches() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->batches;
}

// Waiting leaves the future valid, so a second call returns at once.
void BatchProcessor::finish() {
  channel_->close();
  if (task_.valid()) task_.wait();
}

}  // namespace pelko::audio
