// CPU time of the microphone's capture chain per second of audio: down-mix of
// stereo 44.1 kHz, the persistent resampler to 48 kHz in 512-sample blocks,
// the 80 Hz high-pass filter and the loudness normaliser, fed in 10 ms device
// blocks. Beside it, in the same run, sox on the same samples: `rate -h` to
// 48 kHz after a down-mix, and `highpass 80`, each from a float WAV file.
// Usage: bench_audio_chain [--seconds N] [--rounds R]
// Prints CPU milliseconds per second of audio for each, and the ratio.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_processing.hpp"
#include "audio/loudness_normalizer.hpp"
#include "audio/sinc_resampler.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelko::audio;

constexpr std::uint32_t kRate = 44100;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Speech-like test signal: two voices of harmonics with a slow envelope, plus noise.
std::vector<float> make_signal(std::size_t frames) {
  std::vector<float> out(frames * 2);
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / kRate;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
    double a = 0, b = 0;
    for (int h = 1; h <= 8; ++h) {
      a += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
      b += std::sin(2 * std::numbers::pi * 210.0 * h * t) / h;
    }
    out[2 * i] = float(0.1 * env * a) + noise(rng);
    out[2 * i + 1] = float(0.1 * (1 - env) * b) + noise(rng);
  }
  return out;
}

// One pass of the chain; returns thread CPU seconds.
double run_chain(const std::vector<float>& stereo, std::size_t& produced) {
  auto resampler = SincResampler::create(kRate, 48000, kResamplerBlockSize);
  auto normaliser = LoudnessNormalizer::create(1, 48000);
  if (!resampler || !normaliser) std::abort();
  HighPassFilter filter(80.0f, 48000.0f);
  std::vector<float> pending;
  pending.reserve(4096);
  std::vector<float> out;
  out.reserve(4096);
  produced = 0;
  const std::size_t block = 441 * 2;  // 10 ms of stereo frames
  const double start = thread_cpu_seconds();
  for (std::size_t i = 0; i < stereo.size(); i += block) {
    const std::size_t n = std::min(block, stereo.size() - i);
    auto mono = downmix_to_mono(std::span(stereo).subspan(i, n), 2);
    pending.insert(pending.end(), mono.begin(), mono.end());
    out.clear();
    std::size_t used = 0;
    while (pending.size() - used >= kResamplerBlockSize) {
      if (!resampler->process(std::span(pending).subspan(used, kResamplerBlockSize), out)) std::abort();
      used += kResamplerBlockSize;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (out.empty()) continue;
    filter.process_in_place(out);
    normaliser->process_in_place(out);
    produced += out.size();
  }
  return thread_cpu_seconds() - start;
}

bool write_wav(const fs::path& path, const std::vector<float>& stereo) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t frames = sf_count_t(stereo.size() / 2);
  const bool ok = sf_writef_float(f, stereo.data(), frames) == frames;
  return sf_close(f) == 0 && ok;
}

// Runs sox with `args` (no shell); returns the child's CPU seconds, or -1.
double run_sox(std::vector<std::string> args) {
  args.insert(args.begin(), "sox");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double before = children_cpu_seconds();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return children_cpu_seconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const auto stereo = make_signal(frames);

  char dir_template[] = "/tmp/pelko-bench-audio-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  const fs::path in = dir / "in.wav", mono48 = dir / "mono48.wav", out = dir / "out.wav";
  if (!write_wav(in, stereo)) return 1;

  double ours = 1e9, sox_rate = 1e9, sox_highpass = 1e9;
  std::size_t produced = 0;
  for (int r = 0; r < rounds; ++r) {
    ours = std::min(ours, run_chain(stereo, produced));
    const double rate = run_sox({"-q", in.string(), "-e", "floating-point", mono48.string(), "remix", "-", "rate", "-h", "48000"});
    const double hp = run_sox({"-q", mono48.string(), out.string(), "highpass", "80"});
    if (rate < 0 || hp < 0) {
      std::fprintf(stderr, "sox failed\n");
      fs::remove_all(dir);
      return 1;
    }
    sox_rate = std::min(sox_rate, rate);
    sox_highpass = std::min(sox_highpass, hp);
  }
  fs::remove_all(dir);

  const double per_second = 1000.0 / seconds;  // ms of CPU per second of audio, per second of CPU
  const double sox_total = (sox_rate + sox_highpass) * per_second;
  std::printf("audio: %.0f s stereo %u Hz -> mono 48000 Hz (%zu samples), best of %d rounds\n", seconds, kRate,
              produced, rounds);
  std::printf("pelko chain (down-mix + resample + high-pass + normaliser): %.3f ms CPU per second of audio\n",
              ours * per_second);
  std::printf("sox rate -h (with down-mix and file I/O):                   %.3f ms\n", sox_rate * per_second);
  std::printf("sox highpass 80 (with file I/O):                            %.3f ms\n", sox_highpass * per_second);
  std::printf("ratio pelko / sox (rate + highpass): %.2f; target: under 1 ms per second of audio: %s\n",
              ours * per_second / sox_total, ours * per_second < 1.0 ? "met" : "NOT met");
  return 0;
}
