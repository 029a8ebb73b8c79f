#pragma once
// One speech segment through the recording's engine, and what the worker
// makes of the outcome: a failure becomes a warning, a result is accepted or
// dropped by its confidence, the recording's first accepted result raises
// "speech-detected", and every accepted one goes out as "transcript-update".

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/recorded_chunk.hpp"
#include "transcription/engine.hpp"

namespace pelko::transcription {

// Sends an event to the interface (and to the application's own listeners).
using EmitEvent = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
// The language preference; none when it cannot be read.
using LanguagePreference = std::function<std::optional<std::string>()>;

struct Transcription {
  std::string text;  // trimmed
  std::optional<float> confidence;
  bool is_partial = false;
};

struct TranscriptionError {
  enum class Kind { AudioTooShort, EngineFailed };
  Kind kind = Kind::EngineFailed;
  std::uint64_t samples = 0;
  std::uint64_t minimum = 0;
  std::string cause;

  // "Audio too short: {} samples (minimum {})" / "Transcription engine failed: {}".
  std::string text() const;
};

using ChunkOutcome = std::expected<Transcription, TranscriptionError>;

// What the worker needs of the engine of its recording.
class ChunkEngine {
 public:
  virtual ~ChunkEngine() = default;
  virtual bool is_model_loaded() const = 0;
  virtual std::optional<std::string> get_current_model() const = 0;
  // "Whisper (direct)" / "Parakeet (direct)".
  virtual const char* label() const = 0;
  // Results below it are dropped: Whisper 0.3, Parakeet 0.0.
  virtual float acceptance_threshold() const = 0;
  virtual ChunkOutcome transcribe(audio::RecordedAudioChunk segment) = 0;
};

// Whisper's confidence from the raw byte lengths of its segment texts: the
// mean of 0.1 + min(L / 100, 0.9); 0.0 without segments.
float whisper_confidence(const std::vector<std::size_t>& segment_bytes);

// Transcribes one segment (resampled to 16 kHz first when it is not); an
// engine failure is also sent as "transcription-error" (not actionable).
ChunkOutcome transcribe_chunk(const TranscriptionEngine& engine, audio::RecordedAudioChunk segment, const EmitEvent& emit,
                              const LanguagePreference& language);

// The worker's view of a selected engine, transcribing with transcribe_chunk.
std::shared_ptr<ChunkEngine> chunk_engine(TranscriptionEngine engine, EmitEvent emit, LanguagePreference language);

// What the worker does next after handling an outcome.
enum class AfterOutcome { CountOnly, Progress };

struct OutcomeContext {
  std::uint64_t worker_id = 0;
  float threshold = 0.0f;
  std::uint64_t chunk_id = 0;
  double start = 0.0;     // seconds from the start of the recording
  double duration = 0.0;  // seconds
  bool log_flag = false;  // chunk_id divisible by 10
  std::uint64_t recording_id = 0;
};

// Sends the outcome's events ("transcription-warning"; "speech-detected" once
// per recording through `speech_detected`; "transcript-update").
AfterOutcome handle_outcome(ChunkOutcome outcome, const OutcomeContext& context, std::atomic<bool>& speech_detected,
                            const EmitEvent& emit);

}  // namespace pelko::transcription
