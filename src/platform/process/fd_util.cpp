/*
 * Low-level helpers for pipes to child programs: creating them, making them non-blocking and
 * writing to them. Failures come back as values, and a reader that has gone away shows up as EPIPE
 * instead of a SIGPIPE that could end the process.
 */
#include "platform/process/fd_util.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pelko::process::detail {

namespace {

// Moves `fd` to a number of 3 or more (keeping close-on-exec).
Result<UniqueFd> above_standard_streams(int fd) {
  // Takes ownership of `fd` at once, so the old number is released on failure and after a
  // successful move.
  UniqueFd original(fd);
  if (fd > 2) return original;
  // Numbers 0 to 2 are free when we run with a standard stream closed, and a pipe could otherwise
  // land on one.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return failf(ErrorKind::Io, "cannot duplicate a pipe: {}", std::strerror(errno));
  return UniqueFd(moved);
}

}  // namespace

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf(ErrorKind::Io, "cannot create a pipe: {}", std::strerror(errno));
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  auto read_end = above_standard_streams(r.release());
  if (!read_end) return std::unexpected(read_end.error());
  auto write_end = above_standard_streams(w.release());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return failf(ErrorKind::Io, "cannot make a pipe non-blocking: {}", std::strerror(errno));
  }
  return {};
}

// Returns 0 once everything is written, otherwise the errno of the failed write; part of the bytes
// may have gone out by then.
int write_all_without_sigpipe(int fd, std::string_view bytes) {
  // Block SIGPIPE on this thread for the write; if our write raised one that
  // was not already pending, take it back before unblocking.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);

  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      // A write may be partial: if 4 of 10 bytes are taken, the next call starts at offset 4 with
      // 6 left.
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }

  // A SIGPIPE that was pending beforehand is not ours to consume and stays pending.
  if (error == EPIPE && !was_pending) {
    // A zero timeout makes sigtimedwait() return at once even when no signal is waiting.
    struct timespec no_wait {};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return error;
}

}  // namespace pelko::process::detail
