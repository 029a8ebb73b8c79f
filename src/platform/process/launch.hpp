#pragma once
// Internal to the process module: finding the program and starting it with
// posix_spawn.

#include <string>
#include <sys/types.h>

#include "platform/base/result.hpp"
#include "platform/process/command.hpp"
#include "platform/process/fd_util.hpp"

namespace pelko::process::detail {

struct Launched {
  pid_t pid = -1;
  UniqueFd pidfd;      // invalid where the kernel offers none
  UniqueFd stdin_fd;   // write end, for InputMode::Bytes and InputMode::Pipe
  UniqueFd stdout_fd;  // read end, for OutputMode::Capture
  UniqueFd stderr_fd;  // read end, for OutputMode::Capture
};

// The file to execute: `program` itself when it holds a '/', else the first
// executable file of that name on the PATH the program will see (empty and
// relative PATH entries are skipped).
Result<std::string> resolve_program(const Command& command);

// Starts the program. Unset output streams are inherited. The child starts
// with no blocked signals, default signal dispositions and only descriptors
// 0, 1 and 2 open.
Result<Launched> launch(const Command& command);

}  // namespace pelko::process::detail
