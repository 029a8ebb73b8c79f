#pragma once
// Internal to the process module: owned file descriptors and pipes.

#include <string_view>
#include <utility>

#include "platform/base/result.hpp"

namespace pelko::process::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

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
