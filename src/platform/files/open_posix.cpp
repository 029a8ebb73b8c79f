/*
 * Translates OpenFlags into kernel flags and wraps calls on descriptors so that a failure comes
 * back as the errno value. The three opens share the flag translation and a loop that retries
 * after a signal; they differ in the system call and in how the name is resolved. The read and
 * write helpers also resume after a signal, and all but read_some go on after a partial transfer.
 * Calls made in one step, such as sync or unlink_at, report their first result.
 */
#include "platform/files/open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pelko::files {

namespace fs = std::filesystem;

namespace {

int open_flags(const OpenFlags& f) {
  int flags = O_CLOEXEC;
  if (f.folder) flags |= O_DIRECTORY;
  if (!f.follow_link) flags |= O_NOFOLLOW;
  // A descriptor that only locates takes no other flag (openat2 refuses one).
  if (f.access == Access::Locate) return flags | O_PATH;
  switch (f.access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Write: flags |= O_WRONLY; break;
    // This is ReadWrite, as Locate has already returned above.
    default: flags |= O_RDWR; break;
  }
  flags |= O_NOCTTY;
  if (f.non_blocking) flags |= O_NONBLOCK;
  // O_EXCL makes the check for an existing name and the creation one atomic step.
  if (f.create_new) flags |= O_CREAT | O_EXCL;
  return flags;
}

// Reads errno, so nothing that could change it may run between the open and this call.
SysResult<UniqueFd> opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// Retries an open a signal interrupted (one of a FIFO, say).
template <class Open>
SysResult<UniqueFd> retried(Open open) {
  for (;;) {
    const int fd = open();
    if (fd >= 0 || errno != EINTR) return opened(fd);
  }
}

}  // namespace

SysResult<UniqueFd> open(const fs::path& path, OpenFlags flags) {
  // The mode counts when the flags create a file and is ignored otherwise.
  return retried([&] { return ::open(path.c_str(), open_flags(flags), 0600); });
}

SysResult<UniqueFd> open_at(int dir, const fs::path& name, OpenFlags flags) {
  return retried([&] { return ::openat(dir, name.c_str(), open_flags(flags), 0600); });
}

SysResult<UniqueFd> open_beneath(int dir, const fs::path& relative, OpenFlags flags) {
  // Changes the local copy of the flags. With O_PATH and O_NOFOLLOW together the kernel would hand
  // out a descriptor for a final link itself; without O_NOFOLLOW, a Locate open is refused there
  // like the others.
  flags.follow_link = true;  // the resolve flags refuse every link, the last name's too
  open_how how{};
  how.flags = static_cast<std::uint64_t>(open_flags(flags));
  // openat2 rejects a mode given without O_CREAT, where open would ignore it.
  how.mode = flags.create_new ? 0600 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  // The size passed along tells the kernel which version of the structure it gets. Like open,
  // syscall returns -1 and sets errno, so the shared retry works here too.
  return retried([&] { return static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how)); });
}

SysResult<std::string> read_all(int fd) {
  std::string out;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Zero bytes mark the end of the file. An error before that discards what was collected.
    if (n == 0) return out;
    out.append(block, static_cast<std::size_t>(n));
  }
}

SysResult<std::size_t> read_some(int fd, char* into, std::size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, into, length);
    // A short count is passed on as it is; just an interrupted read is repeated.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> read_at(int fd, char* into, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  // A short read is continued until `length` is reached or the file ends: 20 bytes asked at offset
  // 90 of a 100-byte file give 10, then 0, so the result is 10. The descriptor's own offset does
  // not move.
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Drops what was taken, so the next write starts at the first unsent byte. Empty input
    // succeeds without a call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SysResult<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // The offset advances in step with the view, or the rest would land on top of the bytes just
    // written.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

SysResult<void> sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> truncate(int fd, std::uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> close(UniqueFd fd) {
  // The descriptor is released first so that `fd` does not close the number again, by then perhaps
  // reused. For the same reason an interrupted close is not retried: Linux has already freed the
  // number.
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> unlink_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> remove_folder_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno);
  return {};
}

SysResult<fs::path> create_unique_file(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).native();
  // mkostemps writes the chosen letters into the buffer and needs the suffix length to find the
  // X's: prefix "rec-" and suffix ".wav" give 4 and a name like "rec-a1B2c3.wav".
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::close(fd);
  // The pattern now holds the real name. The empty file stays behind to keep that name taken, and
  // the caller has to remove it.
  return fs::path(pattern);
}

// access checks with the real ids, unlike may_write, which asks for the effective ones.
bool may_execute(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

SysResult<void> may_write(const fs::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace pelko::files
