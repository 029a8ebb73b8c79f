#pragma once
// Starting a program the application hands work to and never waits for (the
// file manager, the default browser).

#include <functional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/process/command.hpp"

namespace pelko::process {

// Starts the command with its standard streams on /dev/null unless it set
// them; a detached thread reaps the child whenever it ends. Fails only when
// the program cannot be started.
Status spawn_detached(Command command);

// Starts a program with one argument (a folder, a link) and does not wait for
// it. Handlers take one of these so tests can put a recording stand-in there.
using Launcher = std::function<Status(const std::string& argument)>;
// The real launcher: `program` (looked up on the PATH) with the argument as
// its only argument.
Launcher program_launcher(std::string program);

}  // namespace pelko::process
