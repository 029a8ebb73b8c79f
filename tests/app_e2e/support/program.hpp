#pragma once
// Starting the application (or a program built on it) as a child process the
// way a user's desktop would, on a profile of its own: a fresh HOME, XDG data,
// config, cache and runtime folders, while DISPLAY and the D-Bus session (with
// its keyring) are shared. The child's output is read line by line so that a
// test waits for a log line instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/process/child.hpp"
#include "support/user_profile.hpp"
#include "support/test_time.hpp"

namespace pelko::e2e {

using namespace std::chrono_literals;

// A throw-away set of user folders (see support/user_profile.hpp).
using Profile = test::UserProfile;

// The path of the real application in the build tree ($PELKO_BUILD_DIR/src/pelko).
std::filesystem::path pelko_executable();

// A running child whose standard output and error are collected as lines.
class Program {
 public:
  static Result<std::unique_ptr<Program>> start(const std::filesystem::path& executable, const Profile& profile,
                                                const std::vector<std::string>& args = {});
  // Kills what still runs (the child's whole process group).
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }

  // Waits until some output line contains `text`; false when the limit passed
  // or the program ended without printing it.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds limit = 60s);
  bool has_line(std::string_view text) const;
  // The lines containing `text`.
  std::vector<std::string> lines_with(std::string_view text) const;
  // Everything printed so far (for failure messages).
  std::string output() const;

  // Whether the program still runs.
  bool running();
  // Sends a signal to the program itself (not its helpers).
  void signal(int signal_number);
  // Waits for the end and for its output to be read; nothing when the
  // program still runs after `limit`.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit = 60s);

 private:
  struct Output {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::string partial[2];
    std::vector<std::string> lines;
    void add(int stream, std::string_view chunk);
    bool contains(std::string_view text) const;  // mu held
  };

  Program(std::shared_ptr<Output> output, process::Child child);
  void drain();

  std::shared_ptr<Output> out_;
  std::optional<process::Child> child_;
  int pid_;
  std::optional<process::ExitStatus> status_;
};

// Polls `done` every 50 ms until it holds or `limit` (scaled) passes.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 60s) {
  return test::eventually(std::forward<F>(done), limit);
}

}  // namespace pelko::e2e
