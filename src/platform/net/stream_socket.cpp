/*
 * Moves bytes over a connected socket descriptor that the caller owns; nothing here closes it.
 * Sending loops until the kernel has taken everything, while reading alternates a timed poll with
 * a receive and gathers bytes until the terminator shows up. System call failures become errors
 * carrying errno through one shared helper.
 */
#include "platform/net/stream_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pelko::net {

Error os_error(std::string_view what, int err, ErrorKind kind) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), kind).with_os_error(err);
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("send", errno));
    }
    // The kernel may take only part of the bytes, so the next round sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_until(int fd, std::string_view terminator, std::chrono::milliseconds timeout,
                               std::size_t max_bytes, std::string received) {
  std::string data = std::move(received);
  if (const auto at = data.find(terminator); at != std::string::npos && at <= max_bytes) {
    data.resize(at);
    return data;
  }
  if (data.size() > max_bytes) return failf(ErrorKind::InvalidData, "message longer than {} bytes", max_bytes);
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of giving up early. Recomputed each round, so
    // interruptions and trickling bytes do not extend the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no answer in time", ErrorKind::Timeout);
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("poll", errno));
    }
    if (rc == 0) return fail("no answer in time", ErrorKind::Timeout);
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("recv", errno));
    }
    if (n == 0) return fail("the other side closed the connection", ErrorKind::Io);
    // The terminator may straddle two reads: search from just before the new bytes.
    const std::size_t from = data.size() >= terminator.size() ? data.size() - terminator.size() + 1 : 0;
    data.append(buf, static_cast<std::size_t>(n));
    // With 10 bytes held and a 4-byte terminator the search starts at offset 7.
    if (const auto at = data.find(terminator, from); at != std::string::npos && at <= max_bytes) {
      data.resize(at);
      return data;
    }
    if (data.size() > max_bytes) return failf(ErrorKind::InvalidData, "message longer than {} bytes", max_bytes);
  }
}

}  // namespace pelko::net
