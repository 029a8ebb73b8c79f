// CPU time of voice-activity detection per second of audio: the pipeline's
// VadProcessor on 600 ms windows at 48 kHz (the 16 kHz conversion, framing,
// the Silero model on one thread and the speech state machine), beside a bare
// ONNX Runtime session of the same embedded model run on the same 480-sample
// frames with the same thread setting, in the same process.
// Usage: bench_vad [--seconds N] [--rounds R]
// Prints CPU milliseconds per second of audio for each, and the ratio.

#include <onnxruntime_cxx_api.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/vad/silero_model.hpp"
#include "audio/vad/vad.hpp"
#include "platform/onnx/runtime.hpp"

namespace {

using namespace pelko::audio::vad;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Speech-like 48 kHz signal: voiced stretches of harmonics under a syllable
// envelope, pauses between them, and a little noise throughout.
std::vector<float> make_signal(std::size_t samples) {
  std::vector<float> out(samples);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.005f);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 48000.0;
    const bool talking = std::fmod(t, 5.0) < 3.0;
    const double env = talking ? std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t)) : 0.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
    out[i] = float(0.2 * env * v) + noise(rng);
  }
  return out;
}

double run_processor(const std::vector<float>& audio, std::size_t& segments) {
  auto model = load_silero_model({.sample_rate = 16000, .intra_op_threads = 1});
  if (!model) std::abort();
  auto vad = VadProcessor::create(48000, 400, std::move(*model));
  if (!vad) std::abort();
  const double start = cpu_seconds();
  for (std::size_t at = 0; at < audio.size(); at += 28800) {
    auto out = vad->process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(28800, audio.size() - at)));
    segments += out.segments.size();
  }
  if (auto rest = vad->flush()) segments += rest->size();
  return cpu_seconds() - start;
}

// The bare session: the same frames (converted the same way beforehand, so
// only the model runs are timed), the state carried by hand.
double run_bare(const std::vector<float>& audio) {
  std::vector<float> frames16;
  for (std::size_t at = 0; at < audio.size(); at += 28800) {
    auto part = downsample_to_16k(std::span<const float>(audio).subspan(at, std::min<std::size_t>(28800, audio.size() - at)), 48000);
    frames16.insert(frames16.end(), part.begin(), part.end());
  }
  if (auto loaded = pelko::onnx::runtime(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().long_form().c_str());
    std::exit(1);
  }
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench-vad");
  Ort::SessionOptions so;
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  so.SetIntraOpNumThreads(1);
  so.SetInterOpNumThreads(1);
  const auto bytes = embedded_silero_model();
  Ort::Session session(env, bytes.data(), bytes.size(), so);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  std::array<float, 128> h{}, c{};
  std::int64_t sr = 16000;
  const std::array<std::int64_t, 2> in_shape = {1, 480};
  const std::array<std::int64_t, 1> sr_shape = {1};
  const std::array<std::int64_t, 3> st_shape = {2, 1, 64};
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  float sink = 0;
  const double start = cpu_seconds();
  for (std::size_t at = 0; at + 480 <= frames16.size(); at += 480) {
    std::array<Ort::Value, 4> in = {
        Ort::Value::CreateTensor<float>(memory, frames16.data() + at, 480, in_shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, &sr, 1, sr_shape.data(), 1),
        Ort::Value::CreateTensor<float>(memory, h.data(), 128, st_shape.data(), 3),
        Ort::Value::CreateTensor<float>(memory, c.data(), 128, st_shape.data(), 3)};
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, in.data(), 4, out_names, 3);
    sink += out[0].GetTensorData<float>()[0];
    std::memcpy(h.data(), out[1].GetTensorData<float>(), sizeof h);
    std::memcpy(c.data(), out[2].GetTensorData<float>(), sizeof c);
  }
  const double used = cpu_seconds() - start;
  if (sink < -1) std::puts("");
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const auto audio = make_signal(std::size_t(seconds) * 48000);
  double best_vad = 1e9, best_bare = 1e9;
  std::size_t segments = 0;
  for (int r = 0; r < rounds; ++r) {
    segments = 0;
    best_vad = std::min(best_vad, run_processor(audio, segments));
    best_bare = std::min(best_bare, run_bare(audio));
  }
  const double vad_ms = best_vad * 1000.0 / seconds, bare_ms = best_bare * 1000.0 / seconds;
  std::printf("audio: %d s at 48 kHz, best of %d rounds, one model thread\n", seconds, rounds);
  std::printf("VadProcessor:     %.3f ms CPU per second of audio (%zu segments)\n", vad_ms, segments);
  std::printf("bare ORT session: %.3f ms CPU per second of audio\n", bare_ms);
  std::printf("ratio VadProcessor / bare: %.3f\n", vad_ms / bare_ms);
  std::printf("target: < 5 ms per second of audio: %s\n", vad_ms < 5.0 ? "met" : "NOT met");
  return 0;
}
