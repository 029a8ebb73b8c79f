// What FFmpeg costs a recording, beside the floor of the same work, in the
// same run and on the same samples (syllable-shaped harmonics with pauses,
// 48 kHz mono, in the pipeline's 600 ms windows):
//  - the recording: the checkpoint saver (IncrementalAudioSaver with its
//    30-second checkpoints) fed the audio, then its stop (the last checkpoint
//    and the join into audio.mp4): user + system seconds of the FFmpeg
//    children per minute of audio, with the part of the children that ended
//    while the audio came in (a child's time counts once it is reaped: the
//    recording's one FFmpeg counts at the stop) and the part of the stop;
//  - the floor: one plain FFmpeg encoding the same samples from a pipe into
//    one file with the same encoder settings;
//  - parecord capturing the same samples, played by pacat into a null sink of
//    the sound server (scripts/with-test-services), at real time; skipped
//    without a sound server.
// Each round runs the recording and the floor back to back; the report gives
// every round's figures and ratio, their medians and the machine's load.
// The samples are fed as fast as FFmpeg takes them (--paced: at real time).
// Usage: bench_recording_ffmpeg [--minutes M] [--rounds R] [--parecord-seconds S] [--paced]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/ffmpeg.hpp"
#include "load_average.hpp"
#include "platform/process/child.hpp"
#include "platform/process/run.hpp"
#include "recording/encode.hpp"
#include "recording/incremental_saver.hpp"

extern char** environ;

namespace {

using namespace pelko;
namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = 28800;  // the pipeline's 600 ms

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Syllable-shaped harmonics with pauses.
std::vector<float> voice(std::size_t samples, double pitch) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = double(i) / kRate;
    const double env = std::fmod(t, 5.0) < 3.0 ? std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t)) : 0.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
    out[i] = float(0.2 * env * v);
  }
  return out;
}

// User + system seconds of every child reaped so far.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Hands out the samples window by window, at real time when paced.
class Feed {
 public:
  Feed(const std::vector<float>& samples, bool paced) : samples_(samples), paced_(paced) {}
  template <class F>
  void run(F&& take) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < samples_.size(); at += kWindow) {
      if (paced_)
        std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(at) * 1'000'000 / kRate));
      take(std::vector<float>(samples_.begin() + std::ptrdiff_t(at),
                              samples_.begin() + std::ptrdiff_t(std::min(samples_.size(), at + kWindow))));
    }
  }

 private:
  const std::vector<float>& samples_;
  bool paced_;
};

struct RecordingCost {
  double checkpoints = 0;  // CPU seconds of the children reaped while the audio came in
  double stop = 0;         // of those reaped at the stop (the last checkpoint, the join)
};

RecordingCost run_recording(const fs::path& dir, const std::vector<float>& samples, bool paced) {
  fs::remove_all(dir);
  fs::create_directories(dir / ".checkpoints");
  auto saver = recording::IncrementalAudioSaver::create(dir, kRate);
  if (!saver) die("saver: " + saver.error().long_form());
  RecordingCost cost;
  const double before = children_cpu();
  Feed(samples, paced).run([&](std::vector<float> window) {
    if (auto r = saver->add_samples(std::move(window)); !r) die("checkpoint: " + r.error().long_form());
  });
  const double fed = children_cpu();
  auto joined = saver->finalize();
  if (!joined) die("stop: " + joined.error().long_form());
  cost.checkpoints = fed - before;
  cost.stop = children_cpu() - fed;
  return cost;
}

