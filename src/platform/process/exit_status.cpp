/*
 * Turns wait status words into ExitStatus values, and those into short text for messages.
 */
#include "platform/process/exit_status.hpp"

#include <sys/wait.h>

#include <cstring>

#include <fmt/format.h>

namespace pelko::process {

ExitStatus ExitStatus::from_wait_status(int status) {
  // Each extraction macro is meaningful only after its own test holds; a stopped or continued
  // program matches neither and gives unknown.
  if (WIFEXITED(status)) return with_code(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return by_signal(WTERMSIG(status));
  return unknown();
}

std::string ExitStatus::to_string() const {
  switch (kind_) {
    case Kind::Exited: return fmt::format("exit code {}", value_);
    case Kind::Signalled: {
      const char* name = ::strsignal(value_);
      return name != nullptr ? fmt::format("signal {} ({})", value_, name) : fmt::format("signal {}", value_);
    }
    case Kind::Unknown: break;
  }
  return "unknown exit status";
}

}  // namespace pelko::process
