#pragma once
// The engine that transcribes one recording, chosen when its transcription
// task starts. The model check of the start has already created the engine
// and loaded a model: Parakeet is taken as the check left it; Whisper is
// checked against the saved settings once more and reloaded when the loaded
// model is not the configured one.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transcription/model_check.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::transcription {

// Shares the process-wide engine it names; keeps it alive while held.
class TranscriptionEngine {
 public:
  using Whisper = std::shared_ptr<whisper_engine::WhisperEngine>;
  using Parakeet = std::shared_ptr<parakeet_engine::ParakeetEngine>;

  explicit TranscriptionEngine(Whisper engine) : engine_(std::move(engine)) {}
  explicit TranscriptionEngine(Parakeet engine) : engine_(std::move(engine)) {}

  bool is_whisper() const { return std::holds_alternative<Whisper>(engine_); }
  const Whisper* whisper() const { return std::get_if<Whisper>(&engine_); }
  const Parakeet* parakeet() const { return std::get_if<Parakeet>(&engine_); }

  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;
  // "Whisper (direct)" / "Parakeet (direct)" (the worker's log lines).
  const char* label() const { return is_whisper() ? "Whisper (direct)" : "Parakeet (direct)"; }

 private:
  std::variant<Whisper, Parakeet> engine_;
};

// Chooses the engine of a recording from the saved transcript settings (read
// up to three times through `read_config`) and makes sure it holds a model;
// the failure text otherwise (the recording then goes on untranscribed).
std::expected<TranscriptionEngine, std::string> get_or_init_transcription_engine(
    const TranscriptConfigReader& read_config);

}  // namespace pelko::transcription
