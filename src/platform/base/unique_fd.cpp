/*
 * Replaces and duplicates descriptors; a negative value is never passed to close or fcntl.
 */
#include "platform/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace pelko {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd UniqueFd::duplicate() const { return UniqueFd(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1); }

}  // namespace pelko
