// A recording's audio path beside its bare equivalents, in the same process:
//  - the pipeline (ring buffers for two devices fed in 10 ms blocks, the
//    clamped mix, the Silero detector on one thread, the saver's copy and the
//    statistics) against the same detector run directly on the already mixed
//    600 ms windows: CPU milliseconds per second of audio and their ratio;
//  - a 30-second checkpoint encoded through the pipe (encode_audio_ffmpeg)
//    against FFmpeg reading the same samples from a raw file: wall time and
//    ratio (median of the rounds).
// Usage: bench_recording_audio [--seconds N] [--rounds R]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "recording/encode.hpp"
#include "audio/ffmpeg.hpp"
#include "audio/pipeline.hpp"
#include "audio/vad/silero_model.hpp"
#include "platform/process/run.hpp"

namespace {

using namespace pelko;
using namespace pelko::audio;
using namespace pelko::recording;
namespace fs = std::filesystem;

// This clock counts CPU time of all threads in the process, so work handed to helper threads is
// included. It does not count child processes, which is why the encoding part below uses wall
// time. Only differences between two readings mean anything.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Syllable-shaped harmonics with pauses, at 48 kHz.
std::vector<float> voice(std::size_t samples, double pitch) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 48000.0;
    // The envelope repeats every 5 s: 3 s of sound, then 2 s of zeros. Within the sound, the
    // positive halves of a 4 Hz sine give bursts of 125 ms with 125 ms of silence between them, 12
    // bursts per cycle.
    const double env = std::fmod(t, 5.0) < 3.0 ? std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t)) : 0.0;
    double v = 0;
    // Harmonic h has amplitude 1/h, so |v| stays below 2.72 and the scaled sample below 0.55,
    // inside the ±1 range.
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
    out[i] = float(0.2 * env * v);
  }
  return out;
}

// Both measured paths get their detector here, so model, rate and thread count are the same on
// each side of the ratio. Each call loads a new model, and the callers do that before starting the
// clock.
std::unique_ptr<SpeechDetector> detector() {
  struct OneThread : SpeechDetector {
    explicit OneThread(vad::VadProcessor p) : p(std::move(p)) {}
    vad::VadOutput process(std::span<const float> w) override { return p.process(w); }
    Result<std::vector<vad::SpeechSegment>> flush() override { return p.flush(); }
    vad::VadProcessor p;
  };
  auto model = vad::load_silero_model({.sample_rate = 16000, .intra_op_threads = 1});
  if (!model) std::abort();
  auto processor = vad::VadProcessor::create(48000, kPipelineRedemptionMs, std::move(*model));
  if (!processor) std::abort();
  return std::make_unique<OneThread>(std::move(*processor));
}

// The loop is bounded by mic alone, so sys must be at least as long. A tail shorter than one block
// is not fed.
double run_pipeline(runtime::Runtime& rt, const std::vector<float>& mic, const std::vector<float>& sys) {
  auto input = std::make_shared<AudioChunkChannel>();
  auto transcription = std::make_shared<AudioChunkChannel>();
  auto saver = std::make_shared<AudioChunkChannel>();
  auto pipeline = AudioPipeline::create(input, transcription, nullptr, 48000, {"Mic", DeviceKind::Wired},
                                        {"Speakers", DeviceKind::Wired}, rt, detector());
  if (!pipeline) std::abort();
  (*pipeline)->set_saver_sender(saver);
  constexpr std::size_t kBlock = 480;
  const double start = cpu_seconds();
  // The two blocks of a step share one id; it advances after the system block.
  std::uint64_t id = 0;
  for (std::size_t at = 0; at + kBlock <= mic.size(); at += kBlock) {
    (*pipeline)->handle({std::vector<float>(mic.begin() + at, mic.begin() + at + kBlock), 48000, 0.0, id, DeviceType::Microphone});
    (*pipeline)->handle({std::vector<float>(sys.begin() + at, sys.begin() + at + kBlock), 48000, 0.0, id++, DeviceType::System});
    // Emptying the saver channel on each step keeps the copied audio from piling up over a long
    // run.
    while (saver->try_recv()) {
    }
  }
  (*pipeline)->flush();
  return cpu_seconds() - start;
}

// Windows are cut and mixed before the clock starts, so only detection and its flush are timed. At
// the default 120 s there are 5,760,000 / 28,800 = 200 windows.
double run_bare_detector(const std::vector<float>& mic, const std::vector<float>& sys) {
  std::vector<std::vector<float>> windows;
  for (std::size_t at = 0; at + 28800 <= mic.size(); at += 28800)
    windows.push_back(mix_windows(std::span<const float>(mic).subspan(at, 28800), std::span<const float>(sys).subspan(at, 28800)));
  auto d = detector();
  const double start = cpu_seconds();
  for (const auto& w : windows) (void)d->process(w);
  (void)d->flush();
  return cpu_seconds() - start;
}

// Works on its own copy, so the caller's order is kept. Needs at least one value; for an even
// count it takes the upper middle one, the third smallest of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120;
  int rounds = 3;
  // Arguments are read as flag and value pairs: an unknown pair is skipped, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const auto samples = std::size_t(seconds * 48000);
  const auto mic = voice(samples, 140.0), sys = voice(samples, 210.0);
  auto rt = runtime::Runtime::create();

  std::vector<double> piped, bare;
  for (int r = 0; r < rounds; ++r) {
    // Alternating the two paths within a round lets a slow change in machine load touch both
    // alike.
    piped.push_back(run_pipeline(*rt, mic, sys));
    bare.push_back(run_bare_detector(mic, sys));
  }
  // For example, 0.6 CPU seconds over 120 s of audio gives 5 ms per second.
  const double p = median(piped) * 1000 / seconds, b = median(bare) * 1000 / seconds;
  std::printf("pipeline: %.3f ms CPU per second of audio; detector alone: %.3f ms; ratio %.3f\n", p, b, p / b);

  const auto& ffmpeg = ffmpeg_path();
  if (!ffmpeg) {
    std::printf("encoding: skipped, no FFmpeg beside the program\n");
    return 0;
  }
  const auto dir = fs::temp_directory_path() / ("pelko-bench-encode-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<float> checkpoint(mic.begin(), mic.begin() + std::min<std::size_t>(samples, 30 * 48000));
  {
    // The enclosing block closes the stream, so all samples are written out before FFmpeg opens
    // the file.
    std::ofstream raw(dir / "raw.f32", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(checkpoint.data()), std::streamsize(checkpoint.size() * sizeof(float)));
  }
  std::vector<double> ours, direct;
  for (int r = 0; r < rounds; ++r) {
    double t = wall_seconds();
    if (!encode_audio_ffmpeg(checkpoint, 48000, 1, dir / "piped.mp4")) std::abort();
    ours.push_back(wall_seconds() - t);
    t = wall_seconds();
    auto args = encode_arguments(48000, 1, dir / "direct.mp4");
    // Swapping only the input keeps the encoder settings equal on both sides.
    std::replace(args.begin(), args.end(), std::string("pipe:0"), (dir / "raw.f32").string());
    auto out = process::run(process::Command(ffmpeg->string()).args(args));
    if (!out || !out->success()) std::abort();
    direct.push_back(wall_seconds() - t);
  }
  std::printf("encoding %.0f s: through the pipe %.3f s; FFmpeg on a raw file %.3f s; ratio %.3f\n",
              double(checkpoint.size()) / 48000, median(ours), median(direct), median(ours) / median(direct));
  fs::remove_all(dir);
  return 0;
}
