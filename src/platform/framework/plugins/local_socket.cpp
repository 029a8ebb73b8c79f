/*
 * Wraps the Unix stream socket calls so that callers get owned descriptors and sorted outcomes
 * instead of raw errno values. connect_local() and listen_local() both build their address through
 * address_of(), and peer_uid() asks the kernel who is at the other end of a connection.
 */
#include "platform/framework/plugins/local_socket.hpp"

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
  // The terminating zero needs a byte too: with Linux's 108-byte sun_path, a path of 107 bytes
  // fits and one of 108 is refused.
  if (text.size() >= sizeof(addr.sun_path)) {
    return failf(ErrorKind::InvalidData, "socket path {} is longer than {} bytes", text, sizeof(addr.sun_path) - 1);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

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
  // A missing file and a dead socket are ordinary results, returned without a descriptor, so a
  // caller can go on to listen.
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
    // Saved first because the same value feeds both the message and the in_use flag, and
    // formatting may change errno.
    int err = errno;
    return std::unexpected(ListenError{os_error(fmt::format("bind {}", path.string()), err), err == EADDRINUSE});
  }
  if (::listen(fd.get(), 8) != 0) {
    // bind() has already created the socket file; unless it is removed, the next bind to this path
    // would report EADDRINUSE. unlink() may overwrite errno, hence the copy.
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(ListenError{os_error(fmt::format("listen {}", path.string()), err)});
  }
  return fd;
}

Result<std::uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error("SO_PEERCRED", errno));
  return static_cast<std::uint32_t>(cred.uid);
}

}  // namespace pelko::framework::plugins::detail
