/*
 * Turns the interface's requests into calls on the one ParallelProcessor in the shared slot, and
 * its answers into JSON or error text. Samples are first cut into chunks, which the interface can
 * hand back to start a run. Initialising must come before start, pause, resume, stop and status,
 * which otherwise answer that there is no processor. The slot's lock guards which processor is
 * installed, while the processor guards its own queues and flags.
 */
#include "whisper_engine/parallel_commands.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::parallel_commands");

constexpr const char* kNotInitialized = "Parallel processor not initialized";
constexpr double kDefaultChunkDurationMs = 30'000;

// Samples per chunk: the product first, truncated toward zero; negative and
// not-a-number give 0, anything beyond the largest count that count.
uint64_t chunk_length(double duration_ms, uint32_t sample_rate) {
  // 30000 ms at 16000 Hz give 480000 samples.
  const double exact = duration_ms * static_cast<double>(sample_rate) / 1000.0;
  // Written as a negated comparison so that not-a-number, which compares false with everything,
  // also ends here.
  if (!(exact > 0)) return 0;
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  // Converting a double of 2^64 or more to uint64_t is undefined, so it has to be caught before
  // the cast.
  if (exact >= kBeyond) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(exact);
}

}  // namespace

// With the default duration, 1000000 samples at 16000 Hz become chunks of 480000, 480000 and 40000
// samples, starting at 0, 30000 and 60000 ms, the last one 2500 ms long. No samples give an empty
// list, not an error.
Result<std::vector<AudioChunk>> prepare_audio_chunks(std::span<const float> samples, uint32_t sample_rate,
                                                     std::optional<double> chunk_duration_ms) {
  const double duration = chunk_duration_ms.value_or(kDefaultChunkDurationMs);
  const uint64_t length = chunk_length(duration, sample_rate);
  // A length of 0 would leave start where it is and the loop below would never end.
  if (length == 0) {
    return failf(ErrorKind::InvalidData, "A chunk of {} ms at {} Hz holds no samples", duration, sample_rate);
  }
  std::vector<AudioChunk> chunks;
  for (std::size_t start = 0, i = 0; start < samples.size(); ++i) {
    // The minimum is taken in 64 bits; it never exceeds the samples left, so it fits size_t again.
    const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(length, samples.size() - start));
    AudioChunk chunk;
    chunk.id = static_cast<uint32_t>(i);
    chunk.data.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                      samples.begin() + static_cast<std::ptrdiff_t>(start + size));
    chunk.sample_rate = sample_rate;
    // The start follows from the index and the requested duration, the length from the samples the
    // chunk really holds.
    chunk.start_time_ms = duration * static_cast<double>(i);
    chunk.duration_ms = static_cast<double>(size) / static_cast<double>(sample_rate) * 1000.0;
    chunks.push_back(std::move(chunk));
    start += size;
  }
  return chunks;
}

Result<nlohmann::ordered_json> prepare_audio_chunks_command(std::span<const float> samples, uint32_t sample_rate,
                                                            std::optional<double> chunk_duration_ms) {
  auto chunks = prepare_audio_chunks(samples, sample_rate, chunk_duration_ms);
  if (!chunks) return fail(chunks.error().long_form());
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& chunk : *chunks) reply.push_back(chunk.to_json());
  return reply;
}

// Builds the new processor completely before touching the slot, so a refused request leaves the
// installed one running. No model is loaded here; the transcriber factory is first used when a run
// starts.
Result<nlohmann::ordered_json> initialize_parallel_processor(ParallelProcessorState& state,
                                                             std::optional<uint64_t> max_workers,
                                                             std::optional<uint64_t> memory_budget_mb,
                                                             TranscriberFactory transcribers) {
  ParallelConfig config;  // 2 workers, 512 MB each, checks every 10 s, 3 retries
  if (max_workers && (*max_workers == 0 || *max_workers > kMaxAskedWorkers)) {
    return fail(fmt::format("The worker count must be between 1 and {}", kMaxAskedWorkers));
  }
  if (memory_budget_mb && (*memory_budget_mb == 0 || *memory_budget_mb > kMaxWorkerMemoryMb)) {
    return fail(fmt::format("The memory budget per worker must be between 1 and {} MB", kMaxWorkerMemoryMb));
  }
  // Requests from 5 to 64 are accepted but lowered to 4, and the safe count can lower them
  // further: 8 asked with a safe count of 3 gives 3.
  if (max_workers) config.max_workers = static_cast<std::size_t>(std::min<uint64_t>(*max_workers, 4));
  if (memory_budget_mb) config.memory_per_worker_mb = *memory_budget_mb;
  // The cap is decided on the figures of now, not of the last time someone asked.
  state.system_monitor->refresh();
  auto safe = state.system_monitor->calculate_safe_worker_count();
  if (!safe) return fail("Failed to calculate safe worker count: " + safe.error().long_form());
  config.max_workers = std::min(config.max_workers, *safe);

  auto fresh = std::make_unique<ParallelProcessor>(config, state.system_monitor, std::move(transcribers));
  // Declared outside the block so that the old processor survives the release of the lock.
  // Assigning straight into the slot would run its destructor, which joins threads, while the
  // other commands wait.
  std::unique_ptr<ParallelProcessor> previous;
  {
    auto slot = state.processor->write();
    previous = std::exchange(*slot, std::move(fresh));
  }
  if (previous) {
    // Out of everyone's reach now; its workers finish the chunk they hold.
    kLog.info("Ending the run of the replaced parallel processor");
    previous.reset();
  }
  // Reports the worker count after both caps, which can be lower than the one asked for.
  return fmt::format("Parallel processor initialized with {} workers, {}MB memory per worker", config.max_workers,
                     config.memory_per_worker_mb);
}

