// What a recording costs while it runs: pelko-invoke records on the test sound
// server (scripts/with-test-services) with the configured engine, the Parakeet
// fixture model or a random-weight Whisper tiny, while generated speech (espeak-ng
// sentences, two seconds of silence after each) plays into the microphone
// stand-in at real time. The whole road runs: capture, mixing, voice-activity
// detection, checkpoints through FFmpeg, the transcription worker and the
// engine. The process is sampled from /proc every second over a window that
// starts after start-up; the report gives
//   - CPU seconds per second of audio, the process's own and its finished
//     children's (FFmpeg), and the machine's load average at the time;
//   - the resident size at every minute, and its growth per hour fitted over
//     the minutes after the second.
// There is no bare equivalent of a whole recording; the engine's own work on
// the fixture graphs is next to nothing, so its figure is the road's cost.
// Usage: bench_recording_cost [--engine parakeet|whisper] [--minutes N]

#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parakeet_engine/engine_fixtures.hpp"
#include "platform/process/child.hpp"
#include "recording/commands/recording_invoke.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelko;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace pt = parakeet_engine::testing;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

struct Sample {
  double cpu = 0;           // the process's own user + system seconds
  double children_cpu = 0;  // its reaped children's
  double rss_mb = 0;
};

bool read_sample(int pid, Sample& out) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  // After the name: state is field 3; utime, stime, cutime, cstime are fields 14 to 17.
  if (f.size() < 15) return false;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  out.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
  out.children_cpu = (std::stod(f[13]) + std::stod(f[14])) / tick;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) out.rss_mb = std::stod(line.substr(6)) / 1024.0;
  return true;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Sentences spoken by espeak-ng, each followed by two seconds of silence,
