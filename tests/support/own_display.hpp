#pragma once
// A display of one test process: an Xvfb server started for the process,
// whose DISPLAY replaces the one the process was given, so that windows of
// tests running side by side never take each other's focus, pointer or
// keyboard. The server is the process's child and ends with it, even when the
// process is killed (the server gets SIGKILL when its parent dies).
//
// CTest runs the window layer's tests with --own-display (or a developer sets
// PELKO_TEST_OWN_DISPLAY=1); the tests' main() then starts the display before
// the first test runs (support/gtest_main.cpp).

#include <optional>
#include <string>

#include "platform/base/result.hpp"

namespace pelko::test {

class OwnDisplay {
 public:
  // Starts Xvfb on a display number it picks itself and waits (a scaled 30 s
  // at most) until it names it.
  static Result<OwnDisplay> start();
  ~OwnDisplay();
  OwnDisplay(OwnDisplay&& other) noexcept;
  OwnDisplay& operator=(OwnDisplay&&) = delete;
  OwnDisplay(const OwnDisplay&) = delete;

  // ":<number>", as for DISPLAY.
  const std::string& name() const { return name_; }
  int server_pid() const { return pid_; }

 private:
  OwnDisplay(int pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  int pid_ = -1;
  std::string name_;
};

// Whether this process was asked for a display of its own: --own-display
// among the arguments (taken out of them) or PELKO_TEST_OWN_DISPLAY=1.
bool wants_own_display(int& argc, char** argv);

}  // namespace pelko::test
