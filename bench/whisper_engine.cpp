// The Whisper engine's transcription against a bare whisper_full on the same
// model file and audio, in one run. Usage:
//   bench_whisper_engine [--rounds R] [--shape tiny|base|small] [--seconds S]
// Writes a random-weight F16 model of the shape under the "base" catalogue name
// (or tiny/small) with a test manifest, loads it through the engine, and
// alternates engine transcriptions with bare whisper_full runs (whisper.cpp's
// default thread count and the engine's decoding parameters in both), printing
// the median of each and their ratio. The model's decoder ends its text at
// once, so both sides spend their time where a real decode does: the encoder.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <whisper.h>

#include "common/verify.hpp"
#include "inference/speech.hpp"
#include "inference/whisper_model_file.hpp"
#include "platform/base/log.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/decoding.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string sha256_of(const std::filesystem::path& path) { return pelko::common::sha256_of_file(path).value(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void quiet(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 10.0;
  std::string shape_name = "base";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--shape")) shape_name = argv[i + 1];
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
  }
  using pelko::testing::WhisperShape;
  WhisperShape shape = shape_name == "tiny" ? WhisperShape::tiny() : shape_name == "small" ? WhisperShape::small() : WhisperShape::base();
  whisper_log_set(quiet, nullptr);

  pelko::testing::TempDir dir("pelko-bench-whisper-engine");
  const auto path = dir.file("ggml-" + shape_name + ".bin");
  pelko::testing::write_whisper_model(path, {shape, pelko::testing::WhisperWeights::F16, 1, true});
  auto engine = pelko::whisper_engine::WhisperEngine::new_with_models_dir(
      dir.path(), {{shape_name, {std::filesystem::file_size(path), sha256_of(path)}}});
  if (!engine || !(*engine)->discover_models() || !(*engine)->load_model(shape_name)) {
    fprintf(stderr, "the engine could not load the model\n");
    return 1;
  }
  // The bare side loads the same file with the same context parameters; a
  // third context with whisper.cpp's own defaults (flash attention on) shows
  // what the engine's fixed parameters cost beside them.
  whisper_context* bare = whisper_init_from_file_with_params_no_state(path.c_str(), pelko::whisper_engine::context_params());
  whisper_context* defaults = whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params());
  if (!bare || !defaults) {
    fprintf(stderr, "whisper.cpp could not load the model\n");
    return 1;
  }

  auto audio = pelko::testing::espeak_speech_looped("Please send the report to the whole team by Friday. ", seconds);
  const std::optional<std::string> language = std::string("en");
  auto choice = pelko::whisper_engine::choose_language(language);

  auto bare_run = [&](whisper_context* ctx) {
    auto t = Clock::now();
    whisper_state* state = whisper_init_state(ctx);
    whisper_full_params params = pelko::whisper_engine::decoding_params(choice);
    int rc = whisper_full_with_state(ctx, state, params, audio.data(), static_cast<int>(audio.size()));
    whisper_free_state(state);
    if (rc != 0) {
      fprintf(stderr, "bare whisper_full failed: %d\n", rc);
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  std::vector<double> engine_s, bare_s, defaults_s;
  for (int r = 0; r < rounds + 1; ++r) {
    auto t = Clock::now();
    auto text = (*engine)->transcribe_audio(audio, language);
    double e = std::chrono::duration<double>(Clock::now() - t).count();
    if (!text) {
      fprintf(stderr, "engine: %s\n", text.error().long_form().c_str());
      return 1;
    }
    double b = bare_run(bare);
    double d = bare_run(defaults);
    if (r > 0) {  // the first round warms up
      engine_s.push_back(e);
      bare_s.push_back(b);
      defaults_s.push_back(d);
    }
  }
  whisper_free(bare);
  whisper_free(defaults);
  const double e = median(engine_s), b = median(bare_s), d = median(defaults_s);
  printf("whisper %s F16, %.0f s of speech, %d rounds (median): engine %.3f s, bare whisper_full %.3f s, ratio %.3f\n",
         shape_name.c_str(), seconds, rounds, e, b, e / b);
  printf("bare whisper_full with whisper.cpp's default context parameters (flash attention on): %.3f s, engine ratio %.3f\n",
         d, e / d);
  return 0;
}
