#pragma once
// The check a recording start runs before anything of the recording starts:
// the local engine named in the transcript settings exists and holds a loaded
// model; when none is loaded, the configured model (else a fall-back) is
// loaded now, so that a model load delays the start rather than the first
// transcript. The model stays loaded until the recording's stop unloads it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::whisper_engine {
class WhisperSlot;
}
namespace pelko::parakeet_engine {
class ParakeetSlot;
}

namespace pelko::transcription {

// The application's two engine slots, which the check and the worker create
// engines in and take them from.
struct EngineSlots {
  std::shared_ptr<whisper_engine::WhisperSlot> whisper;
  std::shared_ptr<parakeet_engine::ParakeetSlot> parakeet;
};

inline constexpr std::string_view kParakeetProvider = "parakeet";
inline constexpr std::string_view kWhisperProvider = "localWhisper";
// What a start uses when no transcript configuration can be had.
inline constexpr std::string_view kDefaultTranscriptModel = "parakeet-tdt-0.6b-v3-int8";

struct TranscriptConfig {
  std::string provider;
  std::string model;
};

// The saved transcript configuration: none when nothing is saved, an error
// text when it cannot be read.
using TranscriptConfigReader = std::function<Result<std::optional<TranscriptConfig>>()>;

// The saved configuration, or provider "parakeet" with its default model when
// nothing is saved or the read fails (logged); `found_line` logs a saved one
// (two placeholders: provider, model).
TranscriptConfig transcript_config_or_default(const TranscriptConfigReader& read_config, std::string_view found_line);

// Success, or the text the start refuses with. Creates the engine in its
// slot when the slot is empty. Reads the configuration once, and once more
// when no model is loaded.
Result<void> validate_transcription_model(const EngineSlots& slots, const TranscriptConfigReader& read_config);

}  // namespace pelko::transcription
