/*
 * Runs a child program from launch to reaping. spawn() hands the launched process to a
 * heap-allocated State, whose destructor kills and reaps whatever has not been reaped yet.
 * Waiting, signalling and reaping meet in the recorded exit status: once it is set, the pid is no
 * longer used. Captured output, and input given as bytes, go through a pump, while piped input is
 * written directly by the caller under a lock of its own.
 */
#include "platform/process/child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/process/fd_util.hpp"
#include "platform/process/launch.hpp"
#include "platform/process/stream_pump.hpp"

namespace pelko::process {

namespace {

const log::Logger& logger() {
  static const log::Logger l("app_lib::platform::process");
  return l;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  detail::UniqueFd pidfd;
  bool group = false;
  std::string program;

  // Reaping happens only under `mu`, and signals are sent only under `mu` to
  // a program not yet reaped, so a signal never reaches a recycled pid.
  std::mutex mu;
  // Guarded by `mu`. Empty until the program is reaped, then final; a set value means the pid may
  // already belong to another process.
  std::optional<ExitStatus> status;

  // Separate from `mu`, so a write blocked on a full pipe does not hold up signals or try_wait().
  std::mutex stdin_mu;
  detail::UniqueFd stdin_fd;

  // Null when no output is captured and no input bytes are to be fed.
  std::unique_ptr<detail::StreamPump> pump;

  ~State();
  std::optional<ExitStatus> reap_locked();
  Status signal_locked(int signal_number);
};

// Kills first, then closes the input and drops the pump, and waits last, so neither an open pipe
// nor unread output delays the kill.
Child::State::~State() {
  bool killed = false;
  {
    std::lock_guard lock(mu);
    // No recorded status means not reaped, though the program may have ended already; the signal
    // then does nothing and the wait below still collects it.
    if (!status) {
      killed = true;
      (void)signal_locked(SIGKILL);
    }
  }
  {
    std::lock_guard lock(stdin_mu);
    stdin_fd.reset();
  }
  // Output nobody asked for yet is dropped; a process left holding the pipes
  // must not keep us here.
  pump.reset();
  if (killed) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    logger().log(log::Level::Debug, "killed a program still running at release", {{"program", program}, {"pid", pid}});
  }
}

// Needs `mu` held. Returns the recorded status if there is one, otherwise looks once without
// blocking; waitpid() returns 0 for a running program, which leaves the status empty.
std::optional<ExitStatus> Child::State::reap_locked() {
  if (status) return status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    status = ExitStatus::from_wait_status(raw);
  } else if (r < 0) {
    // Someone else reaped it (SIGCHLD ignored, or a waitpid(-1) elsewhere).
    logger().warn("lost the exit status of {} (pid {}): {}", program, pid, std::strerror(errno));
    // Recording an unknown end also stops later calls from using a pid that is no longer ours.
    status = ExitStatus::unknown();
  }
  return status;
}

// Needs `mu` held. Succeeds without sending anything once the program is reaped.
Status Child::State::signal_locked(int signal_number) {
  if (status) return {};
  int rc = -1;
  if (group) {
    // A negative pid addresses the process group with that number, which relies on the program
    // leading its own group.
    rc = ::kill(-pid, signal_number);
    // The program may have left its group; it still gets the signal.
    if (rc != 0 && errno == ESRCH) rc = ::kill(pid, signal_number);
  } else {
#ifdef SYS_pidfd_send_signal
    if (pidfd.valid()) {
      rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), signal_number, nullptr, 0));
    } else {
      rc = ::kill(pid, signal_number);
    }
#else
    rc = ::kill(pid, signal_number);
#endif
  }
  // ESRCH counts as success: there is nothing left to signal.
  if (rc != 0 && errno != ESRCH) {
    return failf(ErrorKind::Io, "cannot send signal {} to {} (pid {}): {}", signal_number, program, pid,
                 std::strerror(errno));
  }
  return {};
}

