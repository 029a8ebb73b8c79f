#include "platform/framework/plugins/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::framework::plugins::detail {
namespace {

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return failf(ErrorKind::InvalidData, "socket path {} is longer than {} bytes", text, sizeof(addr.sun_path) - 1);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

Error os_error(std::string_view what, int err, ErrorKind kind) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), kind);
}

Result<Connection> connect_local(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error("socket", errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  Connection c;
  if (rc == 0) {
    c.outcome = ConnectOutcome::Connected;
    c.fd = std::move(fd);
    return c;
  }
  if (errno == ENOENT) {
    c.outcome = ConnectOutcome::Absent;
    return c;
  }
  if (errno == ECONNREFUSED) {
    c.outcome = ConnectOutcome::Refused;
    return c;
  }
  return std::unexpected(os_error(fmt::format("connect {}", path.string()), errno));
}

std::expected<Fd, ListenError> listen_local(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(ListenError{addr.error()});
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ListenError{os_error("socket", errno)});
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    return std::unexpected(ListenError{os_error(fmt::format("bind {}", path.string()), err), err == EADDRINUSE});
  }
  if (::listen(fd.get(), 8) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(ListenError{os_error(fmt::format("listen {}", path.string()), err)});
  }
  return fd;
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("send", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_line(int fd, std::chrono::milliseconds timeout, std::size_t max_bytes) {
  std::string line;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no answer in time", ErrorKind::Timeout);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("poll", errno));
    }
    if (rc == 0) return fail("no answer in time", ErrorKind::Timeout);
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("recv", errno));
    }
    if (n == 0) return fail("the other side closed the connection", ErrorKind::Io);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      return line;
    }
    line.append(chunk);
    if (line.size() > max_bytes) return failf(ErrorKind::InvalidData, "message longer than {} bytes", max_bytes);
  }
}

Result<std::uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error("SO_PEERCRED", errno));
  return static_cast<std::uint32_t>(cred.uid);
}

}  // namespace pelko::framework::plugins::detail
