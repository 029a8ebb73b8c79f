/*
 * Runs a program to its end on the calling thread: spawn it, close its input, wait, then collect
 * its output. The time-out decides how long the wait and the reading may last, and a program that
 * outlives it is killed before its output is read.
 */
#include "platform/process/run.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/log.hpp"

namespace pelko::process {

namespace {

// After a kill, how long output may still trickle in from the pipes.
constexpr std::chrono::milliseconds kDrainAfterKill{1000};

}  // namespace

Result<Output> run(Command command, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // launch() treats an unset mode as inherit, so without these two lines the output would go to
  // our own streams.
  if (!command.stdout_mode()) command.stdout_to(OutputMode::Capture);
  if (!command.stderr_mode()) command.stderr_to(OutputMode::Capture);
  const auto started = Clock::now();

  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  child->close_stdin();

  Output out;
  CapturedOutput captured;
  if (!timeout) {
    out.status = child->wait();
    captured = child->collect_output();
  } else if (auto status = child->wait_for(*timeout)) {
    out.status = *status;
    // With a 5000 ms time-out and 4999.7 ms gone, the remaining 0.3 ms rounds up to 1; past the
    // deadline the value is clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + *timeout - Clock::now());
    captured = child->collect_output(std::max(left, std::chrono::milliseconds(0)));
    out.timed_out = !captured.complete;
  } else {
    out.timed_out = true;
    if (auto s = child->kill(); !s) return std::unexpected(s.error());
    out.status = child->wait();
    captured = child->collect_output(kDrainAfterKill);
    static const log::Logger log("app_lib::platform::process");
    log.log(log::Level::Info, "killed a program at its time-out",
            {{"program", command.program()}, {"timeout_ms", timeout->count()}});
  }
  out.stdout_data = std::move(captured.stdout_data);
  out.stderr_data = std::move(captured.stderr_data);
  return out;
}

}  // namespace pelko::process
