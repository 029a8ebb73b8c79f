#pragma once
// Blocking reads and writes on a connected stream socket (Unix or TCP), with
// one overall deadline for a read however the peer spaces its bytes.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::net {

// Sends all of `bytes` without raising SIGPIPE.
Status send_all(int fd, std::string_view bytes);

// Reads up to the first `terminator` (not included; bytes after it are
// dropped), counting `received` (bytes already read from `fd`) as the start.
// Fails when it has not arrived within `timeout`, when the peer closes first,
// or past `max_bytes`.
Result<std::string> read_until(int fd, std::string_view terminator, std::chrono::milliseconds timeout,
                               std::size_t max_bytes, std::string received = {});

// errno as text with a context: "connect /path: Permission denied".
Error os_error(std::string_view what, int err, ErrorKind kind = ErrorKind::Io);

}  // namespace pelko::net
