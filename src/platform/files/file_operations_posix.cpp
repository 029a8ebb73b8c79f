/*
 * Carries out whole-file operations with direct POSIX calls and turns a failure into an Error that
 * wraps the errno with the action and the path. Copying and zeroing finish in the same fsync
 * helper as a plain sync, so their success means the bytes were flushed too. The implementing
 * class holds no state, which lets one shared instance serve all callers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/base/unique_fd.hpp"
#include "platform/files/file_operations.hpp"

namespace pelko::files {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 65'536;

// Takes the errno by value, so that building the message cannot change the code that is reported.
Error failure(int errno_value, std::string_view what, const fs::path& path) {
  return Error::wrap(Error::from_errno(errno_value), fmt::format("{} {}", what, path.native()));
}

Status sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return std::unexpected(failure(errno, "failed to sync", path));
  return {};
}

class PosixFileOperations final : public FileOperations {
 public:
  Status rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(Error::wrap(Error::from_errno(errno),
                                         fmt::format("failed to rename {} to {}", from.native(), to.native())));
    }
    return {};
  }

  Status remove(const fs::path& path) override {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    // unlink refuses a folder with EISDIR on Linux and EPERM by POSIX, so both lead to rmdir,
    // which in turn refuses a folder that still has entries.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    }
    return std::unexpected(failure(errno, "failed to remove", path));
  }

  Status sync(const fs::path& path) override {
    // Reading access is enough for fsync, and a folder cannot be opened for writing at all.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(failure(errno, "failed to open for syncing", path));
    return sync_fd(fd.get(), path);
  }

  Status copy(const fs::path& from, const fs::path& to) override {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(failure(errno, "failed to open", from));
    // A link at `to` is refused, while one at `from` is followed. The mode applies to a newly
    // created file; an existing one is emptied and keeps its own. After a later failure `to` holds
    // what was written until then.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return std::unexpected(failure(errno, "failed to create", to));
    std::array<char, kChunk> buffer{};
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failure(errno, "failed to read", from));
      }
      if (n == 0) break;
      // write may take less than it is given: if 40000 of 65536 bytes go out, the next turn sends
      // the remaining 25536 from there.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(failure(errno, "failed to write", to));
        }
        done += w;
      }
    }
    return sync_fd(out.get(), to);
  }

  Status zero(const fs::path& path) override {
    // Opened without O_TRUNC, since the size read below decides how many bytes are overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(failure(errno, "failed to open for overwriting", path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(errno, "failed to inspect", path));
    // The type is checked on the open descriptor, so the object inspected is the one written to,
    // even if the name changes meanwhile.
    if (!S_ISREG(st.st_mode)) return std::unexpected(failure(EINVAL, "refusing to overwrite what is not a file:", path));
    if (int err = write_zeros(fd.get(), static_cast<std::uint64_t>(st.st_size)); err != 0) {
      return std::unexpected(failure(err, "failed to overwrite", path));
    }
    return sync_fd(fd.get(), path);
  }
};

}  // namespace

FileOperations& posix_file_operations() {
  static PosixFileOperations operations;
  return operations;
}

int write_zeros(int fd, std::uint64_t length) {
  static const std::array<char, kChunk> zeros{};
  std::uint64_t written = 0;
  while (written < length) {
    // The last write is cut to what remains: a length of 150000 goes out as 65536, 65536 and 18928
    // bytes.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - written));
    // Positioned writes start at byte 0 wherever the descriptor's offset stands, and leave that
    // offset alone.
    const ssize_t n = ::pwrite(fd, zeros.data(), want, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress ends with an error; otherwise the loop could spin forever.
    if (n == 0) return EIO;
    written += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace pelko::files
