#pragma once
// Internal to the process module: owned file descriptors and pipes.

#include <string_view>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace pelko::process::detail {

using pelko::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends are numbered 3 or above, so that they never
// collide with the standard streams they are moved onto in a child.
Result<Pipe> make_pipe();

Status set_nonblocking(int fd);

// Writes all of `bytes`, blocking as needed. A closed reader gives EPIPE
// rather than killing us with SIGPIPE. Returns 0 or the errno.
int write_all_without_sigpipe(int fd, std::string_view bytes);

}  // namespace pelko::process::detail
