#pragma once
// The speech-probability model behind voice-activity detection, and the Silero
// model that serves it: embedded in the executable, loaded from memory, run by
// ONNX Runtime on the CPU provider with its recurrent state kept between
// frames.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/result.hpp"

namespace pelko::audio::vad {

// Gives each frame of audio its probability of speech; frames come in order
// and the model may keep state between them.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual Result<float> predict(std::span<const float> frame) = 0;
};

// The model bytes built into the program.
std::span<const std::uint8_t> embedded_silero_model();

struct SileroOptions {
  std::uint32_t sample_rate = 16000;  // 8000 or 16000
  int intra_op_threads = 1;
};

// Error: ONNX Runtime's message when the session cannot be created.
Result<std::unique_ptr<SpeechModel>> load_silero_model(const SileroOptions& options = {});

}  // namespace pelko::audio::vad
