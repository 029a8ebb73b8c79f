// Rewriting transcripts.json as a recording's segments arrive: the whole file
// is replaced (serialised, written to a temporary sibling, flushed to disk,
// renamed) after every segment, so the cost per segment grows with the
// number of segments so far. Measured up to 2,000 segments beside the bare
// equivalent in the same process: the same document text written with a
// plain truncating write, no flush to disk and no rename.
// Usage: bench_recording_transcripts [--segments N]
// Prints milliseconds per segment in each quarter, for both, and the ratio.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "recording/files/recording_files.hpp"

namespace {

using namespace pelko::recording;
namespace fs = std::filesystem;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RecordingTranscriptSegment segment(std::uint64_t n) {
  const double start = double(n) * 3.2;
  return {"seg_" + std::to_string(n),
          "So the next item on the agenda is the budget review for the second quarter, and I think we should",
          start, start + 3.0, 3.0, "[00:00]", 0.93f, n};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = 2000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--segments") == 0) total = std::strtoul(argv[i + 1], nullptr, 10);
  const auto dir = fs::temp_directory_path() / ("pelko-bench-transcripts-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<RecordingTranscriptSegment> segments;
  const std::size_t quarter = total / 4;
  double ours = 0, bare = 0;
  std::printf("segments   replace (ms/segment)   plain write (ms/segment)   ratio\n");
  for (std::size_t n = 0; n < total; ++n) {
    segments.push_back(segment(n));
    double t = now_ms();
    const auto text = transcripts_json_text(segments, "2026-12-17T02:10:00.123+00:00");
    if (!replace_file(dir, "transcripts.json", text)) std::abort();
    ours += now_ms() - t;
    t = now_ms();
    const auto plain_text = transcripts_json_text(segments, "2026-12-17T02:10:00.123+00:00");
    std::ofstream(dir / "plain.json", std::ios::binary | std::ios::trunc) << plain_text;
    bare += now_ms() - t;
    if ((n + 1) % quarter == 0) {
      std::printf("%8zu   %20.3f   %24.3f   %5.2f\n", n + 1, ours / double(quarter), bare / double(quarter), ours / bare);
      ours = bare = 0;
    }
  }
  fs::remove_all(dir);
  return 0;
}
