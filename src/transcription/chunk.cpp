/*
 * Takes one speech segment through resampling, recognition and scoring, and turns the outcome into
 * log lines and events. transcribe_chunk produces either a Transcription or an error;
 * handle_outcome then decides what the interface hears and tells the worker how to go on.
 * SelectedEngine ties an engine, the event sink and the language preference together for the
 * worker. The flag for detected speech belongs to the caller and is passed in by reference.
 */
#include "transcription/chunk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_processing.hpp"
#include "transcription/update.hpp"
#include "platform/base/log.hpp"
#include "whisper_engine/text_cleanup.hpp"

namespace pelko::transcription {
namespace {

const log::Logger kLog("app_lib::transcription::worker");

using whisper_engine::count_chars;
using whisper_engine::trim_unicode_space;

constexpr std::uint64_t kMinimumSamples = 1600;
constexpr double kPartialBelowSeconds = 15.0;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::string confidence_text(const std::optional<float>& confidence) {
  return confidence ? fmt::format("{:.2f}", *confidence) : std::string("N/A");
}

// The engine's failure as the segment's error, sent to the interface too.
TranscriptionError engine_failed(const char* engine, std::uint64_t chunk_id, std::string cause, const EmitEvent& emit) {
  // Logged first, because the cause is moved into the error next. When the outcome then reaches
  // handle_outcome, the same failure is also sent as "transcription-warning", so the interface can
  // get two events for it.
  kLog.error("{} transcription failed for chunk {}: {}", engine, chunk_id, cause);
  TranscriptionError error{TranscriptionError::Kind::EngineFailed, 0, 0, std::move(cause)};
  // An empty EmitEvent is allowed and means no events; calling it unchecked would throw
  // std::bad_function_call.
  if (emit)
    emit("transcription-error", {{"error", error.text()},
                                 {"userMessage", fmt::format("Transcription failed: {}", error.text())},
                                 {"actionable", false}});
  return error;
}

// Keeps its own copies of the sink and the preference, so the caller's objects need not outlive
// it. The preference is asked again for each segment, so a change takes effect with the next one.
class SelectedEngine final : public ChunkEngine {
 public:
  SelectedEngine(TranscriptionEngine engine, EmitEvent emit, LanguagePreference language)
      : engine_(std::move(engine)), emit_(std::move(emit)), language_(std::move(language)) {}

  bool is_model_loaded() const override { return engine_.is_model_loaded(); }
  std::optional<std::string> get_current_model() const override { return engine_.get_current_model(); }
  const char* label() const override { return engine_.label(); }
  // Only an engine that reports its segments gives a confidence to hold
  // against a threshold.
  float acceptance_threshold() const override { return engine_.engine().reports_segments() ? 0.3f : 0.0f; }
  ChunkOutcome transcribe(audio::RecordedAudioChunk segment) override {
    return transcribe_chunk(engine_, std::move(segment), emit_, language_);
  }

