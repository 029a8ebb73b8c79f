#pragma once
// Internal to the plugins: owned descriptors and the few Unix-socket steps the
// single-instance plugin takes (connect, listen, read one line, peer uid).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/net/stream_socket.hpp"

namespace pelko::framework::plugins::detail {

using Fd = pelko::UniqueFd;

// The outcome of connecting to a socket path.
enum class ConnectOutcome {
  Connected,
  Absent,   // no socket file
  Refused,  // a socket file nobody listens on (left by a process that died)
};

struct Connection {
  ConnectOutcome outcome = ConnectOutcome::Absent;
  Fd fd;  // set when connected
};

// Fails for errors other than "absent" and "refused" (permission, path too long).
Result<Connection> connect_local(const std::filesystem::path& path);

// Binds and listens; the error carries EADDRINUSE as ErrorKind::Other with
// `in_use` set when another socket holds the path.
struct ListenError {
  Error error;
  bool in_use = false;
};
std::expected<Fd, ListenError> listen_local(const std::filesystem::path& path);

// Sends all of `bytes` without raising SIGPIPE.
using net::send_all;

// Reads up to the first '\n' (not included). Fails when the whole line has not
// arrived within `timeout` (one deadline for the line, however the peer spaces
// its bytes), when the peer closes first, or past `max_bytes`.
inline Result<std::string> read_line(int fd, std::chrono::milliseconds timeout, std::size_t max_bytes) {
  return net::read_until(fd, "\n", timeout, max_bytes);
}

// The user id of the process at the other end of a connected socket.
Result<std::uint32_t> peer_uid(int fd);

// errno as text with a context: "connect /path: Permission denied".
using net::os_error;

}  // namespace pelko::framework::plugins::detail
