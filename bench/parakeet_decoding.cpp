// Parakeet decoding against bare ONNX Runtime on the same graphs.
//
// Two model folders are generated (tests/fixtures/parakeet/make_parakeet_models.py):
// the tiny scripted graphs of the tests, and graphs of the published model's
// sizes with random weights (encoder width 1024, a two-layer LSTM prediction
// network of 640 units, 1025 tokens and 5 durations). For each, the same
// audio goes through
//   - ours: ParakeetModel (preprocess, encode, greedy_tdt_decode through decode_step),
//   - bare: three sessions with the same options driven by the C interface
//     directly: preallocated inputs, the new states' values fed back without
//     copies, the arg-max read from the runtime's own output buffer.
// Both decode the same steps (checked); the report gives the per-step cost of
// the decoder-joint session and our/bare ratios of the decoding loop alone and
// of the whole transcription, medians of interleaved repetitions.
//
// Usage: bench_parakeet_decoding [repetitions]

#include <onnxruntime_c_api.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parakeet_engine/model.hpp"
#include "platform/onnx/runtime.hpp"
#include "platform/process/run.hpp"

namespace fs = std::filesystem;
using namespace pelko::parakeet_engine;
using Clock = std::chrono::steady_clock;

namespace {

// The runtime the engine loads, loaded the same way.
const OrtApi& api() {
  // The function-local static loads the runtime on the first call only; later calls return the
  // same table. A failed load ends the program, so callers need no error path.
  static const OrtApi* table = [] {
    auto loaded = pelko::onnx::runtime();
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().long_form().c_str());
      std::exit(1);
    }
    return *loaded;
  }();
  return *table;
}

