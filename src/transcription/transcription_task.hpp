#pragma once
// The transcription task of one recording: it selects the engine, then feeds
// the speech segments the pipeline cuts (16 kHz mono) through a first-in,
// first-out queue to one worker, so that the transcript updates go out in
// speech order. The segments' channel closes when the stop has flushed the
// pipeline; the task then waits for the worker, checks that every queued
// segment was transcribed (reporting "transcript-chunk-loss-detected"
// otherwise) and ends. The start keeps the returned handle; the stop waits on
// it before it unloads the model.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "audio/recording_state.hpp"
#include "platform/base/result.hpp"
#include "transcription/chunk.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::transcription {

inline constexpr const char* kEngineFailedUserMessage =
    "Recording failed: Unable to initialize speech recognition. Please check your model settings.";

// The pauses of the worker and of the final count; tests shorten them.
struct TranscriptionTimings {
  std::chrono::milliseconds reconcile_pause{100};
  std::uint32_t reconcile_attempts = 10;
};

struct TranscriptionServices {
  std::shared_ptr<runtime::Runtime> runtime;
  EmitEvent emit;
  // The engine of this recording, or the text the task ends with.
  std::function<Result<std::shared_ptr<ChunkEngine>>()> select_engine;
  // SPEECH_DETECTED_EMITTED: reset by the recording's start.
  std::atomic<bool>* speech_detected = nullptr;
  TranscriptionTimings timings;
  // A stop requested here (a recording's stop whose wait ran out) ends the
  // task soon: the segment under way finishes, the rest are reported lost.
  std::stop_token stop;
};

// The counts of one task when it ended.
struct TranscriptionCounts {
  std::uint64_t queued = 0;
  std::uint64_t completed = 0;  // taken from the queue and finished with, whatever the outcome
  std::uint64_t skipped = 0;    // of those, dropped untranscribed because no model was loaded
  std::uint64_t lost = 0;       // queued but not transcribed, skipped ones included
  bool engine_failed = false;
};

// Runs the task of the recording `recording_id` on the services' runtime.
std::future<TranscriptionCounts> run_transcription_task(TranscriptionServices services,
                                                        std::shared_ptr<audio::AudioChunkChannel> segments,
                                                        std::uint64_t recording_id);

// The task on `runtime`, its updates sent through `emit`: the engine in `slots`
// that the saved transcript settings (through `read_config`) name, the language preference through `language`,
// and the recording's once-only `speech-detected` flag.
std::future<void> run_transcription_task(std::shared_ptr<runtime::Runtime> runtime, EmitEvent emit,
                                         std::shared_ptr<audio::AudioChunkChannel> segments, std::uint64_t recording_id,
                                         EngineSlots slots, TranscriptConfigReader read_config,
                                         LanguagePreference language, std::atomic<bool>* speech_detected,
                                         std::stop_token stop = {});

}  // namespace pelko::transcription
