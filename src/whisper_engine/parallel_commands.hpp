#pragma once
// The commands of parallel processing: cutting samples into chunks, the one
// processor slot (initialise, start, pause, resume, stop, status) and a
// self-test report. Every body answers JSON or the interface's error text.
//
// The slot is a read-write lock: start and stop hold it for writing across
// their waits, pause, resume and status share it, initialise takes it only
// to swap the processor in. A replaced processor ends its run (its workers
// finish the chunk they hold) after the swap, outside the lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/runtime/sync.hpp"
#include "whisper_engine/audio_chunk.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace pelko::whisper_engine {

// The managed state of parallel processing: the process's one monitor and
// the processor slot, empty until the first initialise.
struct ParallelProcessorState {
  ParallelProcessorState() : ParallelProcessorState(std::make_shared<SystemMonitor>()) {}
  explicit ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor) : system_monitor(std::move(monitor)) {}

  std::shared_ptr<SystemMonitor> system_monitor;
  std::shared_ptr<runtime::RwLock<std::unique_ptr<ParallelProcessor>>> processor =
      std::make_shared<runtime::RwLock<std::unique_ptr<ParallelProcessor>>>();
};

// Cuts `samples` into pieces of chunk_duration_ms (default 30000) at
// `sample_rate`, the last piece holding what remains; ids count from 0. A
// duration that gives no whole sample per chunk (a rate of 0, a duration
// below one sample, negative or not a number) is refused.
Result<std::vector<AudioChunk>> prepare_audio_chunks(std::span<const float> samples, uint32_t sample_rate,
                                                     std::optional<double> chunk_duration_ms);
Result<nlohmann::ordered_json> prepare_audio_chunks_command(std::span<const float> samples, uint32_t sample_rate,
                                                            std::optional<double> chunk_duration_ms);

// max_workers: at most 4 and at most the machine's safe count (on fresh
// figures); memory_budget_mb only changes the reported figure. `transcribers`
// builds each worker's transcriber. Refused: a worker count of 0 or above
// kMaxAskedWorkers, a memory budget of 0 or above kMaxWorkerMemoryMb.
inline constexpr std::uint64_t kMaxAskedWorkers = 64;
inline constexpr std::uint64_t kMaxWorkerMemoryMb = 65536;
Result<nlohmann::ordered_json> initialize_parallel_processor(ParallelProcessorState& state,
                                                             std::optional<uint64_t> max_workers,
                                                             std::optional<uint64_t> memory_budget_mb,
                                                             TranscriberFactory transcribers);
// Each element of `chunks` in either form of an AudioChunk.
Result<nlohmann::ordered_json> start_parallel_processing(ParallelProcessorState& state,
                                                         const nlohmann::ordered_json& chunks,
                                                         const std::string& model_name);
Result<nlohmann::ordered_json> pause_parallel_processing(ParallelProcessorState& state);
Result<nlohmann::ordered_json> resume_parallel_processing(ParallelProcessorState& state);
Result<nlohmann::ordered_json> stop_parallel_processing(ParallelProcessorState& state);
Result<nlohmann::ordered_json> get_parallel_processing_status(ParallelProcessorState& state);
// Four lines: the figures of the last refresh, the constraint check, the safe
// worker count and whether a processor can be built. Never an error.
std::string test_parallel_processing_setup(ParallelProcessorState& state);

}  // namespace pelko::whisper_engine
