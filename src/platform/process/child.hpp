#pragma once
// A running child program. The Child owns it: destroying a Child whose
// program still runs kills the program (its process group, when it has one)
// and reaps it, so no zombie outlives its owner.
//
// Captured stdout and stderr are drained continuously by a thread of the
// Child, so a program writing a lot never blocks on a full pipe while we wait
// for it or write its input.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"

namespace pelko::process {

struct CapturedOutput {
  std::string stdout_data;  // empty unless stdout was captured without a sink
  std::string stderr_data;
  // False when reading stopped before the streams were closed (the limit
  // passed while some process still held them open).
  bool complete = true;
};

class Child {
 public:
  // Starts the program; streams left unset in the command are inherited.
  // Fails with NotFound when the program or working folder does not exist,
  // with Io when it cannot be executed.
  static Result<Child> spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // For InputMode::Pipe: writes all of `bytes` (blocking while the program does
  // not read). Fails when the program has closed its input or the pipe is
  // already closed.
  Status write_stdin(std::string_view bytes);
  // Closes the input pipe so that the program sees end of file.
  void close_stdin();

  // Closes the input pipe, then waits for the program to end and reaps it.
  ExitStatus wait();
  // Waits at most `timeout`; nothing when the program still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Nothing when the program still runs.
  std::optional<ExitStatus> try_wait();

  // SIGTERM and SIGKILL; nothing happens once the program has been reaped.
  Status terminate();
  Status kill();
  Status send_signal(int signal_number);

  // Waits until the captured streams are closed (normally when the program
  // ends; later if it left a process behind that holds them), for at most
  // `limit` when given, and hands over what was read. Reading stops for good
  // when the limit passes.
  CapturedOutput collect_output(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelko::process
