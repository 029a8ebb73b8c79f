/*
 * Runs an embedded voice-activity network through ONNX Runtime behind the SpeechModel interface.
 * load_silero_model checks the runtime, builds a session from the embedded bytes and wraps it in a
 * SileroModel. Each predict() passes in one frame with the recurrent state h_ and c_ and stores
 * the state that comes back, so frames must arrive in order and an instance serves one audio
 * stream, without concurrent calls. Exceptions thrown while loading or predicting become failed
 * Results.
 */
#include "audio/vad/silero_model.hpp"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <exception>

#include "platform/base/log.hpp"
#include "platform/onnx/runtime.hpp"

extern "C" {
// The two symbols mark the first byte and the one past the last; the model's size is their
// distance.
extern const unsigned char pelko_silero_vad_model[];
extern const unsigned char pelko_silero_vad_model_end[];
}

namespace pelko::audio::vad {
namespace {

const log::Logger kLog("app_lib::audio::vad::model");

// One environment for the process, never released (sessions may outlive
// static destruction order).
Ort::Env& environment() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "pelko-vad");
  return *env;
}

constexpr std::array<std::int64_t, 3> kStateShape = {2, 1, 64};
// Must stay the product of kStateShape, here 128 floats, because the tensors are made over buffers
// of this size.
constexpr std::size_t kStateSize = 2 * 1 * 64;

class SileroModel final : public SpeechModel {
 public:
  SileroModel(Ort::Session session, std::int64_t sample_rate)
      : session_(std::move(session)), memory_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)),
        sr_(sample_rate) {}

  Result<float> predict(std::span<const float> frame) override {
    try {
      const std::array<std::int64_t, 2> input_shape = {1, static_cast<std::int64_t>(frame.size())};
      const std::array<std::int64_t, 1> sr_shape = {1};
      // These tensors wrap the given memory without copying, so frame, sr_, h_ and c_ must stay
      // alive and unchanged until Run returns. The API takes a non-const pointer, hence the
      // const_cast.
      std::array<Ort::Value, 4> inputs = {
          Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(frame.data()), frame.size(), input_shape.data(),
                                          input_shape.size()),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &sr_, 1, sr_shape.data(), sr_shape.size()),
          Ort::Value::CreateTensor<float>(memory_, h_.data(), h_.size(), kStateShape.data(), kStateShape.size()),
          Ort::Value::CreateTensor<float>(memory_, c_.data(), c_.size(), kStateShape.data(), kStateShape.size()),
      };
      // Names pair with values by position, so this order must match `inputs`, and kOutputs must
      // match the indexes read below.
      static constexpr std::array<const char*, 4> kInputs = {"input", "sr", "h", "c"};
      static constexpr std::array<const char*, 3> kOutputs = {"output", "hn", "cn"};
      auto outputs = session_.Run(Ort::RunOptions{nullptr}, kInputs.data(), inputs.data(), inputs.size(),
                                  kOutputs.data(), kOutputs.size());
      auto state_of = [](Ort::Value& v, std::array<float, kStateSize>& into) {
        // The count is checked first, because the copy reads exactly kStateSize floats.
        if (v.GetTensorTypeAndShapeInfo().GetElementCount() != kStateSize) return false;
        const float* p = v.GetTensorData<float>();
        std::copy(p, p + kStateSize, into.begin());
        return true;
      };
      if (outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() == 0) {
        return fail("the model returned no probability", ErrorKind::InvalidData);
      }
      const float probability = outputs[0].GetTensorData<float>()[0];
      // Both parts land in locals first: if the second has the wrong size, h_ and c_ still hold
      // the matching pair of the previous frame.
      std::array<float, kStateSize> h{}, c{};
      if (!state_of(outputs[1], h) || !state_of(outputs[2], c)) {
        return fail("Shape mismatch for h_tensor", ErrorKind::InvalidData);
      }
      h_ = h;
      c_ = c;
      return probability;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

 private:
  Ort::Session session_;
  Ort::MemoryInfo memory_;
  std::int64_t sr_;
  // A new model starts from an all-zero state.
  std::array<float, kStateSize> h_{};
  std::array<float, kStateSize> c_{};
};

}  // namespace

std::span<const std::uint8_t> embedded_silero_model() {
  // A view of data built into the program: nothing is copied, and the caller has nothing to free.
  return {pelko_silero_vad_model, static_cast<std::size_t>(pelko_silero_vad_model_end - pelko_silero_vad_model)};
}

Result<std::unique_ptr<SpeechModel>> load_silero_model(const SileroOptions& options) {
  // Comes before any ONNX Runtime object is made, so an unavailable runtime ends in an error here.
  if (auto loaded = onnx::runtime(); !loaded) return fail(loaded.error());
  try {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    so.SetIntraOpNumThreads(options.intra_op_threads);
    so.SetInterOpNumThreads(1);
    // A frame's run is far shorter than the 30 ms between frames: workers
    // that spin while they wait would burn the gap.
    so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    so.AddConfigEntry("session.inter_op.allow_spinning", "0");
    const auto model = embedded_silero_model();
    // The options are needed only while the session is built, so a local object is enough.
    Ort::Session session(environment(), model.data(), model.size(), so);
    return std::unique_ptr<SpeechModel>(new SileroModel(std::move(session), options.sample_rate));
  } catch (const std::exception& e) {
    kLog.warn("Failed to load the voice-activity model: {}", e.what());
    return fail(e.what());
  }
}

}  // namespace pelko::audio::vad
