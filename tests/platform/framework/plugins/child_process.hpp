/*
 * Keeps a map of child programs by mode, filled by static initialisers, and spawns processes that
 * tests talk to over pipes. Child::start puts the mode into the new process's environment, where
 * the gtest environment finds it, runs the program and exits. Child owns the process and the
 * parent's pipe ends, and its destructor kills a process that nobody waited for.
 */
#pragma once
// This folder's test binary doubles as the small programs its tests start as
// separate processes: started with PELKO_TEST_CHILD=<mode>, it runs that
// mode's program before any test and exits with the program's status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pelko::framework::plugins::testkit {

inline constexpr const char* kChildModeVar = "PELKO_TEST_CHILD";

using ChildProgram = std::function<int()>;

// A function-local static is built on first use, so static initialisers in other source files can
// register programs in whatever order they run.
inline std::map<std::string, ChildProgram>& child_programs() {
  static std::map<std::string, ChildProgram> programs;
  return programs;
}

// Returns true so that a namespace-scope constant can register in its initialiser. A mode added
// twice keeps the later program.
inline bool add_child_program(const std::string& mode, ChildProgram program) {
  child_programs()[mode] = std::move(program);
  return true;
}

class ChildModeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* mode = std::getenv(kChildModeVar);
    if (mode == nullptr) return;
    auto it = child_programs().find(mode);
    int code = it == child_programs().end() ? 2 : it->second();
    // _Exit skips stdio flushing, so buffered output is written first or the parent would lose it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
};

// An inline variable is one object however many files include the header, so the environment is
// registered once; googletest then owns it.
inline ::testing::Environment* const child_mode_environment =
    ::testing::AddGlobalTestEnvironment(new ChildModeEnvironment);

// A child process started from this binary in some mode.
class Child {
 public:
  struct Options {
    std::vector<std::string> args;  // after argv[0]
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    bool pipe_stdin = false;     // else /dev/null
    bool capture_stdout = true;  // else /dev/null
  };

  // This test binary, running the program of `mode`.
  static std::unique_ptr<Child> start(const std::string& mode, Options options) {
    options.env[kChildModeVar] = mode;
    return start_program(std::filesystem::read_symlink("/proc/self/exe").string(), std::move(options));
  }

  // Any program, by path.
  static std::unique_ptr<Child> start_program(const std::string& exe, Options options) {
    auto child = std::unique_ptr<Child>(new Child());
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies on 0 and 1 stay
    // open. Otherwise the child would hold the write end of its own stdin and never see it end.
    if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_stdout) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('='));
      // Entries in options.env replace inherited ones, and the mode variable is never inherited,
      // so a program started by path gets it only if the caller sets it.
      if (!options.env.contains(std::string(name)) && name != kChildModeVar) env_s.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&child->pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here even when the spawn failed. A write end left open in this
    // process would keep read_line from seeing the end of output.
    if (options.pipe_stdin) {
      ::close(in[0]);
      child->in_ = in[1];
    }
    if (options.capture_stdout) {
      ::close(out[1]);
      child->out_ = out[0];
    }
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling an
    // unrelated process.
    if (rc != 0) {
      child->pid_ = -1;
      return nullptr;
    }
    return child;
  }

  ~Child() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of standard output; nullopt at its end or when `timeout`
  // passes without one.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    for (;;) {
      // One read may bring several lines or part of one, so buffer_ is searched before more is
      // read.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Skips lines until one starts with `prefix`; returns the rest of it.
  std::optional<std::string> wait_for_line(std::string_view prefix) {
    while (auto line = read_line()) {
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }

  // Gives a child reading its stdin end-of-file. Resetting in_ keeps the destructor from closing a
  // descriptor number that may have been reused.
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits for the exit; the exit status, or 128 + signal.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid is reaped and may be reused, so the destructor must no longer kill it.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace pelko::framework::plugins::testkit
