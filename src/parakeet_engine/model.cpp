/*
 * Loads three ONNX networks and a vocabulary from a model folder and turns audio samples into
 * timestamped text. Samples pass through the feature extractor and the encoder, whose output is
 * reordered so that each frame is contiguous. The greedy decoder then receives the model itself
 * with the frames of one recording, and its tokens are assembled into a transcript. Decoder state
 * is passed in and handed back at each step instead of being kept in the model. create() must
 * succeed before inference, since the inference methods use the sessions without testing that they
 * exist.
 */
#include "parakeet_engine/model.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "parakeet_engine/vocabulary.hpp"
#include "platform/base/log.hpp"
#include "platform/files/open.hpp"

namespace pelko::parakeet_engine {
namespace {

const log::Logger kLog("app_lib::parakeet_engine::model");

// Marks a failure as coming from the runtime; shape_error below is for tensors that arrived but do
// not have the expected form.
ParakeetModelError ort_error(Error cause) { return ParakeetModelError::onnx_runtime(std::move(cause)); }
ParakeetModelError shape_error(std::string message) {
  return ParakeetModelError::shape(Error(std::move(message), ErrorKind::InvalidData));
}

// Reads a whole file, following a symbolic link. A missing file is reported as NotFound and other
// open errors as Io, so callers can tell an absent file from an unreadable one.
Result<std::string> read_file(const std::filesystem::path& path) {
  const auto fd = files::open(path, files::OpenFlags{.follow_link = true});
  if (!fd) {
    const int err = fd.error();
    return failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, "Failed to open {}: {}", path.string(),
                 std::strerror(err));
  }
  auto data = files::read_all(fd->get());
  if (!data) return failf(ErrorKind::Io, "Failed to read {}: {}", path.string(), std::strerror(data.error()));
  return std::move(*data);
}

// The output named `name` of a finished run, or OutputNotFound.
ModelResult<const OrtValue*> output(const ort::Session& session, const std::vector<ort::UniqueValue>& outputs,
                                    std::string_view name) {
  // The sign is tested before the cast, because a negative index would become a huge unsigned one.
  // The pointer returned still belongs to the outputs vector and is valid only as long as that
  // vector keeps the value.
  const int i = session.output_index(name);
  if (i < 0 || outputs[static_cast<std::size_t>(i)] == nullptr)
    return std::unexpected(ParakeetModelError::output_not_found(std::string(name)));
  return outputs[static_cast<std::size_t>(i)].get();
}

// Finds the output by name and reads it as floats. The name is added to a read error, as one run
// has several outputs.
ModelResult<FloatArray> float_output(const ort::Session& session, const std::vector<ort::UniqueValue>& outputs,
                                     std::string_view name) {
  auto value = output(session, outputs, name);
  if (!value) return std::unexpected(std::move(value.error()));
  auto copy = ort::copy_float_tensor(*value);
  if (!copy) return std::unexpected(ort_error(Error::wrap(copy.error(), fmt::format("read output {}", name))));
  return std::move(*copy);
}

ModelResult<Int64Array> int64_output(const ort::Session& session, const std::vector<ort::UniqueValue>& outputs,
                                     std::string_view name) {
  auto value = output(session, outputs, name);
  if (!value) return std::unexpected(std::move(value.error()));
  auto copy = ort::copy_int64_tensor(*value);
  if (!copy) return std::unexpected(ort_error(Error::wrap(copy.error(), fmt::format("read output {}", name))));
  return std::move(*copy);
}

// A decoder state input as declared: a tensor of three axes with fixed sizes at axes 0 and 2.
ModelResult<FloatArray> zero_state(const ort::Session& session, const std::string& name) {
  // Takes the sizes from the network's own declaration, so no state size is fixed in the code.
  // Axis 1 is set to 1 for a single recording: a declared [2, -1, 640] gives zeros of shape [2, 1,
  // 640].
  for (const auto& input : session.inputs()) {
    if (input.name != name) continue;
    // The number of axes is tested before axes 0 and 2 are read. A negative size stands for a
    // dimension the network leaves open, and no array can be allocated from that.
    if (input.type != ONNX_TYPE_TENSOR || input.dims.size() < 3 || input.dims[0] < 0 || input.dims[2] < 0)
      return std::unexpected(ParakeetModelError::tensor_shape(name));
    return FloatArray::zeros({input.dims[0], 1, input.dims[2]});
  }
  return std::unexpected(ParakeetModelError::input_not_found(name));
}

}  // namespace