// The C interface reports success as a null status. Any other status ends the program, so code
// after a checked call can rely on its outputs being filled.
void check(OrtStatus* s) {
  if (s == nullptr) return;
  std::fprintf(stderr, "ONNX Runtime: %s\n", api().GetErrorMessage(s));
  std::exit(1);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The bare equivalent: the same three graphs and session options, no layer of ours.
class Bare {
 public:
  // `decoder_parallel` chooses the decoder-joint session's execution mode
  // (the other two always run parallel), to show what the mode costs there.
  Bare(const fs::path& dir, std::size_t vocab_size, std::int32_t blank, bool decoder_parallel)
      : vocab_size_(vocab_size), blank_(blank) {
    check(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench-bare", &env_));
    // Builds one set of session options, which the caller releases. The two spinning entries put
    // idle worker threads to sleep instead of letting them busy-wait. These settings have to
    // follow the engine's own, or the ratios would compare configurations instead of layers.
    auto options = [](bool parallel) {
      OrtSessionOptions* o = nullptr;
      check(api().CreateSessionOptions(&o));
      check(api().SetSessionGraphOptimizationLevel(o, ORT_ENABLE_ALL));
      check(pelko::onnx::append_cpu_provider(o, /*use_arena=*/false));
      check(api().SetSessionExecutionMode(o, parallel ? ORT_PARALLEL : ORT_SEQUENTIAL));
      check(api().AddSessionConfigEntry(o, "session.intra_op.allow_spinning", "0"));
      check(api().AddSessionConfigEntry(o, "session.inter_op.allow_spinning", "0"));
      return o;
    };
    OrtSessionOptions* o = options(true);
    OrtSessionOptions* d = options(decoder_parallel);
    check(api().CreateSession(env_, (dir / "nemo128.onnx").c_str(), o, &pre_));
    check(api().CreateSession(env_, (dir / "encoder-model.onnx").c_str(), o, &enc_));
    check(api().CreateSession(env_, (dir / "decoder_joint-model.onnx").c_str(), d, &dec_));
    // Creating a session copies the options, so they can be released while the sessions live on.
    api().ReleaseSessionOptions(o);
    api().ReleaseSessionOptions(d);
    check(api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &mem_));
    // State sizes as the graph declares them.
    OrtTypeInfo* info = nullptr;
    // Input 3 of the decoder-joint graph is read as the first state tensor, and its shape is used
    // for both states. `t` is only a view into `info`, so `info` is released after the dimensions
    // are copied out.
    check(api().SessionGetInputTypeInfo(dec_, 3, &info));
    const OrtTensorTypeAndShapeInfo* t = nullptr;
    check(api().CastTypeInfoToTensorInfo(info, &t));
    std::int64_t dims[3];
    check(api().GetDimensions(t, dims, 3));
    api().ReleaseTypeInfo(info);
    // The middle dimension is the batch and is set to 1, since a graph may declare it as variable,
    // which the runtime reports as -1. For the published sizes this gives {2, 1, 640} and 2 * 640
    // = 1280 zeros.
    state_shape_ = {dims[0], 1, dims[2]};
    zeros_.assign(static_cast<std::size_t>(dims[0] * dims[2]), 0.0f);
  }

  // Whole transcription: feature extractor, encoder, reorder, decoding loop.
  std::vector<std::int32_t> transcribe(const std::vector<float>& samples, std::size_t* steps) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t wshape[2] = {1, n};
    const std::int64_t lshape[1] = {1};
    // Both tensors wrap the caller's memory without copying it, so `samples` and `n` must stay in
    // place until the values are released at the end.
    OrtValue* in[2] = {value(samples.data(), samples.size(), wshape, 2), value(&n, 1, lshape, 1)};
    const char* pre_in[] = {"waveforms", "waveforms_lens"};
    const char* pre_out[] = {"features", "features_lens"};
    // Null entries ask the runtime to allocate the outputs itself. The feature tensors then go
    // straight into the encoder as its inputs, with no copy between the two runs.
    OrtValue* feats[2] = {nullptr, nullptr};
    check(api().Run(pre_, nullptr, pre_in, in, 2, pre_out, 2, feats));
    const char* enc_in[] = {"audio_signal", "length"};
    const char* enc_out[] = {"outputs", "encoded_lengths"};
    OrtValue* enc[2] = {nullptr, nullptr};
    check(api().Run(enc_, nullptr, enc_in, feats, 2, enc_out, 2, enc));
    OrtTensorTypeAndShapeInfo* si = nullptr;
    check(api().GetTensorTypeAndShape(enc[0], &si));
    std::int64_t dims[3];
    check(api().GetDimensions(si, dims, 3));
    api().ReleaseTensorTypeAndShapeInfo(si);
    float* raw = nullptr;
    check(api().GetTensorMutableData(enc[0], reinterpret_cast<void**>(&raw)));
    std::int64_t* lens = nullptr;
    check(api().GetTensorMutableData(enc[1], reinterpret_cast<void**>(&lens)));
    // The encoder's output is laid out as {1, width, frames}: all frames of one feature follow
    // each other.
    const auto width = static_cast<std::size_t>(dims[1]);
    const auto frames = static_cast<std::size_t>(dims[2]);
    // The buffer is a member, so repeated transcriptions of the same length reuse its memory.
    rows_.resize(width * frames);
    // Transposes to one row per frame, so that decode can pass a frame as a plain pointer. With
    // width 4 and 5 frames, feature 3 of frame 2 moves from raw[3 * 5 + 2] = raw[17] to rows_[2 *
    // 4 + 3] = rows_[11].
    for (std::size_t d = 0; d < width; ++d)
      for (std::size_t t = 0; t < frames; ++t) rows_[t * width + d] = raw[d * frames + t];
    // Limits the reported length to the frames present, so the loop cannot read past rows_. A
    // negative length becomes a huge unsigned number and ends up at `frames` as well.
    const auto length = std::min<std::uint64_t>(static_cast<std::uint64_t>(lens[0]), frames);
    auto tokens = decode(rows_, width, length, steps);
    // `raw` and `lens` point into the encoder's outputs, so these are released only after their
    // last use.
    for (auto* v : in) api().ReleaseValue(v);
    for (auto* v : feats) api().ReleaseValue(v);
    for (auto* v : enc) api().ReleaseValue(v);
    return tokens;
  }

  // The greedy loop over frames already in rows of `width`.
  std::vector<std::int32_t> decode(const std::vector<float>& rows, std::size_t width, std::uint64_t length,
                                   std::size_t* steps) {
    std::vector<std::int32_t> tokens;
    std::int32_t target = blank_;
    const std::int32_t one = 1;
    const std::int64_t fshape[3] = {1, static_cast<std::int64_t>(width), 1};
    const std::int64_t tshape[2] = {1, 1};
    const std::int64_t lshape[1] = {1};
    // This tensor wraps the variable `target` itself. Assigning to `target` further down changes
    // what the next run reads, without building a new tensor.
    OrtValue* target_v = value(&target, 1, tshape, 2);
    OrtValue* length_v = value(&one, 1, lshape, 1);
    // Both states start on the same zero buffer, which is only read. They are still two separate
    // values, because each is released on its own when a token replaces the states.
    OrtValue* s1 = value(zeros_.data(), zeros_.size(), state_shape_.data(), 3);
    OrtValue* s2 = value(zeros_.data(), zeros_.size(), state_shape_.data(), 3);
    const char* in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    const char* out_names[] = {"outputs", "output_states_1", "output_states_2"};
    // `t` is the current frame and `emitted` counts the tokens produced since `t` last moved.
    std::uint64_t t = 0;
    std::uint32_t emitted = 0;
    *steps = 0;
    while (t < length) {
      OrtValue* frame = value(rows.data() + t * width, width, fshape, 3);
      const OrtValue* in[5] = {frame, target_v, length_v, s1, s2};
      OrtValue* out[3] = {nullptr, nullptr, nullptr};
      check(api().Run(dec_, nullptr, in_names, in, 5, out_names, 3, out));
      ++*steps;
      api().ReleaseValue(frame);
      OrtTensorTypeAndShapeInfo* si = nullptr;
      check(api().GetTensorTypeAndShape(out[0], &si));
      std::size_t count = 0;
      check(api().GetTensorShapeElementCount(si, &count));
      api().ReleaseTensorTypeAndShapeInfo(si);
      float* logits = nullptr;
      check(api().GetTensorMutableData(out[0], reinterpret_cast<void**>(&logits)));
      // The output holds the token scores first and the duration scores after them. With 1030
      // values and a vocabulary of 1025, the token comes from the first 1025 and `d` from the last
      // 5, so `d` lies in 0 to 4. Without duration scores `d` is 0.
      const std::size_t nt = std::min(count, vocab_size_);
      const auto token = nt == 0 ? blank_ : static_cast<std::int32_t>(highest_score_index({logits, nt}));
      const std::size_t d = count > nt ? highest_score_index({logits + nt, count - nt}) : 0;
      // `logits` points into this value, so both arg-max searches must be done before it is
      // released.
      api().ReleaseValue(out[0]);
      if (token != blank_) {
        // A real token makes the new states current. The old pair is released and ownership of
        // out[1] and out[2] passes to s1 and s2, so they must not be released here.
        api().ReleaseValue(s1);
        api().ReleaseValue(s2);
        s1 = out[1];
        s2 = out[2];
        tokens.push_back(token);
        target = token;
        ++emitted;
      } else {
        // After a blank the new states are dropped, and the next run repeats with the old states
        // and the old target. The prediction network thus advances only on emitted tokens.
        api().ReleaseValue(out[1]);
        api().ReleaseValue(out[2]);
      }
      // Decides how far to move. A duration of 1 to 4 skips that many frames, and a larger one
      // moves a single frame. Duration 0 stays on the frame so that it can emit again, unless the
      // token was blank or three tokens have come from it. Three tokens in a row with d = 0 raise
      // `emitted` to 3 and force t + 1, which guarantees that the loop ends.
      if (d > 4) { t += 1; emitted = 0; }
      else if (d > 0) { t += d; emitted = 0; }
      else if (token == blank_ || emitted >= 3) { t += 1; emitted = 0; }
    }
    // s1 and s2 hold either the initial zero tensors or the last accepted outputs; both kinds are
    // released the same way.
    for (auto* v : {target_v, length_v, s1, s2}) api().ReleaseValue(v);
    return tokens;
  }

  // One decoder-joint run from zero states, for the per-step cost.
  void one_step(const float* frame, std::size_t width) {
    // Each call starts from the blank target and zero states and feeds nothing back, so repeated
    // calls do the same work. Building and releasing the five input tensors is part of the
    // measured step.
    std::int32_t target = blank_;
    const std::int32_t one = 1;
    const std::int64_t fshape[3] = {1, static_cast<std::int64_t>(width), 1};
    const std::int64_t tshape[2] = {1, 1};
    const std::int64_t lshape[1] = {1};
    const OrtValue* in[5] = {value(frame, width, fshape, 3), value(&target, 1, tshape, 2), value(&one, 1, lshape, 1),
                             value(zeros_.data(), zeros_.size(), state_shape_.data(), 3),
                             value(zeros_.data(), zeros_.size(), state_shape_.data(), 3)};
    const char* in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    const char* out_names[] = {"outputs", "output_states_1", "output_states_2"};
    OrtValue* out[3] = {nullptr, nullptr, nullptr};
    check(api().Run(dec_, nullptr, in_names, in, 5, out_names, 3, out));
    for (auto* v : in) api().ReleaseValue(const_cast<OrtValue*>(v));
    for (auto* v : out) api().ReleaseValue(v);
  }

 private:
  // Wraps existing memory as a tensor without copying. The memory must outlive the value, and the
  // caller releases the value. The const_cast is there because the C function takes a mutable
  // pointer, though these tensors serve only as inputs. Any type other than float and int64 is
  // labelled int32, so T must be one of these three.
  template <class T>
  OrtValue* value(const T* data, std::size_t count, const std::int64_t* shape, std::size_t rank) {
    ONNXTensorElementDataType type = std::is_same_v<T, float>          ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                     : std::is_same_v<T, std::int64_t> ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
                                                                       : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    OrtValue* v = nullptr;
    check(api().CreateTensorWithDataAsOrtValue(mem_, const_cast<T*>(data), count * sizeof(T), shape, rank, type, &v));
    return v;
  }

  std::size_t vocab_size_;
  std::int32_t blank_;
  OrtEnv* env_ = nullptr;
  OrtSession* pre_ = nullptr;
  OrtSession* enc_ = nullptr;
  OrtSession* dec_ = nullptr;
  OrtMemoryInfo* mem_ = nullptr;
  std::vector<std::int64_t> state_shape_;
  // Backs the starting states of every decode and one_step call. It must not be resized or written
  // while such a tensor exists.
  std::vector<float> zeros_;
  std::vector<float> rows_;
};