double run_floor(const fs::path& dir, const fs::path& ffmpeg, const std::vector<float>& samples, bool paced) {
  fs::create_directories(dir);
  process::Command command(ffmpeg.string());
  command.args(recording::encode_arguments(kRate, 1, dir / "floor.mp4"))
      .stdin_pipe()
      .stdout_to(process::OutputMode::Null)
      .stderr_to(process::OutputMode::Capture);
  const double before = children_cpu();
  auto child = process::Child::spawn(command);
  if (!child) die("floor: " + child.error().long_form());
  Feed(samples, paced).run([&](std::vector<float> window) {
    const auto bytes = std::as_bytes(std::span<const float>(window));
    if (!child->write_stdin({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) die("floor: write");
  });
  if (!child->wait().success()) die("floor: FFmpeg failed");
  return children_cpu() - before;
}

// A program started with posix_spawnp; its own CPU is read when it is reaped.
struct Spawned {
  pid_t pid = -1;
  static Spawned start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    Spawned s;
    if (::posix_spawnp(&s.pid, args[0], nullptr, nullptr, args.data(), environ) != 0) s.pid = -1;
    return s;
  }
  // Seconds of CPU, or -1 when it failed.
  double reap() const {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return -1;
    const auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
};

// parecord's CPU seconds for capturing `samples` played into a null sink; -1 without a sound server.
double run_parecord(const fs::path& dir, const std::vector<float>& samples) {
  auto module = process::run(process::Command("pactl").args(
      {"load-module", "module-null-sink", "sink_name=bench_ffmpeg", "sink_properties=device.description=bench_ffmpeg"}));
  if (!module || !module->success()) return -1;
  const auto id = module->stdout_data.substr(0, module->stdout_data.find('\n'));
  const auto raw = dir / "played.f32";
  {
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    if (f == nullptr) die("cannot write " + raw.string());
    std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    std::fclose(f);
  }
  const auto recorder = Spawned::start({"parecord", "--device=bench_ffmpeg.monitor", "--rate=48000", "--channels=1",
                                        "--format=float32le", "--file-format=wav", (dir / "parecord.wav").string()});
  double cpu = -1;
  if (recorder.pid > 0) {
    auto played = process::run(process::Command("pacat").args({"--playback", "--device=bench_ffmpeg", "--raw",
                                                                "--rate=48000", "--channels=1", "--format=float32le",
                                                                raw.string()}),
                               std::chrono::seconds(10) + std::chrono::seconds(samples.size() / kRate));
    ::kill(recorder.pid, SIGINT);
    cpu = recorder.reap();
    if (!played || !played->success()) cpu = -1;
  }
  (void)process::run(process::Command("pactl").args({"unload-module", id}));
  return cpu;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 2;
  double parecord_seconds = 30;
  int rounds = 3;
  bool paced = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--minutes") == 0 && has_value) minutes = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--rounds") == 0 && has_value) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--parecord-seconds") == 0 && has_value) parecord_seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--paced") == 0) paced = true;
    else die("usage: bench_recording_ffmpeg [--minutes M] [--rounds R] [--parecord-seconds S] [--paced]");
  }
  const auto& ffmpeg = audio::ffmpeg_path();
  if (!ffmpeg) die("no FFmpeg beside the program or at /usr/bin/ffmpeg");
  const auto samples = voice(std::size_t(minutes * 60 * kRate), 160.0);
  const double audio_minutes = double(samples.size()) / kRate / 60;
  const auto dir = fs::temp_directory_path() / ("pelko-bench-ffmpeg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%.1f minutes of audio, %s, %d rounds; CPU seconds (user + system) of FFmpeg per audio minute\n",
              audio_minutes, paced ? "fed at real time" : "fed as fast as FFmpeg takes it", rounds);

  std::vector<double> recording, checkpoints, stop, floor, ratio;
  for (int r = 0; r < rounds; ++r) {
    const auto cost = run_recording(dir / "meeting", samples, paced);
    const double bare = run_floor(dir / "floor", *ffmpeg, samples, paced) / audio_minutes;
    const double total = (cost.checkpoints + cost.stop) / audio_minutes;
    recording.push_back(total);
    checkpoints.push_back(cost.checkpoints / audio_minutes);
    stop.push_back(cost.stop / audio_minutes);
    floor.push_back(bare);
    ratio.push_back(total / bare);
    std::printf("round %d: recording %.3f (ended while recording %.3f, at the stop %.3f); one streaming ffmpeg %.3f; "
                "ratio %.2f\n",
                r + 1, total, checkpoints.back(), stop.back(), bare, ratio.back());
  }
  std::printf("median: recording %.3f (ended while recording %.3f, at the stop %.3f); one streaming ffmpeg %.3f; "
              "ratio %.2f\n",
              median(recording), median(checkpoints), median(stop), median(floor), median(ratio));

  const std::vector<float> played(samples.begin(),
                                  samples.begin() + std::ptrdiff_t(std::min(samples.size(),
                                                                            std::size_t(parecord_seconds * kRate))));
  if (const double cpu = run_parecord(dir, played); cpu < 0)
    std::printf("parecord: skipped (no sound server: run inside scripts/with-test-services)\n");
  else
    std::printf("parecord (%.0f s at real time): %.3f CPU seconds per audio minute; the recording is %.1f times that\n",
                double(played.size()) / kRate, cpu / (double(played.size()) / kRate / 60),
                median(recording) / (cpu / (double(played.size()) / kRate / 60)));
  pelko::bench::print_load_average();
  fs::remove_all(dir);
  return 0;
}