// Opens one network by its stem. With quantized set, "encoder-model" is first looked for as
// encoder-model.int8.onnx; if that is absent, encoder-model.onnx is opened instead of failing. A
// missing plain file shows up as an error from opening the session.
ModelResult<ort::Session> load_parakeet_session(const std::filesystem::path& model_dir, std::string_view stem,
                                                bool quantized) {
  std::string file = std::string(stem) + ".onnx";
  if (quantized) {
    const std::string int8 = std::string(stem) + ".int8.onnx";
    std::error_code ec;
    const auto st = std::filesystem::status(model_dir / int8, ec);
    // Works on the status already fetched with an error_code, so an unreadable path leads to the
    // regular model and not to an exception.
    if (!ec && std::filesystem::exists(st)) {
      file = int8;
      kLog.info("Loading quantized Parakeet model from {}...", file);
    } else {
      kLog.info("Quantized model not found, loading regular Parakeet model from {}...", file);
    }
  } else {
    kLog.info("Loading Parakeet model from {}...", file);
  }

  auto session = ort::Session::open(model_dir / file);
  if (!session) return std::unexpected(ort_error(Error::wrap(session.error(), fmt::format("open {}", file))));
  for (const auto& input : session->inputs())
    kLog.info("Parakeet Model '{}' input: name={}, type={}", file, input.name, input.describe());
  return std::move(*session);
}

// Builds the model step by step and returns at the first failure; the unique_ptr then destroys
// what was loaded so far. vocab_size_ is still 0 at that point, which is how the destructor knows
// a half-built model.
ModelResult<std::unique_ptr<ParakeetModel>> ParakeetModel::create(const std::filesystem::path& model_dir,
                                                                  bool quantized) {
  std::unique_ptr<ParakeetModel> model(new ParakeetModel());
  auto encoder = load_parakeet_session(model_dir, "encoder-model", quantized);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  model->encoder_.emplace(std::move(*encoder));
  auto decoder_joint = load_parakeet_session(model_dir, "decoder_joint-model", quantized);
  if (!decoder_joint) return std::unexpected(std::move(decoder_joint.error()));
  model->decoder_joint_.emplace(std::move(*decoder_joint));
  // The feature extractor is loaded in its plain form even when a quantized model is asked for.
  auto preprocessor = load_parakeet_session(model_dir, "nemo128", false);
  if (!preprocessor) return std::unexpected(std::move(preprocessor.error()));
  model->preprocessor_.emplace(std::move(*preprocessor));

  auto text = read_file(model_dir / "vocab.txt");
  if (!text) return std::unexpected(ParakeetModelError::io(std::move(text.error())));
  // Checked before parsing, so that no token with broken bytes can get into a transcript.
  if (!is_valid_utf8(*text))
    return std::unexpected(ParakeetModelError::io(Error("vocab.txt is not valid UTF-8", ErrorKind::InvalidData)));
  auto vocab = parse_vocabulary(*text);
  if (!vocab) return std::unexpected(ParakeetModelError::io(std::move(vocab.error())));
  // Decoding cannot begin without the blank token: decode_step feeds it when no token has been
  // produced yet, and the greedy decoder is given its index too.
  if (!vocab->blank_idx)
    return std::unexpected(
        ParakeetModelError::io(Error("Missing <blk> token in vocabulary", ErrorKind::InvalidData)));

  model->vocab_ = std::move(vocab->tokens);
  // Taken from vocab_ after the move, since the parsed token list no longer holds the tokens.
  model->vocab_size_ = model->vocab_.size();
  model->blank_idx_ = *vocab->blank_idx;
  kLog.info("Loaded Parakeet vocabulary with {} tokens, blank_idx={}", model->vocab_size_, model->blank_idx_);
  return model;
}

