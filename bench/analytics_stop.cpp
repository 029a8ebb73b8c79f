// The recording stop with analytics on against the stop without: a short
// recording through pelko-invoke-keyed on the test sound server, stopped, the
// stop's duration read from the application's own log (from "Starting
// optimized recording shutdown" to "Recording stopped successfully"). Kinds:
//   none     no opt-in: the slot is empty, nothing is sent
//   hanging  opted in and identified, the ingestion service takes every batch
//            and never answers
//   failing  the same, the service answers 500 to every batch
// Run inside scripts/with-test-services:
//   bench_analytics_stop [--rounds R] [--record-ms MS]
// Prints each kind's median and best stop, the difference of the medians
// from "none", and the median of the stop's analytics step alone (from
// "Collecting analytics for meeting end" to its outcome: "Analytics tracked
// successfully", or without opt-in "Failed to track analytics").

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "recording/commands/recording_invoke.hpp"
#include "support/capture_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pelko;
using nlohmann::json;
using pelko::testing::CaptureServer;

// Seconds since midnight of a log line's "2026-12-17T15:38:02.313646Z" stamp.
std::optional<double> stamp_of(const std::string& line) {
  if (line.size() < 27 || line[10] != 'T') return std::nullopt;
  return std::stod(line.substr(11, 2)) * 3600 + std::stod(line.substr(14, 2)) * 60 + std::stod(line.substr(17, 9));
}

// Milliseconds from the log line holding `from` to the one holding `to`.
// (or to the one holding `or_to`, when given).
std::optional<double> span_ms(const std::string& log, std::string_view from, std::string_view to,
                              std::string_view or_to = {}) {
  std::istringstream in(log);
  std::optional<double> start, end;
  for (std::string line; std::getline(in, line);) {
    if (line.find(from) != std::string::npos) start = stamp_of(line);
    if (line.find(to) != std::string::npos || (!or_to.empty() && line.find(or_to) != std::string::npos)) {
      end = stamp_of(line);
    }
  }
  if (!start || !end) return std::nullopt;
  return (*end - *start) * 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int record_ms = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--record-ms") == 0) record_ms = std::atoi(argv[i + 1]);
  }
  test::SoundDevices devices("pelko_bench_stop");
  if (!devices.loaded()) {
    std::fputs("run inside scripts/with-test-services\n", stderr);
    return 1;
  }
  const std::vector<std::string> kinds = {"none", "hanging", "failing"};
  std::map<std::string, std::vector<double>> stops, steps_ms;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& kind : kinds) {
      CaptureServer server(kind == "failing" ? CaptureServer::Mode::Fail : CaptureServer::Mode::Hang);
      test::UserProfile profile;
      test::InvokeOptions options = test::sound_server_options();
      options.program = "pelko-invoke-keyed";
      options.env["PELKO_LOG"] = "info";
      if (test::invoke(profile, {"check_first_launch"}, options).status != 0) return 1;
      test::configure_transcription(profile, "localWhisper", "tiny");
      pelko::testing::TempDir dir("pelko-bench-stop");
      const auto manifest = test::place_tiny_model(profile, dir.path());
      std::vector<std::string> steps = {"--whisper-manifest", manifest.string(), "--analytics-host", server.host()};
      if (kind != "none") {
        steps.push_back("init_analytics");
        steps.push_back("identify_user " + json{{"userId", "user_0123456789abcdef"}}.dump());
      }
      for (const std::string& s :
           {std::string("authorize_recording_start"),
            test::start_recording_step("\"$authorize_recording_start\"", "\"pelko_bench_stop_mic (input)\"",
                                       "\"pelko_bench_stop_speakers (output)\""),
            std::string("@wait recording-started 60"), fmt::format("@sleep {}", record_ms),
            "stop_recording " + json{{"args", {{"save_path", (profile.app_data_dir() / "r.wav").string()}}}}.dump(),
            std::string("@wait recording-stopped 120")}) {
        steps.push_back(s);
      }
      auto run = test::invoke(profile, steps, options);
      auto ms = span_ms(run.stderr_text, "Starting optimized recording shutdown", "Recording stopped successfully");
      // The stop's analytics step alone: gathering the measurements and handing meeting_ended over.
      auto step = span_ms(run.stderr_text, "Collecting analytics for meeting end", "Analytics tracked successfully",
                          "Failed to track analytics");
      if (run.status != 0 || !ms || !step) {
        std::fprintf(stderr, "%s: the run failed\n%s", kind.c_str(), run.describe().c_str());
        return 1;
      }
      stops[kind].push_back(*ms);
      steps_ms[kind].push_back(*step);
      std::printf("round %d %-8s stop %.1f ms, analytics step %.3f ms\n", round + 1, kind.c_str(), *ms, *step);
      std::fflush(stdout);
    }
  }
  const double base = median(stops["none"]);
  for (const auto& kind : kinds) {
    const auto& v = stops[kind];
    std::printf("%-8s stop median %.1f ms, best %.1f ms, median - none's %+.1f ms; analytics step median %.3f ms\n",
                kind.c_str(), median(v), *std::min_element(v.begin(), v.end()), median(v) - base,
                median(steps_ms[kind]));
  }
}
