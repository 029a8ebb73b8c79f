// diarize-helper against bare ONNX Runtime on the same graphs and inputs.
//
// The models are the test fixtures with --realistic (about the published
// models' cost per window and per region); the audio is the two-voice
// conversation repeated to about a minute. The helper is timed as the
// application runs it (a process: reading the WAV, opening both models,
// segmentation, filter banks, embeddings, clustering, JSON). The bare figure
// is a fresh process too (this program again, with --bare): it loads ONNX
// Runtime, opens the same two sessions and runs the segmentation over the
// same windows in the same batches and the embedding model over the same
// regions' features, which the helper's own code prepared beforehand and
// wrote to a file beforehand; reading that file is part of the bare
// process's time, as reading the WAV is the helper's. So both sides pay a process start, the library's loading and a
// first run of each session. The bare models in this process (sessions
// already warm) are printed beside, for the helper's fixed costs.
// Reported: seconds per audio minute of each, their ratio (target <= 1.1),
// the rounds (best of each) and the load average.
//   bench_diarization [--rounds R]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "diarization/conversation.hpp"
#include "diarize.hpp"
#include "platform/process/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The inputs as counts and raw floats: window size, windows, bins, regions
// (each its value count, then its values).
void write_inputs(const std::filesystem::path& file, const diarize::ModelInputs& in) {
  std::ofstream out(file, std::ios::binary);
  auto put = [&](std::uint64_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<std::uint64_t>(in.window));
  put(in.windows.size());
  for (const auto& w : in.windows) out.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size() * sizeof(float)));
  put(static_cast<std::uint64_t>(in.bins));
  put(in.regions.size());
  for (const auto& r : in.regions) {
    put(r.size());
    out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size() * sizeof(float)));
  }
}

diarize::ModelInputs read_inputs(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  auto get = [&] {
    std::uint64_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  };
  diarize::ModelInputs inputs;
  inputs.window = static_cast<int>(get());
  inputs.windows.resize(get());
  for (auto& w : inputs.windows) {
    w.resize(static_cast<std::size_t>(inputs.window));
    in.read(reinterpret_cast<char*>(w.data()), static_cast<std::streamsize>(w.size() * sizeof(float)));
  }
  inputs.bins = static_cast<int>(get());
  inputs.regions.resize(get());
  for (auto& r : inputs.regions) {
    r.resize(get());
    in.read(reinterpret_cast<char*>(r.data()), static_cast<std::streamsize>(r.size() * sizeof(float)));
  }
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(1);
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelko;
  if (argc == 5 && std::strcmp(argv[1], "--bare") == 0) {
    // The fresh bare process: models, inputs, the model runs, nothing else.
    const auto inputs = read_inputs(argv[4]);
    diarize::Models models(argv[2], argv[3], {});
    diarize::run_models_only(models, inputs, diarize::Options{}.batch);
    return 0;
  }
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  testing::TempDir dir("pelko-bench-diarization");
  testing::make_diarization_models(dir.path(), /*realistic=*/true);
  const auto conversation = testing::two_voice_conversation(3);
  const auto wav = dir.file("audio.wav");
  testing::write_wav(wav, conversation.samples);
  const double minutes = static_cast<double>(conversation.samples.size()) / 16000.0 / 60.0;
  const auto seg = dir.file("segmentation.onnx");
  const auto emb = dir.file("embedding.onnx");
  const auto helper = std::filesystem::path(PELKO_BUILD_DIR) / "src" / "diarize-helper";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");

  diarize::ModelInputs inputs;
  {
    diarize::Models models(seg, emb, {});
    inputs = diarize::model_inputs(models, conversation.samples);
  }
  const auto inputs_file = dir.file("inputs.bin");
  write_inputs(inputs_file, inputs);

  auto run = [&](const process::Command& command, const char* what) {
    const auto start = Clock::now();
    auto out = process::run(command, std::chrono::minutes(10));
    const double s = seconds_since(start);
    if (!out || !out->success()) {
      std::fprintf(stderr, "%s failed: %s\n", what, out ? out->stderr_data.c_str() : out.error().long_form().c_str());
      std::exit(1);
    }
    return s;
  };
  double helper_best = 1e9, bare_best = 1e9, warm_best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which process goes first.
    const auto helper_command = process::Command(helper.string())
                                    .args({"--audio", wav.string(), "--segmentation", seg.string(), "--embedding",
                                           emb.string(), "--format", "json"});
    const auto bare_command =
        process::Command(self.string()).args({"--bare", seg.string(), emb.string(), inputs_file.string()});
    double helper_s = 0, bare_s = 0;
    if (i % 2 == 0) {
      helper_s = run(helper_command, "diarize-helper");
      bare_s = run(bare_command, "the bare process");
    } else {
      bare_s = run(bare_command, "the bare process");
      helper_s = run(helper_command, "diarize-helper");
    }
    auto start = Clock::now();
    {
      diarize::Models models(seg, emb, {});
      diarize::run_models_only(models, inputs, diarize::Options{}.batch);
    }
    const double warm_s = seconds_since(start);
    std::printf("round %d: helper %.3f s, bare process %.3f s, bare in this process %.3f s\n", i + 1, helper_s, bare_s,
                warm_s);
    helper_best = std::min(helper_best, helper_s);
    bare_best = std::min(bare_best, bare_s);
    warm_best = std::min(warm_best, warm_s);
  }

  std::printf("audio: %.2f min, %zu windows, %zu regions; %d rounds, best of each\n", minutes, inputs.windows.size(),
              inputs.regions.size(), rounds);
  std::printf("diarize-helper:                        %.3f s per audio minute\n", helper_best / minutes);
  std::printf("bare ONNX Runtime, a fresh process:    %.3f s per audio minute\n", bare_best / minutes);
  std::printf("bare ONNX Runtime, in this process:    %.3f s per audio minute\n", warm_best / minutes);
  std::printf("ratio helper / fresh bare process: %.3f (target <= 1.1)\n", helper_best / bare_best);
  {
    std::ifstream loadavg("/proc/loadavg");
    std::string a, b, c;
    loadavg >> a >> b >> c;
    std::printf("load average at the end: %s %s %s on %ld cores\n", a.c_str(), b.c_str(), c.c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  return 0;
}
