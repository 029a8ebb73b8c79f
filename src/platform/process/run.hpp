#pragma once
// Runs a program to its end and returns how it ended with what it printed.

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"

namespace pelko::process {

struct Output {
  ExitStatus status = ExitStatus::unknown();
  std::string stdout_data;
  std::string stderr_data;
  // The time-out passed: the program was killed (its group, with
  // new_process_group()), or it had ended but something it left behind still
  // held its output open, and reading stopped.
  bool timed_out = false;

  bool success() const { return !timed_out && status.success(); }
};

// Runs `command`, capturing stdout and stderr unless the command sets them.
// An InputMode::Pipe input is closed at once (nobody can write to it). With a
// time-out, the whole run (the program and the reading of its output) is
// bounded by it. Fails only when the program cannot be started; a program that
// fails is a successful result with its status.
Result<Output> run(Command command, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace pelko::process