 private:
  TranscriptionEngine engine_;
  EmitEvent emit_;
  LanguagePreference language_;
};

}  // namespace

// Each kind uses its own fields: samples and minimum for AudioTooShort, cause for EngineFailed. An
// empty segment reads "Audio too short: 0 samples (minimum 1600)".
std::string TranscriptionError::text() const {
  if (kind == Kind::AudioTooShort) return fmt::format("Audio too short: {} samples (minimum {})", samples, minimum);
  return fmt::format("Transcription engine failed: {}", cause);
}

// The score rests on text length alone and reaches its cap at 90 bytes. Segments of 50 and 200
// bytes give 0.6 and 1.0, so the mean is 0.8; a single one of 10 bytes gives 0.2, which is under
// the 0.3 threshold. The early return avoids a division by zero.
float whisper_confidence(const std::vector<std::size_t>& segment_bytes) {
  if (segment_bytes.empty()) return 0.0f;
  double sum = 0.0;
  for (std::size_t bytes : segment_bytes) sum += 0.1 + std::min(static_cast<double>(bytes) / 100.0, 0.9);
  return static_cast<float>(sum / static_cast<double>(segment_bytes.size()));
}

ChunkOutcome transcribe_chunk(const TranscriptionEngine& engine, audio::RecordedAudioChunk segment, const EmitEvent& emit,
                              const LanguagePreference& language) {
  // At the right rate the samples are moved instead of copied, so segment.data must not be read
  // after this; chunk_id stays usable.
  std::vector<float> audio = segment.sample_rate == audio::VAD_SAMPLE_RATE
                                 ? std::move(segment.data)
                                 : audio::resample_audio(segment.data, segment.sample_rate, audio::VAD_SAMPLE_RATE);
  // Besides skipping useless work, this keeps the division by audio.size() below from dividing by
  // zero.
  if (audio.empty()) {
    kLog.warn("Audio chunk {} is empty, skipping transcription", segment.chunk_id);
    return std::unexpected(TranscriptionError{TranscriptionError::Kind::AudioTooShort, 0, kMinimumSamples, {}});
  }
  // The mean of the squared samples, used just for the log line: a constant level of 0.5 gives
  // 0.25. Summing in double limits rounding over long segments.
  double energy = 0.0;
  for (float s : audio) energy += static_cast<double>(s) * s;
  energy /= static_cast<double>(audio.size());
  kLog.info("Processing speech audio chunk {} with {} samples (energy: {:.6f})", segment.chunk_id, audio.size(),
            energy);

  auto& speech = engine.engine();
  const std::string name(speech.name());
  // The length has to be taken before audio is moved into recognize(). The divisor is the 16 kHz
  // rate that the samples have after the step above.
  const double seconds = static_cast<double>(audio.size()) / 16000.0;
  auto recognized = speech.recognize(std::move(audio), language ? language() : std::nullopt);
  if (!recognized)
    return std::unexpected(engine_failed(name.c_str(), segment.chunk_id, recognized.error().long_form(), emit));
  std::string text = trimmed(recognized->text);
  // Such an engine gives nothing to score, so the confidence stays unset, which handle_outcome
  // accepts at any threshold, and the result is not marked partial. Empty text is still returned
  // as a success and is dropped there.
  if (!speech.reports_segments()) {
    if (!text.empty())
      kLog.info("{} transcription complete for chunk {} (chars={})", name, segment.chunk_id, count_chars(text));
    return Transcription{std::move(text), std::nullopt, false};
  }
  const float confidence = whisper_confidence(recognized->segment_bytes);
  // 240000 samples are exactly 15 seconds and not partial; one sample fewer is.
  const bool partial = seconds < kPartialBelowSeconds;
  if (!text.empty())
    kLog.info("{} transcription complete for chunk {} (chars={}, confidence={:.2f}, partial={})", name,
              segment.chunk_id, count_chars(text), confidence, partial);
  return Transcription{std::move(text), confidence, partial};
}

std::shared_ptr<ChunkEngine> chunk_engine(TranscriptionEngine engine, EmitEvent emit, LanguagePreference language) {
  return std::make_shared<SelectedEngine>(std::move(engine), std::move(emit), std::move(language));
}

AfterOutcome handle_outcome(ChunkOutcome outcome, const OutcomeContext& c, std::atomic<bool>& speech_detected,
                            const EmitEvent& emit) {
  if (!outcome) {
    const std::string text = outcome.error().text();
    // An empty segment is no fault of the engine, so it is logged without a warning to the
    // interface, and the worker is told CountOnly instead of Progress.
    if (outcome.error().kind == TranscriptionError::Kind::AudioTooShort) {
      kLog.info("Worker {}: {}", c.worker_id, text);
      return AfterOutcome::CountOnly;
    }
    kLog.warn("Worker {}: Transcription failed: {}", c.worker_id, text);
    if (emit) emit("transcription-warning", text);
    return AfterOutcome::Progress;
  }

  Transcription& t = *outcome;
  const std::size_t chars = count_chars(t.text);
  const std::string confidence = confidence_text(t.confidence);
  kLog.info("Worker {} transcription result: chars={}, confidence={}, partial={}, threshold={:.2f}", c.worker_id, chars,
            confidence, t.is_partial, c.threshold);
  // A NaN confidence fails the comparison and so is below every threshold.
  const bool accepted = !trim_unicode_space(t.text).empty() && (!t.confidence || *t.confidence >= c.threshold);
  // With a threshold of 0.3, a confidence of 0.3 is kept and 0.2 is dropped. A dropped result
  // sends no event but still counts as progress.
  if (!accepted) {
    if (!trim_unicode_space(t.text).empty() && t.confidence && c.log_flag)
      kLog.info("Worker {} low-confidence transcription (confidence: {:.2f}), skipping", c.worker_id, *t.confidence);
    return AfterOutcome::Progress;
  }

  kLog.info("Worker {} accepted transcription (chars={}, confidence={}, partial={})", c.worker_id, chars, confidence,
            t.is_partial);
  // Only accepted results get this far, so blank or low-confidence text does not raise the event.
  // The flag is not cleared here; a new recording needs it to be false again.
  const bool already = speech_detected.load();
  kLog.info("🔍 Checking speech-detected flag: current={}, will_emit={}", already, !already);
  if (already) {
    kLog.info("🔍 Speech already detected in this session, not re-emitting");
  } else {
    speech_detected.exchange(true);
    if (emit) emit("speech-detected", {{"message", "Speech activity detected"}});
    kLog.info("🎤 ✅ First speech detected - successfully emitted speech-detected event");
  }

  // The text is moved out here, which is why its characters were counted for the log beforehand.
  // For the first accepted result this event follows "speech-detected".
  const TranscriptUpdate update =
      make_transcript_update(std::move(t.text), t.confidence, t.is_partial, c.start, c.duration, c.recording_id);
  if (emit) emit("transcript-update", to_json(update));
  return AfterOutcome::Progress;
}

}  // namespace pelko::transcription