// The decoder-joint session's execution mode in ParakeetModel (parallel, as
// every Parakeet session). With idle workers asleep instead of spinning, the
// parallel mode's loop stays far below real time at the published sizes on
// four cores, so the model keeps it; the report shows both modes.
constexpr bool kDecoderParallel = true;

// `v` must not be empty; main guarantees this by allowing no fewer than one repetition.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times a single call of `f` and ignores any result. Averaging over several steps is left to the
// caller.
template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Setup {
  std::string name;
  // The generator's description of this model; main adds the target folder to a copy of it.
  nlohmann::json desc;
  // The full text of vocab.txt, one token and its id per line. The ids must agree with the sizes
  // given in `desc`.
  std::string vocab;
  // Sets the length of the audio, counted as 1280 samples per frame. The report prints the frame
  // count the encoder really returned.
  std::size_t frames;
};

void run(const Setup& s, const fs::path& dir, int reps) {
  auto created = ParakeetModel::create(dir, false);
  if (!created) die(s.name + ": " + created.error().to_error().long_form());
  ParakeetModel& model = **created;
  // The bare side uses our options; `other` swaps the decoder-joint session's
  // execution mode, so the report shows both modes on the same graphs.
  Bare bare(dir, model.vocab_size(), model.blank_idx(), kDecoderParallel);
  Bare other(dir, model.vocab_size(), model.blank_idx(), !kDecoderParallel);

  // Audio with some movement, the same for both.
  std::vector<float> samples(s.frames * 1280 + 1000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * std::sin(0.01f * static_cast<float>(i)) * std::sin(0.00037f * static_cast<float>(i));

  const auto n = static_cast<std::int64_t>(samples.size());
  auto features = model.preprocess(FloatArray({1, n}, samples), Int64Array({1}, {n}));
  if (!features) die("preprocess failed");
  auto encoded = model.encode(features->features, features->features_lens);
  if (!encoded) die("encode failed");
  // Unlike the raw graph output in Bare, the model's encoder output already has one row per frame:
  // shape[1] is frames and shape[2] is width. Bare::decode can therefore read the same buffer
  // directly.
  const auto frames = static_cast<std::size_t>(encoded->encoder_out.shape[1]);
  const auto width = static_cast<std::size_t>(encoded->encoder_out.shape[2]);
  const auto length = static_cast<std::uint64_t>(encoded->encoded_lengths.data[0]);

  // Same steps, same tokens.
  std::size_t bare_steps = 0;
  // The decoders are compared before any timing, since a ratio means nothing if they do different
  // work. This also keeps the first run of each loop out of the samples.
  const auto bare_tokens = bare.decode(encoded->encoder_out.data, width, length, &bare_steps);
  auto ours = greedy_tdt_decode(model, encoded->encoder_out.data, frames, width, length, model.vocab_size(),
                                model.blank_idx());
  if (!ours) die("decoding failed: " + ours.error().to_error().long_form());
  if (ours->token_ids != bare_tokens) die(s.name + ": ours and bare decode different tokens");
  std::size_t full_steps = 0;
  // Checks the bare feature extractor, encoder and transposition too: starting from the samples,
  // they must lead to the same tokens.
  if (bare.transcribe(samples, &full_steps) != bare_tokens) die(s.name + ": bare transcription differs");

  std::vector<double> loop_ours, loop_bare, loop_other, full_ours, full_bare, step_bare, step_ours, step_other;
  const int single_steps = 20;
  // Each repetition times every variant once, so a slow spell of the machine is spread over all of
  // them instead of falling on one.
  for (int r = 0; r < reps; ++r) {
    loop_ours.push_back(seconds([&] {
      (void)greedy_tdt_decode(model, encoded->encoder_out.data, frames, width, length, model.vocab_size(),
                              model.blank_idx());
    }));
    loop_bare.push_back(seconds([&] { (void)bare.decode(encoded->encoder_out.data, width, length, &bare_steps); }));
    loop_other.push_back(seconds([&] { (void)other.decode(encoded->encoder_out.data, width, length, &bare_steps); }));
    full_ours.push_back(seconds([&] { (void)model.transcribe_samples(samples); }));
    full_bare.push_back(seconds([&] { (void)bare.transcribe(samples, &full_steps); }));
    auto state = model.create_decoder_state();
    // One step is too short to time well alone, so 20 are timed together and divided: 2 ms for the
    // batch is 100 us per step. All three variants use the first encoder frame.
    step_ours.push_back(seconds([&] {
      for (int i = 0; i < single_steps; ++i) (void)model.decode_step({}, {encoded->encoder_out.data.data(), width}, *state);
    }) / single_steps);
    step_bare.push_back(seconds([&] {
      for (int i = 0; i < single_steps; ++i) bare.one_step(encoded->encoder_out.data.data(), width);
    }) / single_steps);
    step_other.push_back(seconds([&] {
      for (int i = 0; i < single_steps; ++i) other.one_step(encoded->encoder_out.data.data(), width);
    }) / single_steps);
  }
  const double lo = median(loop_ours), lb = median(loop_bare), fo = median(full_ours), fb = median(full_bare);
  const double so = median(step_ours), sb = median(step_bare);
  std::printf("%s: %zu frames, %zu decoder-joint steps, %zu tokens, %d repetitions\n", s.name.c_str(), frames,
              bare_steps, bare_tokens.size(), reps);
  std::printf("  decoder-joint step: bare %.1f us, ours (decode_step) %.1f us, ratio %.3f\n", sb * 1e6, so * 1e6,
              so / sb);
  // Both loop times are divided by the step count of the bare decoder. For example, 30 ms over 300
  // steps is 100 us per step. A ratio above 1 means that ours is slower.
  std::printf("  decoding loop:      bare %.2f ms, ours %.2f ms, ratio %.3f (%.1f us vs %.1f us per step)\n", lb * 1e3,
              lo * 1e3, lo / lb, lb / static_cast<double>(bare_steps) * 1e6, lo / static_cast<double>(bare_steps) * 1e6);
  std::printf("  whole transcription: bare %.2f ms, ours %.2f ms, ratio %.3f\n", fb * 1e3, fo * 1e3, fo / fb);
  // Audio length in seconds at 16 kHz: 385000 samples are about 24.06 s. Loop time divided by this
  // stays below 1 when decoding is faster than real time.
  const double audio = static_cast<double>(samples.size()) / 16000.0;
  const double lx = median(loop_other), sx = median(step_other);
  // The labels follow kDecoderParallel, so the report stays right if that constant is changed.
  const char* mine = kDecoderParallel ? "parallel" : "sequential";
  const char* theirs = kDecoderParallel ? "sequential" : "parallel";
  std::printf("  decoder-joint execution mode, bare: %s (ours) step %.1f us, loop %.2f ms = %.3f s per audio second; "
              "%s step %.1f us, loop %.2f ms = %.3f s per audio second\n",
              mine, sb * 1e6, lb * 1e3, lb / audio, theirs, sx * 1e6, lx * 1e3, lx / audio);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each report line appear at once even when the output is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An argument that is not a number reads as 0 and is raised to 1, so the medians always have a
  // sample.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and `root` can
  // be built only after the call.
  std::string tmpl = (fs::temp_directory_path() / "pelko-bench-parakeet-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);

  std::string tiny_vocab = "\u2581hello 0\n\u2581world 1\n. 2\nlo 3\n\u2581a 4\n\u2581, 5\n<err> 6\n<blk> 7\n";
  nlohmann::json tiny = {{"vocab_size", 8}, {"blank", 7}, {"error_token", 6}, {"frames", 1}, {"max_emissions", 1}};
  std::string real_vocab;
  // Fills ids 0 to 1023; the blank added after the loop takes 1024, which makes the 1025 entries
  // given as vocab_size.
  for (int i = 0; i < 1024; ++i) real_vocab += "\u2581t" + std::to_string(i) + " " + std::to_string(i) + "\n";
  real_vocab += "<blk> 1024\n";
  nlohmann::json real = {{"vocab_size", 1025}, {"blank", 1024}, {"error_token", 0},
                         {"realistic", {{"width", 1024}, {"hidden", 640}, {"seed", 7}}}};
  const std::vector<Setup> setups = {{"test graphs (scripted, D = 4)", tiny, tiny_vocab, 300},
                                     {"published sizes (random weights, D = 1024, LSTM 2 x 640)", real, real_vocab, 40}};

  nlohmann::json all = {{"models", nlohmann::json::array()}};
  for (std::size_t i = 0; i < setups.size(); ++i) {
    // Works on a copy, as `setups` is const. The folder is named after the index, and the last
    // loop relies on the same naming to find each model.
    auto m = setups[i].desc;
    m["dir"] = (root / std::to_string(i)).string();
    all["models"].push_back(m);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script reads it.
  std::ofstream(root / "models.json") << all.dump();
  const std::string script = std::string(PELKO_SOURCE_DIR) + "/tests/fixtures/parakeet/make_parakeet_models.py";
  auto gen = pelko::process::run(
      pelko::process::Command("/usr/bin/python3").args({script, (root / "models.json").string()}));
  // Covers two cases: the process could not be run, which has an error to report, and the script
  // ran but failed, where its standard error is shown.
  if (!gen || !gen->success()) die("generating the models failed: " + (gen ? gen->stderr_data : gen.error().long_form()));

  for (std::size_t i = 0; i < setups.size(); ++i) {
    // An ofstream does not create folders, so this must come after the generator has made them.
    // The vocabulary has to be in place before `run` loads the model.
    std::ofstream(root / std::to_string(i) / "vocab.txt") << setups[i].vocab;
    run(setups[i], root / std::to_string(i), reps);
  }
  // With an error code, remove_all does not throw when a file cannot be deleted, so a failed
  // clean-up does not spoil a finished run.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
