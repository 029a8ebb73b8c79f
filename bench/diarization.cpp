// diarize-helper against bare ONNX Runtime on the same graphs and inputs.
//
// The models are the test fixtures with --realistic (about the published
// models' cost per window and per region); the audio is the two-voice
// conversation repeated to about a minute. The helper is timed as the
// application runs it (a process: reading the WAV, opening both models,
// segmentation, filter banks, embeddings, clustering, JSON). The bare figure
// opens the same two sessions and runs the segmentation over the same windows
// in the same batches and the embedding model over the same regions' features,
// which the helper's own code prepared beforehand, outside the timing.
// Reported: seconds per audio minute of each and their ratio (target <= 1.1).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "diarization/conversation.hpp"
#include "diarize.hpp"
#include "platform/process/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  using namespace pelko;
  testing::TempDir dir("pelko-bench-diarization");
  testing::make_diarization_models(dir.path(), /*realistic=*/true);
  const auto conversation = testing::two_voice_conversation(3);
  const auto wav = dir.file("audio.wav");
  testing::write_wav(wav, conversation.samples);
  const double minutes = static_cast<double>(conversation.samples.size()) / 16000.0 / 60.0;
  const auto seg = dir.file("segmentation.onnx");
  const auto emb = dir.file("embedding.onnx");
  const auto helper = std::filesystem::path(PELKO_BUILD_DIR) / "src" / "diarize-helper";

  diarize::ModelInputs inputs;
  {
    diarize::Models models(seg, emb, {});
    inputs = diarize::model_inputs(models, conversation.samples);
  }

  constexpr int kRuns = 3;
  double helper_best = 1e9, bare_best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    auto out = process::run(process::Command(helper.string())
                                .args({"--audio", wav.string(), "--segmentation", seg.string(), "--embedding",
                                       emb.string(), "--format", "json"}),
                            std::chrono::minutes(10));
    const double helper_s = seconds_since(start);
    if (!out || !out->success()) {
      std::fprintf(stderr, "diarize-helper failed: %s\n", out ? out->stderr_data.c_str() : out.error().long_form().c_str());
      return 1;
    }
    helper_best = std::min(helper_best, helper_s);

    start = Clock::now();
    {
      diarize::Models models(seg, emb, {});
      diarize::run_models_only(models, inputs, diarize::Options{}.batch);
    }
    bare_best = std::min(bare_best, seconds_since(start));
  }

  std::printf("audio: %.2f min, %zu windows, %zu regions\n", minutes, inputs.windows.size(), inputs.regions.size());
  std::printf("diarize-helper:    %.3f s per audio minute\n", helper_best / minutes);
  std::printf("bare ONNX Runtime: %.3f s per audio minute\n", bare_best / minutes);
  std::printf("ratio: %.3f (target <= 1.1)\n", helper_best / bare_best);
  return 0;
}
