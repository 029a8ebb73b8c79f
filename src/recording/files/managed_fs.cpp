/*
 * Lets callers tell a missing path (ENOENT) from other system-call failures by the Error's kind.
 */
#include "recording/files/managed_fs.hpp"

#include <cerrno>

namespace pelko::recording {

Error os_error(int err, std::string context) {
  const ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io;
  return Error::wrap(Error::from_errno(err, kind), std::move(context));
}

}  // namespace pelko::recording
