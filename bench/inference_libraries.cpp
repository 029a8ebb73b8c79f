// Speed of whisper.cpp and llama.cpp's library as our build compiles them, on
// random-weight models of the published shapes (random weights cost what real
// ones do). Usage:
//   bench_inference_libraries [--threads N] [--rounds R]
// Prints, in one run:
//   - the encoder time of one 30 s window for the base and small shapes (F16),
//     as whisper.cpp's own bench measures it (a zero spectrogram, then encode);
//   - the real-time factor of whisper_full with the engine's decoding
//     parameters on 60 s of espeak-ng speech with the tiny shape;
//   - prompt-processing and generation speed of the tiny Qwen 3 GGUF model.
// Models and audio are made in a temporary folder and removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <llama.h>
#include <whisper.h>

#include "inference/gguf_model_file.hpp"
#include "inference/speech.hpp"
#include "inference/whisper_model_file.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/decoding.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pelko::testing::WhisperShape;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Serves as the log callback of both libraries. It drops every message that is not an error, so
// load messages do not mix with the figures.
void quiet(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// Sorts its own copy, so the caller's order is kept. `v` must not be empty. With an even count the
// result is the upper of the two middle values: four timings give v[2], the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The caller owns the context and must pass it to whisper_free. A failed load ends the program, so
// the result is never null.
whisper_context* load_whisper(const std::filesystem::path& path) {
  whisper_context_params p = whisper_context_default_params();
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), p);
  if (!ctx) {
    fprintf(stderr, "cannot load %s\n", path.c_str());
    std::exit(1);
  }
  return ctx;
}

double encoder_seconds(const std::filesystem::path& path, int threads, int rounds) {
  whisper_context* ctx = load_whisper(path);
  const int n_mels = whisper_model_n_mels(ctx);
  // 3000 spectrogram frames of 10 ms make up the 30 s window. The band count is read from the
  // model because whisper_set_mel refuses a count that differs from the model's own.
  std::vector<float> mel(static_cast<size_t>(n_mels) * 3000, 0.0f);
  whisper_set_mel(ctx, mel.data(), 3000, n_mels);
  whisper_encode(ctx, 0, threads);  // warm-up
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (whisper_encode(ctx, 0, threads) != 0) {
      fprintf(stderr, "encode failed\n");
      std::exit(1);
    }
    times.push_back(seconds_since(t));
  }
  whisper_free(ctx);
  return median(times);
}

struct LlamaSpeed {
  double prompt_tps;
  double generation_tps;
};

LlamaSpeed llama_speed(const std::filesystem::path& path, int threads, int rounds) {
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  if (!model) {
    fprintf(stderr, "cannot load %s\n", path.c_str());
    std::exit(1);
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int n_prompt = 128, n_gen = 64;
  std::vector<double> pp, tg;
  // Runs one round more than asked for: round 0 is thrown away below, so exactly `rounds` samples
  // are left for the medians.
  for (int r = 0; r < rounds + 1; ++r) {
    // A new context in each round starts with an empty key-value cache, so the prompt is always
    // decoded from position 0. The 128 prompt tokens and 64 generated ones take 192 of the 512
    // places, and the prompt fits in one batch.
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    llama_context* ctx = llama_init_from_model(model, cp);
    std::vector<llama_token> prompt(n_prompt);
    // Steps through the vocabulary by 7 and stays clear of its last three ids. With 503 tokens, i
    // = 100 gives 700 % 500 = 200.
    for (int i = 0; i < n_prompt; ++i) prompt[i] = (i * 7) % (llama_vocab_n_tokens(vocab) - 3);
    auto t = Clock::now();
    llama_decode(ctx, llama_batch_get_one(prompt.data(), n_prompt));
    // llama_decode may return before its work is finished, so the clock is read only after this
    // wait.
    llama_synchronize(ctx);
    double prompt_s = seconds_since(t);
    llama_sampler* greedy = llama_sampler_init_greedy();
    t = Clock::now();
    llama_token tok = 0;
    for (int i = 0; i < n_gen; ++i) {
      // Index -1 selects the last logits computed: the prompt's for the first sample, then those
      // of the token decoded just before. Sampling is therefore part of the generation time.
      tok = llama_sampler_sample(greedy, ctx, -1);
      llama_decode(ctx, llama_batch_get_one(&tok, 1));
    }
    llama_synchronize(ctx);
    double gen_s = seconds_since(t);
    llama_sampler_free(greedy);
    llama_free(ctx);
    if (r > 0) {  // the first round warms up
      pp.push_back(n_prompt / prompt_s);
      tg.push_back(n_gen / gen_s);
    }
  }
  llama_model_free(model);
  return {median(pp), median(tg)};
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4, rounds = 3;
  // Arguments are read as name and value pairs. `rounds` is raised to at least 1 because the
  // medians need a sample.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  whisper_log_set(quiet, nullptr);
  llama_log_set(quiet, nullptr);
  llama_backend_init();
  pelko::testing::TempDir dir("pelko-bench-inference");
  printf("threads %d, rounds %d (median)\n", threads, rounds);

  for (auto [name, shape] : {std::pair{"base", WhisperShape::base()}, std::pair{"small", WhisperShape::small()}}) {
    auto path = dir.file(std::string(name) + ".bin");
    pelko::testing::write_whisper_model(path, {shape, pelko::testing::WhisperWeights::F16, 1});
    printf("whisper %-5s F16 encoder, one 30 s window: %.3f s\n", name, encoder_seconds(path, threads, rounds));
    // Shows the figure before the next, larger model is written, even when the output goes to a
    // pipe.
    std::fflush(stdout);
    std::filesystem::remove(path);
  }

  {
    auto path = dir.file("tiny.bin");
    pelko::testing::write_whisper_model(path, {WhisperShape::tiny(), pelko::testing::WhisperWeights::F16, 1});
    auto audio = pelko::testing::espeak_speech_looped(
        "The meeting starts at nine. We review the budget and the plan for next week. ", 60.0);
    whisper_context* ctx = load_whisper(path);
    auto choice = pelko::whisper_engine::choose_language(std::string("en"));
    whisper_full_params params = pelko::whisper_engine::decoding_params(choice);
    // Replaces the thread count in the engine's parameters, so that --threads governs this part
    // too.
    params.n_threads = threads;
    // Speech synthesis and model loading are already done, so only whisper_full is timed. The
    // factor printed below is time over audio length: 3 s for the 60 s gives 0.050.
    auto t = Clock::now();
    int rc = whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size()));
    double s = seconds_since(t);
    printf("whisper tiny  F16 whisper_full on 60 s of speech: %.2f s, real-time factor %.3f (rc %d, %d segments)\n", s,
           s / 60.0, rc, whisper_full_n_segments(ctx));
    whisper_free(ctx);
  }

  {
    auto path = dir.file("qwen3.gguf");
    pelko::testing::write_qwen3_model(path);
    auto speed = llama_speed(path, threads, rounds);
    printf("llama tiny qwen3 (2 layers, width 64): prompt %.0f tokens/s, generation %.0f tokens/s\n", speed.prompt_tps,
           speed.generation_tps);
  }
  llama_backend_free();
  return 0;
}
