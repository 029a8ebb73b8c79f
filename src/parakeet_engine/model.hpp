#pragma once
// One loaded Parakeet TDT speech model: the feature extractor, the encoder and
// the decoder-and-joint network as ONNX Runtime sessions, and the vocabulary.
//
// The model folder holds "encoder-model" and "decoder_joint-model" (each as
// ".int8.onnx" and/or ".onnx"), "nemo128.onnx" and "vocab.txt"; nothing else
// in it is read. Callers open only folders whose files have passed the
// engine's integrity checks: the model itself does not check that the files
// belong together.
//
// A model is created complete or not at all and holds no state between calls;
// it serves one caller at a time (its owner serialises use). All operations
// run on the caller's thread; ONNX Runtime may use its own threads inside a
// run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parakeet_engine/model_error.hpp"
#include "parakeet_engine/onnx_session.hpp"
#include "parakeet_engine/tdt_decoding.hpp"
#include "parakeet_engine/tensor.hpp"

namespace pelko::parakeet_engine {

struct Features {
  FloatArray features;       // as the feature extractor produces them
  Int64Array features_lens;
};

struct Encoded {
  FloatArray encoder_out;      // [batch, T, D]: each frame a contiguous row of D values
  Int64Array encoded_lengths;  // [batch]: valid frames per row
};

// Chooses the file for `stem` in `model_dir` and opens it. Quantized: the
// ".int8.onnx" file when it exists, else the ".onnx" file; not quantized: the
// ".onnx" file, never looking for an int8 one. Fails with OnnxRuntime when
// the file is missing or the runtime refuses it. Logs the file chosen and
// every input the graph declares.
ModelResult<ort::Session> load_parakeet_session(const std::filesystem::path& model_dir, std::string_view stem,
                                                bool quantized);

class ParakeetModel final : public DecoderNetwork {
 public:
  // Opens "encoder-model" and "decoder_joint-model" (int8 preferred when
  // `quantized`), then "nemo128.onnx" (never int8), then reads "vocab.txt".
  // Fails with the first session's error, or with Io when the vocabulary is
  // missing, unreadable, not UTF-8, has an id above kMaxVocabularyId, or has
  // no "<blk>" line ("Missing <blk> token in vocabulary" inside).
  static ModelResult<std::unique_ptr<ParakeetModel>> create(const std::filesystem::path& model_dir, bool quantized);

  // Logs the vocabulary size and releases the encoder, the decoder-joint
  // network, the feature extractor, then the vocabulary.
  ~ParakeetModel() override;
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // Runs the feature extractor on "waveforms" [batch, samples] (float32) and
  // "waveforms_lens" [batch] (int64). OutputNotFound when "features" or
  // "features_lens" is missing; OnnxRuntime when a run fails or an output has
  // the wrong element type.
  ModelResult<Features> preprocess(const FloatArray& waveforms, const Int64Array& waveforms_lens) const;
  // Runs the encoder and reorders its [batch, D, T] output to [batch, T, D].
  // OutputNotFound for a missing "outputs" or "encoded_lengths"; Shape when
  // "outputs" does not have three axes.
  ModelResult<Encoded> encode(const FloatArray& features, const Int64Array& features_lens) const;

  // Zero states of shape [axis 0, 1, axis 2] of the declared state inputs.
  // InputNotFound when "input_states_1" or "input_states_2" is not declared;
  // TensorShape when one is not a tensor, has fewer than three axes, or has
  // a dynamic size at axis 0 or 2.
  ModelResult<DecoderState> create_decoder_state() const override;
  // One decoder-joint run on one frame ([1, D, 1]). The logits come without
  // the batch axis. OutputNotFound for a missing output; Shape when a new
  // state does not have three axes or the logits have no batch entry.
  ModelResult<DecoderStepOutput> decode_step(std::span<const std::int32_t> token_ids, std::span<const float> frame,
                                             const DecoderState& state) const override;

  // Transcribes one buffer of 16 kHz mono samples (taken over, not copied).
  ModelResult<TimestampedResult> transcribe_samples(std::vector<float> samples) const;
  // One result per batch row, in row order; any error ends the whole call.
  ModelResult<std::vector<TimestampedResult>> recognize_batch(const FloatArray& waveforms,
                                                              const Int64Array& waveforms_lens) const;

  const std::vector<std::string>& vocab() const { return vocab_; }
  std::size_t vocab_size() const { return vocab_size_; }
  std::int32_t blank_idx() const { return blank_idx_; }

 private:
  ParakeetModel() = default;

  std::optional<ort::Session> encoder_;
  std::optional<ort::Session> decoder_joint_;
  std::optional<ort::Session> preprocessor_;
  std::vector<std::string> vocab_;
  std::size_t vocab_size_ = 0;
  std::int32_t blank_idx_ = 0;
};

}  // namespace pelko::parakeet_engine