ParakeetModel::~ParakeetModel() {
  // A model that failed half-way through create() was never handed out and is not announced.
  if (vocab_size_ > 0) kLog.debug("Dropping ParakeetModel with {} vocab tokens", vocab_.size());
  encoder_.reset();
  decoder_joint_.reset();
  preprocessor_.reset();
  vocab_.clear();
}

// Runs the feature extractor on a batch of waveforms and their lengths. Both of its outputs are
// needed, because the encoder takes the feature lengths beside the features.
ModelResult<Features> ParakeetModel::preprocess(const FloatArray& waveforms, const Int64Array& waveforms_lens) const {
  kLog.trace("Running Parakeet preprocessor inference...");
  auto w = ort::tensor_view(waveforms.data.data(), waveforms.data.size(), waveforms.shape);
  if (!w) return std::unexpected(ort_error(std::move(w.error())));
  auto l = ort::tensor_view(waveforms_lens.data.data(), waveforms_lens.data.size(), waveforms_lens.shape);
  if (!l) return std::unexpected(ort_error(std::move(l.error())));
  static constexpr std::array<const char*, 2> kNames = {"waveforms", "waveforms_lens"};
  // Values are matched to kNames by position, so the two lists must keep the same order. The
  // pointers are borrowed from w and l, which have to live until the run is over.
  const std::array<const OrtValue*, 2> values = {w->get(), l->get()};
  auto outputs = preprocessor_->run(kNames, values);
  if (!outputs) return std::unexpected(ort_error(Error::wrap(outputs.error(), "run the feature extractor")));

  Features out;
  auto features = float_output(*preprocessor_, *outputs, "features");
  if (!features) return std::unexpected(std::move(features.error()));
  auto lens = int64_output(*preprocessor_, *outputs, "features_lens");
  if (!lens) return std::unexpected(std::move(lens.error()));
  return Features{std::move(*features), std::move(*lens)};
}

// Runs the encoder and changes its output from one row per feature to one row per frame. The
// lengths are passed on unchanged, since the reordering does not alter the number of frames.
ModelResult<Encoded> ParakeetModel::encode(const FloatArray& features, const Int64Array& features_lens) const {
  kLog.trace("Running Parakeet encoder inference...");
  auto f = ort::tensor_view(features.data.data(), features.data.size(), features.shape);
  if (!f) return std::unexpected(ort_error(std::move(f.error())));
  auto l = ort::tensor_view(features_lens.data.data(), features_lens.data.size(), features_lens.shape);
  if (!l) return std::unexpected(ort_error(std::move(l.error())));
  static constexpr std::array<const char*, 2> kNames = {"audio_signal", "length"};
  const std::array<const OrtValue*, 2> values = {f->get(), l->get()};
  auto outputs = encoder_->run(kNames, values);
  if (!outputs) return std::unexpected(ort_error(Error::wrap(outputs.error(), "run the encoder")));

  auto raw = float_output(*encoder_, *outputs, "outputs");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto lengths = int64_output(*encoder_, *outputs, "encoded_lengths");
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  // Must come before the three axes are read below; recognize_batch also relies on it and indexes
  // the shape without a test of its own.
  if (raw->rank() != 3)
    return std::unexpected(shape_error(fmt::format("encoder output of shape {} is not [batch, D, T]",
                                                   shape_text(raw->shape))));

  // [batch, D, T] -> [batch, T, D], so that decoding reads each frame as one row.
  const auto batch = static_cast<std::size_t>(raw->shape[0]);
  const auto width = static_cast<std::size_t>(raw->shape[1]);
  const auto frames = static_cast<std::size_t>(raw->shape[2]);
  // The last two sizes are swapped and the number of values stays the same, so one recording takes
  // width * frames values in both arrays and starts at the same offset.
  FloatArray reordered({raw->shape[0], raw->shape[2], raw->shape[1]}, std::vector<float>(raw->data.size()));
  for (std::size_t b = 0; b < batch; ++b) {
    const float* src = raw->data.data() + b * width * frames;
    float* dst = reordered.data.data() + b * width * frames;
    // With width 2 and 3 frames, the source a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2. For d = 1
    // and t = 0 the value moves from index 3 to index 1.
    for (std::size_t d = 0; d < width; ++d)
      for (std::size_t t = 0; t < frames; ++t) dst[t * width + d] = src[d * frames + t];
  }
  return Encoded{std::move(reordered), std::move(*lengths)};
}

