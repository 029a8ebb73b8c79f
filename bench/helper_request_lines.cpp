// What a long request line costs llama-helper before any model runs: the time
// from the first byte of one ping line of N MiB (its padding a JSON string)
// to the helper's reply, against a program that only reads the same line from the
// same pipe and writes it back (python3's buffered readline), timed the same way in the same process. Each
// program first answers a short line, so that its start is not timed. The
// helper also reads the line as JSON, so the ratio stays above 1; a reader
// that searched the whole line again at each read would make it grow with N.
// Usage: bench_helper_request_lines [--rounds R] [--mib N ...]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "builtin_ai/helper_location.hpp"
#include "platform/process/child.hpp"

namespace {

using namespace pelko;
using Clock = std::chrono::steady_clock;

// Reads two lines and writes each back as soon as it is whole.
constexpr const char* kEcho =
    "import sys\n"
    "for _ in range(2):\n"
    "    sys.stdout.buffer.write(sys.stdin.buffer.readline())\n"
    "    sys.stdout.flush()\n";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_helper_request_lines: %s\n", why.c_str());
  std::exit(1);
}

// Seconds from writing `line` to `program`'s standard input to the end of the
// first line it writes back.
double time_one_line(const std::string& program, const std::vector<std::string>& args, const std::string& line) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int line_ends = 0;
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  process::Command command(program);
  for (const auto& a : args) command.arg(a);
  command.stdin_pipe().stdout_to(
      [seen](std::string_view chunk) {
        const auto ends = std::count(chunk.begin(), chunk.end(), '\n');
        if (ends == 0) return;
        std::lock_guard lock(seen->mu);
        seen->line_ends += static_cast<int>(ends);
        seen->cv.notify_all();
      },
      [seen] {
        std::lock_guard lock(seen->mu);
        seen->ended = true;
        seen->cv.notify_all();
      });
  auto child = process::Child::spawn(command);
  if (!child) die(child.error().long_form());
  auto wait_for_lines = [&](int n) {
    std::unique_lock lock(seen->mu);
    seen->cv.wait(lock, [&] { return seen->line_ends >= n || seen->ended; });
    if (seen->line_ends < n) die(program + " wrote too few lines");
  };
  if (auto warm = child->write_stdin("{\"type\":\"ping\",\"id\":0}\n"); !warm) die(warm.error().long_form());
  wait_for_lines(1);
  const auto start = Clock::now();
  if (auto written = child->write_stdin(line); !written) die(written.error().long_form());
  wait_for_lines(2);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  child->close_stdin();
  (void)child->wait();
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      sizes.push_back(std::max(1, std::atoi(argv[++i])));
    }
  }
  if (sizes.empty()) sizes = {1, 8, 32};
  auto helper = builtin_ai::locate_llama_helper(builtin_ai::helper_search_of_process());
  if (!helper) die(helper.error().long_form());

  std::printf("one ping line of N MiB; median of %d rounds; bare: a line echo (python3) on the same pipe\n", rounds);
  for (const int mib : sizes) {
    const std::string prefix = R"({"type":"ping","id":1,"pad":")";
    const std::string suffix = "\"}\n";
    std::string line = prefix + std::string(static_cast<std::size_t>(mib) << 20, 'x') + suffix;
    std::vector<double> h, b;
    for (int r = 0; r < rounds; ++r) {
      h.push_back(time_one_line(helper->string(), {}, line));
      b.push_back(time_one_line("/usr/bin/python3", {"-c", kEcho}, line));
    }
    std::printf("%4d MiB: helper %8.1f ms   echo %8.1f ms   ratio %.2f\n", mib, median(h) * 1e3, median(b) * 1e3,
                median(h) / median(b));
  }
  return 0;
}
