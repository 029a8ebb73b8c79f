/*
 * Reads what the kernel tells of a file-system object and of an open folder. The three stat calls
 * pass their own directory, name and flags to one statx helper, which fills a FileInfo; the type
 * tests and the mount and object comparisons then work on that copy without asking the kernel
 * again. The size query stands apart: it uses plain stat and follows links. Listing and path
 * lookup start from an open descriptor.
 */
#include "platform/files/file_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/base/unique_fd.hpp"

namespace pelko::files {

namespace {

// Fills `out` after statx has succeeded, so on an error the caller's value stays as it was.
// AT_NO_AUTOMOUNT keeps a mere look at an automount point from mounting it.
int statx_into(int dir, const char* name, int flags, FileInfo& out) {
  struct statx stx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MNT_ID, &stx) != 0) {
    return errno;
  }
  out.mode = stx.stx_mode;
  out.links = stx.stx_nlink;
  out.size = stx.stx_size;
  out.inode = stx.stx_ino;
  out.dev_major = stx.stx_dev_major;
  out.dev_minor = stx.stx_dev_minor;
  // The kernel marks in stx_mask what it really filled in. Without that bit the id is stored as 0,
  // and has_mount_id tells that this 0 is no id.
  out.has_mount_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mount_id = out.has_mount_id ? stx.stx_mnt_id : 0;
  // The attribute bit means something only when the mask says the file system or kernel reports
  // it, so false also covers "not known".
  out.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                   (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

}  // namespace

bool is_dir(const FileInfo& info) { return S_ISDIR(info.mode); }
bool is_regular(const FileInfo& info) { return S_ISREG(info.mode); }
bool is_symlink(const FileInfo& info) { return S_ISLNK(info.mode); }

bool same_mount(const FileInfo& a, const FileInfo& b) {
  if (a.dev_major != b.dev_major || a.dev_minor != b.dev_minor) return false;
  // Ids count when both sides have one: on one device, mounts 30 and 41 differ, but 30 against an
  // unknown id passes on the device alone.
  return !(a.has_mount_id && b.has_mount_id) || a.mount_id == b.mount_id;
}

bool same_object(const FileInfo& a, const FileInfo& b) { return same_mount(a, b) && a.inode == b.inode; }

int stat_path(const std::filesystem::path& path, FileInfo& out) { return statx_into(AT_FDCWD, path.c_str(), 0, out); }
int stat_at(int dir, const char* name, FileInfo& out) { return statx_into(dir, name, 0, out); }
int stat_fd(int fd, FileInfo& out) { return statx_into(fd, "", AT_EMPTY_PATH, out); }

std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::string>, int> list_names(int dir) {
  // Opening "." again gives the listing its own offset, so the caller's descriptor keeps its
  // position and stays open when the stream is closed.
  UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return std::unexpected(errno);
  DIR* stream = ::fdopendir(own.get());
  if (stream == nullptr) return std::unexpected(errno);
  own.release();  // the stream closes it
  std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; a cleared errno is what tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::filesystem::path, int> fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long path silently, so a full buffer may hold a cut one and is doubled: a
    // 300-byte path fills 256, then fits in 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // An object that is not reachable by a path reads as "anon_inode:..." or
  // "/x (deleted)"; neither names a folder one can trust.
  if (buffer.empty() || buffer.front() != '/' || buffer.ends_with(" (deleted)")) return std::unexpected(ENOENT);
  return std::filesystem::path(buffer);
}

}  // namespace pelko::files