// Gives the zeroed state from which the decoding of a recording begins. Both shapes come from the
// decoder network, so a network without these inputs is reported here and not in the first step.
ModelResult<DecoderState> ParakeetModel::create_decoder_state() const {
  auto state_1 = zero_state(*decoder_joint_, "input_states_1");
  if (!state_1) return std::unexpected(std::move(state_1.error()));
  auto state_2 = zero_state(*decoder_joint_, "input_states_2");
  if (!state_2) return std::unexpected(std::move(state_2.error()));
  return DecoderState{std::move(*state_1), std::move(*state_2)};
}

// Runs the decoder-joint network once, for one frame and the latest token. The state passed in is
// not changed; the new one is returned with the logits, so the caller can choose which of the two
// to go on with.
ModelResult<DecoderStepOutput> ParakeetModel::decode_step(std::span<const std::int32_t> token_ids,
                                                          std::span<const float> frame,
                                                          const DecoderState& state) const {
  kLog.trace("Running Parakeet decoder inference...");
  // The network gets just the last token, as earlier ones are reflected in the state: {5, 9} feeds
  // 9. An empty list feeds the blank, which starts the decoding.
  const std::int32_t target = token_ids.empty() ? blank_idx_ : token_ids.back();
  static constexpr std::int32_t kTargetLength = 1;
  // One frame in the encoder's own [batch, D, T] layout, with batch and T equal to 1. The row is
  // contiguous thanks to the reordering in encode().
  const std::array<std::int64_t, 3> frame_shape = {1, static_cast<std::int64_t>(frame.size()), 1};
  static constexpr std::array<std::int64_t, 2> kTargetShape = {1, 1};
  static constexpr std::array<std::int64_t, 1> kLengthShape = {1};

  auto e = ort::tensor_view(frame.data(), frame.size(), frame_shape);
  if (!e) return std::unexpected(ort_error(std::move(e.error())));
  // target and kTargetLength are passed by address as tensors of one element, so both must exist
  // until the run has ended.
  auto t = ort::tensor_view(&target, 1, kTargetShape);
  if (!t) return std::unexpected(ort_error(std::move(t.error())));
  auto l = ort::tensor_view(&kTargetLength, 1, kLengthShape);
  if (!l) return std::unexpected(ort_error(std::move(l.error())));
  auto s1 = ort::tensor_view(state.state_1.data.data(), state.state_1.data.size(), state.state_1.shape);
  if (!s1) return std::unexpected(ort_error(std::move(s1.error())));
  auto s2 = ort::tensor_view(state.state_2.data.data(), state.state_2.data.size(), state.state_2.shape);
  if (!s2) return std::unexpected(ort_error(std::move(s2.error())));

  static constexpr std::array<const char*, 5> kNames = {"encoder_outputs", "targets", "target_length",
                                                        "input_states_1", "input_states_2"};
  // The order has to follow kNames. An exchange of the two states might go unnoticed if their
  // shapes were equal.
  const std::array<const OrtValue*, 5> values = {e->get(), t->get(), l->get(), s1->get(), s2->get()};
  auto outputs = decoder_joint_->run(kNames, values);
  if (!outputs) return std::unexpected(ort_error(Error::wrap(outputs.error(), "run the decoder-joint network")));

  auto logits = float_output(*decoder_joint_, *outputs, "outputs");
  if (!logits) return std::unexpected(std::move(logits.error()));
  kLog.trace("Parakeet Logits shape: {}, vocab_size: {}", shape_text(logits->shape), vocab_size_);
  auto new_1 = float_output(*decoder_joint_, *outputs, "output_states_1");
  if (!new_1) return std::unexpected(std::move(new_1.error()));
  auto new_2 = float_output(*decoder_joint_, *outputs, "output_states_2");
  if (!new_2) return std::unexpected(std::move(new_2.error()));

  // Index 0 of the batch axis.
  if (logits->rank() == 0 || logits->shape[0] < 1)
    return std::unexpected(shape_error(fmt::format("logits of shape {} have no batch entry", shape_text(logits->shape))));
  // The batch size was checked to be at least 1, so the division is defined. Logits of shape [2,
  // 4] hold 8 values: per_row is 4, the shape becomes [4] and the first 4 values are kept. The
  // size is read before the batch axis is erased, because shape[0] means something else
  // afterwards.
  const std::size_t per_row = logits->data.size() / static_cast<std::size_t>(logits->shape[0]);
  logits->shape.erase(logits->shape.begin());
  logits->data.resize(per_row);
  // The states are fed back in the next step, so a wrong number of axes is reported here, where it
  // arises.
  if (new_1->rank() != 3 || new_2->rank() != 3)
    return std::unexpected(shape_error(fmt::format("decoder states of shapes {} and {} do not have three axes",
                                                   shape_text(new_1->shape), shape_text(new_2->shape))));
  return DecoderStepOutput{std::move(*logits), DecoderState{std::move(*new_1), std::move(*new_2)}};
}

