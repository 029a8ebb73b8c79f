#pragma once
// The file-system calls through which the storage code moves, copies, syncs
// and removes whole files. Code that must survive a failure at any of them
// takes a FileOperations and tests hand it one that fails at a chosen call;
// everything else uses posix_file_operations().

#include <cstdint>
#include <filesystem>

#include "platform/base/result.hpp"

namespace pelko::files {

class FileOperations {
 public:
  virtual ~FileOperations() = default;

  // Renames within one file system, replacing a file at `to`.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file, a link (never what it points to) or an empty folder; a
  // name that is not there is not an error.
  virtual Status remove(const std::filesystem::path& path) = 0;
  // Flushes a file's bytes, or a folder's entries, to the disk.
  virtual Status sync(const std::filesystem::path& path) = 0;
  // Copies the bytes of `from` to a new file `to`, replacing a file there, and
  // flushes the copy.
  virtual Status copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Overwrites the bytes of a regular file with zeros and flushes them; a
  // link is refused rather than written through.
  virtual Status zero(const std::filesystem::path& path) = 0;
};

// The real calls (POSIX). Errors carry the errno.
FileOperations& posix_file_operations();

// Overwrites the first `length` bytes of the open file with zeros in 64 KiB
// writes. 0 on success, else the errno of the write that failed.
int write_zeros(int fd, std::uint64_t length);

}  // namespace pelko::files