Result<Child> Child::spawn(const Command& command) {
  auto launched = detail::launch(command);
  if (!launched) return std::unexpected(launched.error());

  auto state = std::make_unique<State>();
  state->pid = launched->pid;
  state->pidfd = std::move(launched->pidfd);
  state->group = command.process_group();
  state->program = command.program();
  // From here on the State owns the program: any failure below kills and reaps it.
  Child child(std::move(state));
  // Stays valid when `child` is returned, because moving a Child moves only the pointer to its
  // State.
  State& s = *child.state_;

  const bool pump_input = command.input() == InputMode::Bytes;
  if (command.input() == InputMode::Pipe) s.stdin_fd = std::move(launched->stdin_fd);
  // With Bytes the pump is needed even if no output is captured, since it writes the input.
  if (pump_input || launched->stdout_fd.valid() || launched->stderr_fd.valid()) {
    detail::PumpStream out{std::move(launched->stdout_fd), command.stdout_sink(), command.stdout_end()};
    detail::PumpStream err{std::move(launched->stderr_fd), command.stderr_sink(), nullptr};
    auto pump = detail::StreamPump::start(pump_input ? std::move(launched->stdin_fd) : detail::UniqueFd(),
                                          pump_input ? command.input_bytes() : std::string(), std::move(out),
                                          std::move(err));
    if (!pump) return std::unexpected(Error::wrap(pump.error(), fmt::format("cannot run {}", command.program())));
    s.pump = std::move(*pump);
  }
  return child;
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
// Assigning over a Child releases its old State, which kills a program still running there.
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return state_->pid; }

// Holds the input lock for the whole write, so close_stdin() and wait() on another thread block
// until it finishes.
Status Child::write_stdin(std::string_view bytes) {
  std::lock_guard lock(state_->stdin_mu);
  if (!state_->stdin_fd.valid()) {
    return failf(ErrorKind::Io, "cannot write to {}: its input is not an open pipe", state_->program);
  }
  if (int error = detail::write_all_without_sigpipe(state_->stdin_fd.get(), bytes); error != 0) {
    if (error == EPIPE) {
      // The reader is gone for good, so the pipe is closed and later writes fail at the check
      // above; other errors leave it open.
      state_->stdin_fd.reset();
      return failf(ErrorKind::Io, "cannot write to {}: it closed its input", state_->program);
    }
    return failf(ErrorKind::Io, "cannot write to {}: {}", state_->program, std::strerror(error));
  }
  return {};
}

void Child::close_stdin() {
  std::lock_guard lock(state_->stdin_mu);
  state_->stdin_fd.reset();
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(state_->mu);
  return state_->reap_locked();
}

ExitStatus Child::wait() {
  // A program that reads until end of file would otherwise never end.
  close_stdin();
  if (auto s = try_wait()) return *s;
  // Wait without reaping, so that reaping stays under the lock.
  siginfo_t info{};
  // WNOWAIT leaves the ended program unreaped, so its pid cannot be reused, and blocking here
  // without `mu` lets other threads still send signals.
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(state_->mu);
  if (auto s = state_->reap_locked()) return *s;
  // waitid() said it ended, so waitpid() cannot find it running.
  state_->status = ExitStatus::unknown();
  return *state_->status;
}

// Leaves the input pipe open, unlike wait(), so a program waiting for end of file uses up the
// whole timeout.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  if (auto s = try_wait()) return s;
  if (state_->pidfd.valid()) {
    for (;;) {
      // Rounds up: with 0.3 ms left, poll() gets 1 ms rather than 0, which would spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {state_->pidfd.get(), POLLIN, 0};
      // poll() takes an int, so one call is capped at 2^30 ms, about 12 days; a longer wait goes
      // round the loop again.
      const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
      int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0) break;  // ended (or poll failed: fall through to a last look)
    }
    // Also covers a program that ended right at the deadline.
    return try_wait();
  }
  // Without a pid descriptor, look at growing intervals.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    // The pauses run 1, 2, 4, 8, 16 and then 25 ms, each cut short at the deadline.
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

Status Child::terminate() { return send_signal(SIGTERM); }
Status Child::kill() { return send_signal(SIGKILL); }

Status Child::send_signal(int signal_number) {
  std::lock_guard lock(state_->mu);
  return state_->signal_locked(signal_number);
}

CapturedOutput Child::collect_output(std::optional<std::chrono::milliseconds> limit) {
  CapturedOutput out;
  // Without a pump there was nothing to read, so the result is empty and counts as complete.
  if (!state_->pump) return out;
  out.complete = state_->pump->wait_closed(limit);
  if (!out.complete) state_->pump->stop();
  out.stdout_data = state_->pump->take_stdout();
  out.stderr_data = state_->pump->take_stderr();
  return out;
}

}  // namespace pelko::process
