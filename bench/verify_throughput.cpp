// Throughput of the downloaded-artifact check against the system's sha256sum
// on the same file. Usage:
//   bench_verify_throughput [--size-mib N] [--rounds R] [FILE]
// Creates FILE (default: a 1 GiB file in a fresh temporary folder), which must
// not exist yet, hashes it R times with each tool (alternating, best time
// kept), prints both rates in MiB/s and their ratio, and deletes the file.
// The file has just been written, so both tools read it from the page cache.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/verify.hpp"

// Passed to posix_spawnp below, so that sha256sum runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1'048'576;

// Removes what the benchmark created, whatever way it ends.
struct Cleanup {
  // Stays empty until write_file has created the file, so an early return does not delete anything
  // the program did not make itself.
  fs::path file;
  // Set only when main made its own temporary folder; the parent folder of a FILE given on the
  // command line is left alone.
  std::optional<fs::path> folder;
  ~Cleanup() {
    std::error_code ec;
    // The file has to go before its folder, because fs::remove deletes a directory only when it is
    // empty. The error_code overloads keep the destructor from throwing.
    if (!file.empty()) fs::remove(file, ec);
    if (folder) fs::remove(*folder, ec);
  }
};

// Creates `path` (never replacing a file) and hands it to `cleanup` for removal.
bool write_file(const fs::path& path, std::uint64_t size, Cleanup& cleanup) {
  // The "x" makes fopen fail if the path already exists, even if it appeared after main's own
  // check.
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (!out) return false;
  // Registered before the first write, so a file left half written by a full disk is removed too.
  cleanup.file = path;
  std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
  // The state must not be zero, or xorshift would yield zeros for ever. It carries over from chunk
  // to chunk, and the fixed start gives the same bytes in every run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (std::uint64_t written = 0; ok && written < size; written += kMiB) {
    for (auto& word : chunk) {  // xorshift64: content differs in every chunk
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - written));
    ok = std::fwrite(chunk.data(), 1, n, out) == n;
  }
  // fclose comes first in the condition so that it runs even after a failed write; it flushes the
  // last buffered bytes and can itself fail.
  return std::fclose(out) == 0 && ok;
}

// Runs `sha256sum FILE` (no shell) and returns the digest it prints.
std::optional<std::string> run_sha256sum(const fs::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes standard output, after which both original
  // descriptors are surplus and are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string program = "sha256sum";
  std::string arg = path.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // Returns an error number instead of setting errno, and pid is meaningful only when that number
  // is 0.
  const int spawned = ::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  if (spawned == 0) {
    char buf[4096];
    // Reads until end of file, which comes only when no write end is open any more; that is why
    // the parent closed its own copy first.
    for (;;) {
      const ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got > 0) {
        output.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A SHA-256 digest is 32 bytes, so 64 hex digits; sha256sum prints the file name after them,
  // which the substr below cuts off.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() < 64) return std::nullopt;
  return output.substr(0, 64);
}

// For example, 1073741824 bytes in 0.5 s are 1024 MiB / 0.5 = 2048 MiB/s.
double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB) / std::chrono::duration<double>(d).count();
}

int usage() {
  std::fprintf(stderr, "usage: bench_verify_throughput [--size-mib N] [--rounds R] [FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int rounds = 3;
  std::optional<fs::path> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      // Text without a leading number gives 0, which the check after the loop turns into the usage
      // message.
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      // Raised to at least 1, so the best times below are always replaced by measured ones.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!a.starts_with("-") && !given) {
      given = fs::path(a);
    } else {
      return usage();
    }
  }
  if (size_mib == 0) return usage();

  // Declared before anything is created, so each return from here on cleans up.
  Cleanup cleanup;
  if (given) {
    if (fs::exists(*given)) {
      std::fprintf(stderr, "refusing to overwrite existing %s\n", given->c_str());
      return 2;
    }
  } else {
    std::string pattern = (fs::temp_directory_path() / "pelko-bench-verify-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    cleanup.folder = fs::path(pattern);
  }
  const fs::path file = given ? *given : *cleanup.folder / "artifact.bin";

  const std::uint64_t size = size_mib * kMiB;
  std::printf("writing %llu MiB to %s\n", static_cast<unsigned long long>(size_mib), file.c_str());
  if (!write_file(file, size, cleanup)) {
    std::fprintf(stderr, "could not write %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }

  Clock::duration best_ours = Clock::duration::max();
  Clock::duration best_tool = Clock::duration::max();
  std::string digest;
  for (int round = 1; round <= rounds; ++round) {
    // The time includes starting the process and reading its pipe, which weighs more the smaller
    // the file is.
    auto start = Clock::now();
    const auto printed = run_sha256sum(file);
    const auto tool_time = Clock::now() - start;
    if (!printed) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    // The first round's digest is the reference for later rounds and the one the verifier has to
    // confirm.
    if (digest.empty()) digest = *printed;
    if (*printed != digest) {
      std::fprintf(stderr, "sha256sum gave two digests\n");
      return 1;
    }

    start = Clock::now();
    const auto verdict = pelko::common::verify_downloaded_artifact(file, {size, digest});
    const auto ours_time = Clock::now() - start;
    if (!verdict) {
      std::fprintf(stderr, "verification failed: %s\n", verdict.error().long_form().c_str());
      return 1;
    }
    std::printf("round %d: verify %.1f MiB/s, sha256sum %.1f MiB/s\n", round, mib_per_s(size, ours_time),
                mib_per_s(size, tool_time));
    best_ours = std::min(best_ours, ours_time);
    best_tool = std::min(best_tool, tool_time);
  }

  const double ours = mib_per_s(size, best_ours);
  const double tool = mib_per_s(size, best_tool);
  std::printf("file: %llu bytes, SHA-256 %s\n", static_cast<unsigned long long>(size), digest.c_str());
  std::printf("verify_downloaded_artifact: %.1f MiB/s (best of %d)\n", ours, rounds);
  std::printf("sha256sum:                  %.1f MiB/s (best of %d)\n", tool, rounds);
  // Both rates share one size, so above 1 means the verifier was faster: 2000 against 1600 MiB/s
  // gives 1.25.
  std::printf("ratio verify/sha256sum:     %.2f\n", ours / tool);
  return 0;
}