// All chunks are parsed before the lock is taken, and one bad element refuses the whole request
// without disturbing a current run.
Result<nlohmann::ordered_json> start_parallel_processing(ParallelProcessorState& state,
                                                         const nlohmann::ordered_json& chunks,
                                                         const std::string& model_name) {
  std::vector<AudioChunk> list;
  if (chunks.is_array()) list.reserve(chunks.size());
  // Iterating a json value that is not an array also works: null has no elements, an object yields
  // its values and a scalar yields itself once.
  for (const auto& element : chunks) {
    auto chunk = read_audio_chunk(element);
    if (!chunk) return fail("Failed to parse audio chunks: " + chunk.error().long_form());
    list.push_back(std::move(*chunk));
  }
  // Taken now because the list is moved away before the reply is written.
  const std::size_t count = list.size();
  auto slot = state.processor->write();
  if (!*slot) return fail(kNotInitialized);
  if (auto started = (*slot)->start_processing(std::move(list), model_name); !started) {
    return fail("Failed to start parallel processing: " + started.error().long_form());
  }
  return fmt::format("Started parallel processing of {} chunks with model {}", count, model_name);
}

Result<nlohmann::ordered_json> pause_parallel_processing(ParallelProcessorState& state) {
  // Sharing the lock is enough: it only keeps the processor from being replaced during the call,
  // and the pause flag has its own mutex.
  auto slot = state.processor->read();
  if (!*slot) return fail(kNotInitialized);
  (*slot)->pause();
  return "Processing paused";
}

Result<nlohmann::ordered_json> resume_parallel_processing(ParallelProcessorState& state) {
  auto slot = state.processor->read();
  if (!*slot) return fail(kNotInitialized);
  (*slot)->resume();
  return "Processing resumed";
}

// The processor stays in the slot, so its status can still be read and a new run started without
// initialising again.
Result<nlohmann::ordered_json> stop_parallel_processing(ParallelProcessorState& state) {
  auto slot = state.processor->write();
  if (!*slot) return fail(kNotInitialized);
  (*slot)->stop();
  return "Processing stopped";
}

Result<nlohmann::ordered_json> get_parallel_processing_status(ParallelProcessorState& state) {
  auto slot = state.processor->read();
  if (!*slot) return fail(kNotInitialized);
  // One copy taken under the processor's mutex, so the figures in the reply belong to the same
  // moment.
  const ParallelProcessingStatus s = (*slot)->get_status();
  return nlohmann::ordered_json{
      {"total_chunks", s.total_chunks},         {"pending_chunks", s.pending_chunks},
      {"processing_chunks", s.processing_chunks}, {"completed_chunks", s.completed_chunks},
      {"failed_chunks", s.failed_chunks},       {"retry_queue_size", s.retry_queue_size},
      {"is_paused", s.is_paused},               {"is_stopped", s.is_stopped},
  };
}

// Each probe adds its own line whether it succeeds or not, so one failure does not hide the
// results after it. Nothing is refreshed here.
std::string test_parallel_processing_setup(ParallelProcessorState& state) {
  const SystemMonitor& monitor = *state.system_monitor;
  std::string report;
  if (auto r = monitor.get_system_resources()) {
    report += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", r->cpu_usage_percent,
                          r->memory_used_percent, r->cpu_cores);
  } else {
    report += fmt::format("❌ System monitoring failed: {}\n", r.error().long_form());
  }
  if (auto r = monitor.check_resource_constraints(); !r) {
    report += fmt::format("❌ Resource constraint check failed: {}\n", r.error().long_form());
  } else if (r->can_proceed) {
    report += "✅ Resource constraints: All clear\n";
  } else {
    report += fmt::format("⚠️ Resource constraints: {}\n", r->constraint_reason().value_or("Unknown constraint"));
  }
  if (auto r = monitor.calculate_safe_worker_count()) {
    report += fmt::format("✅ Safe worker count: {}\n", *r);
  } else {
    report += fmt::format("❌ Worker calculation failed: {}\n", r.error().long_form());
  }
  {
    // Built and dropped at once; it never runs, so it never needs a transcriber.
    ParallelProcessor probe(ParallelConfig{}, state.system_monitor, TranscriberFactory{});
  }
  report += "✅ Parallel processor: Can be initialized\n";
  return report;
}

}  // namespace pelko::whisper_engine
