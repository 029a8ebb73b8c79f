/*
 * A poll() loop on its own thread feeds a program's input and drains its two outputs, each into a
 * sink or a buffer. Once start() has launched the thread, the streams, the input bytes and the
 * chunk belong to it, while the output buffers and the two state flags are shared under `mu_`. The
 * condition variable tells waiters that the outputs have closed or the loop has ended. In the
 * other direction, stop() writes to an event descriptor that the loop polls beside the pipes, then
 * joins the thread.
 */
#include "platform/process/stream_pump.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/base/log.hpp"

namespace pelko::process::detail {

namespace {

const log::Logger& logger() {
  static const log::Logger l("app_lib::platform::process");
  return l;
}

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Result<std::unique_ptr<StreamPump>> StreamPump::start(UniqueFd input, std::string input_bytes,
                                                      PumpStream out, PumpStream err) {
  // poll() only promises room for some bytes, so a blocking write of a whole chunk could stall the
  // thread while the program itself waits for its output to be drained.
  for (int fd : {input.get(), out.fd.get(), err.fd.get()}) {
    if (fd < 0) continue;
    if (auto s = set_nonblocking(fd); !s) return std::unexpected(s.error());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return failf(ErrorKind::Io, "cannot create an event descriptor: {}", std::strerror(errno));

  std::unique_ptr<StreamPump> pump(
      new StreamPump(std::move(input), std::move(input_bytes), std::move(out), std::move(err), std::move(wake)));
  try {
    // The thread holds a plain pointer, which stays good because the destructor joins before any
    // member goes.
    pump->thread_ = std::thread([p = pump.get()] { p->loop(); });
  } catch (const std::system_error& e) {
    return failf(ErrorKind::Io, "cannot start the thread reading a program's output: {}", e.what());
  }
  return pump;
}

StreamPump::StreamPump(UniqueFd input, std::string input_bytes, PumpStream out, PumpStream err, UniqueFd wake)
    : input_(std::move(input)),
      input_bytes_(std::move(input_bytes)),
      out_(std::move(out)),
      err_(std::move(err)),
      wake_(std::move(wake)),
      chunk_(kChunk) {
  outputs_closed_ = !out_.fd.valid() && !err_.fd.valid();
  // With nothing to write, closing now gives the program end of file at once.
  if (input_.valid() && input_bytes_.empty()) input_.reset();
}

StreamPump::~StreamPump() { stop(); }

// Must not be called from a sink or an end handler: those run on the pump thread, which cannot
// join itself.
void StreamPump::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool StreamPump::wait_closed(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu_);
  // `finished_` releases waiters when the loop ends early; the result is then false unless both
  // outputs had closed before.
  auto done = [this] { return outputs_closed_ || finished_; };
  if (limit) {
    cv_.wait_for(lock, *limit, done);
  } else {
    cv_.wait(lock, done);
  }
  return outputs_closed_;
}

std::string StreamPump::take_stdout() {
  std::lock_guard lock(mu_);
  return std::exchange(out_buffer_, {});
}

std::string StreamPump::take_stderr() {
  std::lock_guard lock(mu_);
  return std::exchange(err_buffer_, {});
}

void StreamPump::loop() {
  // Writing to a program that has gone must give EPIPE here, not a SIGPIPE
  // for the whole process; the mask dies with this thread.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  for (;;) {
    // Rebuilt on each pass because streams close one by one: with only stderr left, `err_at` is 0
    // and `wake_at` is 1.
    struct pollfd fds[4];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (input_.valid()) {
      in_at = static_cast<int>(n);
      fds[n++] = {input_.get(), POLLOUT, 0};
    }
    if (out_.fd.valid()) {
      out_at = static_cast<int>(n);
      fds[n++] = {out_.fd.get(), POLLIN, 0};
    }
    if (err_.fd.valid()) {
      err_at = static_cast<int>(n);
      fds[n++] = {err_.fd.get(), POLLIN, 0};
    }
    if (n == 0) break;
    const int wake_at = static_cast<int>(n);
    fds[n++] = {wake_.get(), POLLIN, 0};

    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      logger().warn("poll on a program's pipes failed: {}", std::strerror(errno));
      break;
    }
    // Checked before the pipes, so a stop wins over data still waiting in them.
    if (fds[wake_at].revents != 0) break;

    // Any event counts, not just the requested one: a hang-up or error must reach read() or
    // write() to close the stream, or poll() would return at once for ever.
    if (in_at >= 0 && fds[in_at].revents != 0) write_input();
    if (out_at >= 0 && fds[out_at].revents != 0 && !read_from(out_, out_buffer_)) finish(out_);
    if (err_at >= 0 && fds[err_at].revents != 0 && !read_from(err_, err_buffer_)) finish(err_);

    // Set after the end handlers have run, so a waiter that sees the flag knows they are done. The
    // loop goes on while input remains.
    if (!out_.fd.valid() && !err_.fd.valid()) {
      std::lock_guard lock(mu_);
      if (!outputs_closed_) {
        outputs_closed_ = true;
        cv_.notify_all();
      }
    }
  }

  input_.reset();
  finish(out_);
  finish(err_);
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void StreamPump::write_input() {
  const std::size_t rest = input_bytes_.size() - input_done_;
  // At most one chunk per pass, so output is drained in between: 150000 bytes take at least three
  // writes, of 65536, 65536 and 18928.
  ssize_t n = ::write(input_.get(), input_bytes_.data() + input_done_, rest < kChunk ? rest : kChunk);
  if (n >= 0) {
    input_done_ += static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EINTR) {
    return;
  } else {
    // EPIPE: the program stopped reading its input; what it did not take is dropped.
    if (errno != EPIPE) logger().debug("writing a program's input failed: {}", std::strerror(errno));
    input_done_ = input_bytes_.size();
  }
  if (input_done_ == input_bytes_.size()) {
    input_.reset();
    input_bytes_ = {};
  }
}

void StreamPump::finish(PumpStream& stream) {
  const bool was_open = stream.fd.valid();
  stream.fd.reset();
  if (!was_open || !stream.end) return;
  // Taken out before the call, so that a handler that throws is still not called again.
  auto end = std::exchange(stream.end, nullptr);
  try {
    end();
  } catch (const std::exception& e) {
    logger().warn("an output end handler threw: {}", e.what());
  } catch (...) {
    logger().warn("an output end handler threw");
  }
}

bool StreamPump::read_from(PumpStream& stream, std::string& buffer) {
  ssize_t n = ::read(stream.fd.get(), chunk_.data(), chunk_.size());
  // No data yet or an interrupted call keeps the stream open; any other error counts as its end.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  std::string_view data(chunk_.data(), static_cast<std::size_t>(n));
  if (stream.sink) {
    // The sink runs without `mu_` held, and its view is valid only during the call because the
    // next read reuses the chunk. An exception leaving this thread would end the process.
    try {
      stream.sink(data);
    } catch (const std::exception& e) {
      logger().warn("an output sink threw: {}", e.what());
    } catch (...) {
      logger().warn("an output sink threw");
    }
  } else {
    std::lock_guard lock(mu_);
    buffer.append(data);
  }
  return true;
}

}  // namespace pelko::process::detail
