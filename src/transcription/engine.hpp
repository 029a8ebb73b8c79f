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

#include "platform/base/result.hpp"
#include "speech_engine/speech_engine.hpp"
#include "transcription/model_check.hpp"

namespace pelko::transcription {

// Shares the application's engine it names; keeps it alive while held.
class TranscriptionEngine {
 public:
  explicit TranscriptionEngine(std::shared_ptr<speech_engine::SpeechEngine> engine)
      : engine_(std::move(engine)), label_(std::string(engine_->name()) + " (direct)") {}

  speech_engine::SpeechEngine& engine() const { return *engine_; }

  bool is_model_loaded() const { return engine_->is_model_loaded(); }
  std::optional<std::string> get_current_model() const { return engine_->get_current_model(); }
  // "Whisper (direct)" / "Parakeet (direct)" (the worker's log lines).
  const char* label() const { return label_.c_str(); }

 private:
  std::shared_ptr<speech_engine::SpeechEngine> engine_;
  std::string label_;
};

// Chooses the engine of a recording from the saved transcript settings (read
// up to three times through `read_config`) and makes sure it holds a model;
// the failure text otherwise (the recording then goes on untranscribed).
Result<TranscriptionEngine> get_or_init_transcription_engine(const EngineSlots& slots,
                                                             const TranscriptConfigReader& read_config);

}  // namespace pelko::transcription
