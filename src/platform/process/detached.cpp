#include "platform/process/detached.hpp"

#include <thread>

#include "platform/process/child.hpp"

namespace pelko::process {

Status spawn_detached(Command command) {
  command.stdin_null();
  if (!command.stdout_mode()) command.stdout_to(OutputMode::Null);
  if (!command.stderr_mode()) command.stderr_to(OutputMode::Null);
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  // Not waited for: the thread reaps it whenever it ends and never holds up
  // the end of the program.
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

Launcher program_launcher(std::string program) {
  return [program = std::move(program)](const std::string& argument) -> Status {
    return spawn_detached(Command(program).arg(argument));
  };
}

}  // namespace pelko::process
