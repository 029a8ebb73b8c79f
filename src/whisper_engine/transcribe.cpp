// WhisperEngine::transcribe_audio: one full decode of a buffer of speech.

#include <atomic>
#include <chrono>
#include <cstring>

#include <whisper.h>

#include "platform/base/log.hpp"
#include "whisper_engine/decoding.hpp"
#include "whisper_engine/text_cleanup.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::whisper_engine");

// Frees the decode state on every way out of transcribe_segments, error returns included.
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

std::string decode_error(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// A language whisper.cpp does not know (or that cannot be passed to it) would
// fail or mislead the decode; the spoken language is detected instead.
LanguageChoice checked_language(const std::optional<std::string>& language) {
  LanguageChoice choice = choose_language(language);
  if (choice.language) {
    const std::string& code = *choice.language;
    // c_str() ends at the first NUL, so a code with one inside would be looked up by its leading
    // part only; it is rejected before the lookup.
    if (code.find('\0') != std::string::npos || whisper_lang_id(code.c_str()) < 0) {
      kLog.warn("Unknown transcription language (length {}), detecting the spoken language instead", code.size());
      choice.language.reset();
    }
  }
  return choice;
}

// Asked by whisper.cpp between encoder passes and decoder steps whether to stop.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  // Records that the stop came from the deadline, which the decode's return code alone does not
  // tell.
  std::atomic<bool> reached{false};

  // Static with an untyped argument because whisper.cpp takes a plain C callback; returning true
  // aborts the decode.
  static bool passed(void* data) {
    auto* d = static_cast<Deadline*>(data);
    if (std::chrono::steady_clock::now() < d->at) return false;
    d->reached = true;
    return true;
  }
};

}  // namespace

// Keeps only the cleaned text and drops the segment lengths. A passed deadline comes back as
// ErrorKind::Timeout.
Result<std::string> WhisperEngine::transcribe_audio(std::span<const float> samples,
                                                   const std::optional<std::string>& language,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto decoded = transcribe_segments(samples, language, deadline);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->text);
}

Result<speech_engine::Recognition> WhisperEngine::recognize(std::vector<float> samples,
                                                            const std::optional<std::string>& language) {
  // Only a recording's speech segments come this way.
  auto decoded = transcribe_segments(samples, language, std::nullopt, DecodeFor::RecordingSegment);
  if (!decoded) return std::unexpected(decoded.error());
  return speech_engine::Recognition{std::move(decoded->text), std::move(decoded->segment_bytes)};
}

Result<WhisperTranscript> WhisperEngine::transcribe_segments(
    std::span<const float> samples, const std::optional<std::string>& language,
    std::optional<std::chrono::steady_clock::time_point> deadline, DecodeFor use) {
  // The read guard lives until the function returns, so code that takes the write lock to swap the
  // model waits for a running decode.
  auto context = current_context_->read();
  if (!context->has_value()) {
    return std::unexpected(Error("No model loaded. Please load a model first.", ErrorKind::InvalidData));
  }
  const std::shared_ptr<whisper_context> ctx = **context;

  const LanguageChoice choice = checked_language(language);
  // whisper_full_params refers to the language by bare pointer, so keep `choice` in scope until
  // the decode has returned.
  whisper_full_params params = decoding_params(choice, use);

  // Whisper works on 16 kHz samples: 8000 samples are 0.5 s and count as short.
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  bool start_line_allowed = true;
  if (duration < 1.0) {
    const bool was_short = *short_audio_active_->read();
    bool warn = false;
    {
      auto shown = short_audio_warning_shown_->write();
      if (!*shown) {
        *shown = true;
        warn = true;
      }
    }
    // In a run of short buffers only the first may log a start line, and the warning appears once.
    // A buffer of 1 s or more ends the run and re-arms both.
    start_line_allowed = !was_short;
    *short_audio_active_->write() = true;
    if (warn) {
      kLog.warn(
          "Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. Further short audio "
          "warnings will be suppressed.",
          duration);
    }
  } else {
    if (*short_audio_active_->read()) {
      kLog.info("Audio duration normalized, resuming transcription");
      *short_audio_warning_shown_->write() = false;
    }
    *short_audio_active_->write() = false;
  }

  uint64_t n = 0;
  {
    // The number is taken under the write lock and kept in `n`, so concurrent calls get different
    // numbers and all log lines of one call agree.
    auto count = transcription_count_->write();
    n = ++*count;
  }
  if (start_line_allowed && (n % 10 == 0 || duration > 10.0)) {
    kLog.info("Starting transcription #{} of {} samples ({:.1f}s duration)", n, samples.size(), duration);
  }

  // Each call decodes into a state of its own. Results live there and not in the context, so calls
  // sharing one model do not overwrite each other's segments.
  std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(ctx.get()));
  if (!state) return std::unexpected(Error("Failed to create a new whisper context."));
  // By this point an empty buffer has already been counted and treated as short audio.
  if (samples.empty()) return std::unexpected(Error("Input sample buffer was empty.", ErrorKind::InvalidData));

  // Must outlive the decode below, which holds a pointer to it. Without a deadline no callback is
  // set and `at` is never read.
  Deadline limit;
  if (deadline) {
    limit.at = *deadline;
    params.abort_callback = &Deadline::passed;
    params.abort_callback_user_data = &limit;
  }
  const int rc = whisper_full_with_state(ctx.get(), state.get(), params, samples.data(), static_cast<int>(samples.size()));
  // Tested before the general case, as an aborted decode would otherwise be reported as an
  // ordinary whisper error. A decode that still returns 0 keeps its text.
  if (rc != 0 && limit.reached) return std::unexpected(Error("Transcription timed out", ErrorKind::Timeout));
  if (rc != 0) return std::unexpected(Error(decode_error(rc)));

  WhisperTranscript result;
  std::string text;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
    if (!raw) continue;
    // Measured on the raw segment, before trimming and clean-up, and for blank segments too: " Hi"
    // counts 3 bytes but adds 2 to the text. The lengths therefore need not add up to the size of
    // the final text.
    result.segment_bytes.push_back(std::strlen(raw));
    // Needs a name of its own because `trimmed` is a view into it.
    const std::string segment = utf8_lossy(raw);
    const std::string_view trimmed = trim_unicode_space(segment);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  const std::string before(trim_unicode_space(text));
  std::string cleaned = clean_repetitive_text(before);

  // Silence or a text rejected by the clean-up ends as a success with empty text and no completion
  // line; the segment lengths are still returned.
  if (!cleaned.empty()) {
    if (cleaned != before) {
      kLog.info("Cleaned repetitive transcription #{} (chars_before={}, chars_after={})", n, count_chars(before),
                count_chars(cleaned));
    }
    // A 3 s buffer with a 20-byte text is logged only on every fifth call; a text over 50 bytes or
    // audio over 10 s is logged each time.
    if (cleaned.size() > 50 || n % 5 == 0 || duration > 10.0) {
      kLog.info("Transcription #{} completed (chars={})", n, count_chars(cleaned));
    }
  }
  result.text = std::move(cleaned);
  return result;
}

}  // namespace pelko::whisper_engine
