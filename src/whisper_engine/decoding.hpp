#pragma once
// The decoding parameters every transcription of the Whisper engine runs with.

#include <optional>
#include <string>

#include <whisper.h>

namespace pelko::whisper_engine {

// What whisper.cpp is asked to do with the language of the audio.
struct LanguageChoice {
  std::optional<std::string> language;  // absent: whisper.cpp detects it
  bool translate = false;               // the output is English
};

// The context parameters of every load: GPU requested, flash attention off,
// device 0, no DTW token timing (its working memory capped at 128 MiB).
whisper_context_params context_params();

// "auto" and no language detect the spoken language; "auto-translate" detects
// it and translates to English; any other text names the language itself
// (exact, case-sensitive comparison).
LanguageChoice choose_language(const std::optional<std::string>& language);

// What a decode is for: a recording's speech segments decode at temperature
// 0.2, every other transcription (an audio file, the transcription command)
// at 0.3.
enum class DecodeFor { Audio, RecordingSegment };

// Beam search (beam 2, patience 1.0) with the engine's thresholds, no
// timestamps, token timestamps on, segments of at most 200 characters, blank
// and non-speech tokens suppressed; whisper.cpp's defaults for the rest (its
// thread count among them). `params.language` points into `choice`, which must
// outlive the parameters.
whisper_full_params decoding_params(const LanguageChoice& choice, DecodeFor use = DecodeFor::Audio);

}  // namespace pelko::whisper_engine