// repeated to `seconds` of audio in one WAV file.
void write_speech(const fs::path& dir, const fs::path& out, double seconds) {
  const fs::path clip = dir / "clip.wav";
  const std::string say =
      "Good morning everyone. The launch moves to May, and the budget review waits for the second quarter. "
      "Thanks, see you on Friday.";
  if (std::system(("espeak-ng -w '" + clip.string() + "' '" + say + "'").c_str()) != 0) die("espeak-ng failed");
  SF_INFO info{};
  SNDFILE* in = sf_open(clip.c_str(), SFM_READ, &info);
  if (in == nullptr) die("cannot read the espeak-ng output");
  std::vector<short> speech(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(in, speech.data(), static_cast<sf_count_t>(speech.size()));
  sf_close(in);
  std::vector<short> block = speech;
  block.resize(block.size() + static_cast<std::size_t>(2 * info.samplerate * info.channels), 0);
  SF_INFO oinfo = info;
  oinfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* o = sf_open(out.c_str(), SFM_WRITE, &oinfo);
  if (o == nullptr) die("cannot write the speech file");
  const double block_seconds = static_cast<double>(block.size()) / (info.samplerate * info.channels);
  for (double t = 0; t < seconds; t += block_seconds)
    sf_write_short(o, block.data(), static_cast<sf_count_t>(block.size()));
  sf_close(o);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string engine = "parakeet";
  double minutes = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--engine") == 0) engine = argv[i + 1];
    else if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
  }
  if ((engine != "parakeet" && engine != "whisper") || minutes <= 0)
    die("usage: bench_recording_cost [--engine parakeet|whisper] [--minutes N]");

  test::SoundDevices devices("pelko_cost");
  if (!devices.loaded()) die("no test sound server: run inside scripts/with-test-services");
  test::UserProfile profile;
  test::InvokeOptions options = test::sound_server_options();
  if (auto created = test::invoke(profile, {"check_first_launch"}, options); created.status != 0)
    die("first launch failed: " + created.describe());
  pelko::testing::TempDir dir("pelko-bench-recording-cost");
  std::vector<std::string> steps;
  if (engine == "parakeet") {
    test::configure_transcription(profile, "parakeet", pt::kV3);
    steps = {"--parakeet-manifest", pt::place_v3_model(profile.app_data_dir() / "models", dir.path()).string()};
  } else {
    test::configure_transcription(profile, "localWhisper", "tiny");
    steps = {"--whisper-manifest", test::place_tiny_model(profile, dir.path()).string()};
  }

  constexpr double kWarmup = 20;  // start-up, model load and the recording's start
  const double window = minutes * 60;
  const fs::path speech = dir.file("speech.wav");
  write_speech(dir.path(), speech, window + kWarmup + 60);

  const std::vector<std::string> recording = {
      "authorize_recording_start",
      test::start_recording_step("\"$authorize_recording_start\"", json(devices.microphone()).dump(),
                                 json(devices.system()).dump()),
      "@wait recording-started 60",
      "@sleep " + std::to_string(static_cast<long>((window + kWarmup) * 1000)),
      "stop_recording " + json{{"args", {{"save_path", (profile.app_data_dir() / "recording.wav").string()}}}}.dump(),
      "@wait recording-stopped 600",
  };
  steps.insert(steps.end(), recording.begin(), recording.end());
  const fs::path pid_file = dir.file("pid");
  options.through = {"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec \"$0\" \"$@\""};
  options.limit = std::chrono::seconds(static_cast<long>(window + kWarmup + 900));
  auto run = std::async(std::launch::async, [&] { return test::invoke(profile, steps, options); });

  int pid = 0;
  for (int i = 0; i < 600 && pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(pid_file) >> pid;
  }
  if (pid == 0) die("pelko-invoke did not start");
  const auto started = Clock::now();
  auto player = process::Child::spawn(process::Command("paplay").args({"-d", devices.microphone_sink(), speech.string()}));
  if (!player) die("paplay: " + player.error().long_form());

  auto at = [&](double s) { return started + std::chrono::milliseconds(static_cast<long>(s * 1000)); };
  std::this_thread::sleep_until(at(kWarmup));
  Sample first;
  if (!read_sample(pid, first)) die("pelko-invoke ended early");
  const std::string load_before = load_average();
  std::vector<double> rss_by_minute = {first.rss_mb};
  Sample last = first;
  for (int s = 1; s <= static_cast<int>(window); ++s) {
    std::this_thread::sleep_until(at(kWarmup + s));
    if (!read_sample(pid, last)) die("pelko-invoke ended early");
    if (s % 60 == 0) {
      rss_by_minute.push_back(last.rss_mb);
      std::printf("  minute %3d: resident %.1f MB, CPU so far %.4f s per audio second\n", s / 60, last.rss_mb,
                  (last.cpu - first.cpu) / s);
    }
  }
  const std::string load_after = load_average();
  const auto result = run.get();
  (void)player->kill();
  (void)player->wait();
  if (result.status != 0) die("pelko-invoke failed: " + result.describe());

  std::printf("%s engine, %.0f minutes of audio, load average %s at the start, %s at the end (%ld cores)\n",
              engine == "parakeet" ? "Parakeet fixture" : "Whisper tiny (random weights)", window / 60,
              load_before.c_str(), load_after.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("CPU per second of audio: process %.4f s (%.2f %% of a core), finished children (FFmpeg) %.4f s\n",
              (last.cpu - first.cpu) / window, 100 * (last.cpu - first.cpu) / window,
              (last.children_cpu - first.children_cpu) / window);
  // Growth per hour: a least-squares line through the minutes after the second.
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t m = 2; m < rss_by_minute.size(); ++m) {
    const double x = static_cast<double>(m);
    n += 1;
    sx += x;
    sy += rss_by_minute[m];
    sxx += x * x;
    sxy += x * rss_by_minute[m];
  }
  std::printf("resident size: %.1f MB at the start of the window, %.1f MB at the end, maximum %.1f MB\n",
              rss_by_minute.front(), rss_by_minute.back(),
              *std::max_element(rss_by_minute.begin(), rss_by_minute.end()));
  if (n >= 2) {
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    std::printf("resident growth after minute 2: %.2f MB per hour (target < 10)\n", slope * 60);
  }
  return 0;
}