// Takes a batch through features, encoding, decoding and text, and returns the transcripts in
// batch order. An error in one recording ends the call and drops the transcripts already made.
ModelResult<std::vector<TimestampedResult>> ParakeetModel::recognize_batch(const FloatArray& waveforms,
                                                                           const Int64Array& waveforms_lens) const {
  auto features = preprocess(waveforms, waveforms_lens);
  if (!features) return std::unexpected(std::move(features.error()));
  auto encoded = encode(features->features, features->features_lens);
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  const auto& out = encoded->encoder_out;
  const auto batch = static_cast<std::size_t>(out.shape[0]);
  const auto frames = static_cast<std::size_t>(out.shape[1]);
  const auto width = static_cast<std::size_t>(out.shape[2]);
  std::vector<TimestampedResult> results;
  // Bounded by the number of lengths as well, so a recording without a length is not read past the
  // end of that array.
  for (std::size_t b = 0; b < batch && b < encoded->encoded_lengths.data.size(); ++b) {
    // A view into the encoder output, not a copy, so encoded must outlive the decoding. With 50
    // frames of width 4, recording 1 starts at value 200 and is 200 values long.
    const std::span<const float> row(out.data.data() + b * frames * width, frames * width);
    // The encoded length goes along with the frame count because the rows of a batch share one
    // size, while a shorter recording has fewer valid frames.
    auto decoded = greedy_tdt_decode(*this, row, frames, width,
                                     static_cast<std::uint64_t>(encoded->encoded_lengths.data[b]), vocab_size_,
                                     blank_idx_);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    results.push_back(assemble_transcript(vocab_, *decoded));
  }
  return results;
}

// Treats the samples as a batch of one. An empty vector is not turned away here; it goes to the
// feature extractor with shape [1, 0].
ModelResult<TimestampedResult> ParakeetModel::transcribe_samples(std::vector<float> samples) const {
  // Taken before the samples are moved into the array, after which their size could no longer be
  // relied on.
  const std::size_t n = samples.size();
  // Array shapes are signed 64-bit, so a larger count would turn negative in the cast below.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(shape_error(fmt::format("{} samples do not fit one array", n)));
  const FloatArray waveforms({1, static_cast<std::int64_t>(n)}, std::move(samples));
  const Int64Array lens({1}, {static_cast<std::int64_t>(n)});
  auto results = recognize_batch(waveforms, lens);
  if (!results) return std::unexpected(std::move(results.error()));
  // The batch comes back empty when the encoder returns no recordings or no lengths, and front()
  // on an empty vector would be undefined.
  if (results->empty())
    return std::unexpected(ParakeetModelError::io(Error("No transcription result returned", ErrorKind::InvalidData)));
  return std::move(results->front());
}

}  // namespace pelko::parakeet_engine
