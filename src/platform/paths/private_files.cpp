/*
 * Keeps the application's folders closed to other users, by a creation mask for new files and a
 * recursive walk that tightens existing ones. Each tree is opened as a descriptor, and the walk
 * checks, changes and lists objects through descriptors instead of looking full paths up again.
 * Paths are carried along only for error messages. The list of trees leaves out those whose
 * location is unknown.
 */
#include "platform/paths/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/base/unique_fd.hpp"
#include "platform/paths/paths.hpp"

namespace pelko::paths {
namespace {

namespace fs = std::filesystem;

// Deeper than anything the application makes; a deeper tree is not ours.
constexpr int kMaxDepth = 32;

Error os_error(const std::string& what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

// Changes the mode of the object behind an O_PATH descriptor (fchmod refuses
// those): through its /proc entry, which names exactly the object opened.
int chmod_fd(int fd, mode_t mode) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(proc.c_str(), mode) == 0 ? 0 : errno;
}

// The state of one tree's walk. The caller sets `dev` from the tree's root before the first visit;
// `done` adds up over the whole recursion.
struct Walk {
  uid_t uid = ::geteuid();
  dev_t dev = 0;
  ModeRepair done;

  // `fd` is an O_PATH descriptor of `path`, opened without following links.
  Status visit(int fd, const fs::path& path, int depth) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error("read the mode of", path, errno));
    if (st.st_uid != uid || st.st_dev != dev) return {};
    const bool folder = S_ISDIR(st.st_mode);
    // A link opened with O_PATH and O_NOFOLLOW is the link itself, so it ends here, as do sockets,
    // pipes and devices.
    if (!folder && !S_ISREG(st.st_mode)) return {};
    const mode_t current = st.st_mode & 07777;
    // A file keeps its owner and special bits (0755 becomes 0700, 04755 becomes 04700); a folder
    // gets exactly 0700, so 0500 gains owner write.
    const mode_t wanted = folder ? 0700 : (current & 07700);
    if (current != wanted) {
      if (const int err = chmod_fd(fd, wanted); err != 0) return fail(os_error("change the mode of", path, err));
      ++(folder ? done.folders : done.files);
    }
    // A folder at depth 32 still has its own mode corrected, but its entries are not visited.
    if (!folder || depth >= kMaxDepth) return {};

    // An O_PATH descriptor cannot be listed, so the same folder is reopened for reading. This
    // comes after the mode change, which gives the owner read access if it was lacking.
    UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return fail(os_error("read the folder", path, errno));
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return fail(os_error("read the folder", path, errno));
    // The stream owns the descriptor from here and closedir closes it; keeping it in `listing` too
    // would close it twice.
    listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return fail(os_error("read the folder", path, errno));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      UniqueFd child(::openat(fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return fail(os_error("open", path / name, errno));
      }
      if (auto s = visit(child.get(), path / name, depth + 1); !s) return s;
    }
    return {};
  }
};

}  // namespace

void restrict_new_files() { ::umask(077); }

Result<ModeRepair> repair_private_modes(const std::vector<fs::path>& trees) {
  ModeRepair total;
  for (const auto& tree : trees) {
    UniqueFd root(::open(tree.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
      if (errno == ENOENT) continue;
      return fail(os_error("open", tree, errno));
    }
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return fail(os_error("read the mode of", tree, errno));
    if (!S_ISDIR(st.st_mode)) continue;  // a link or a file where our folder should be: not ours to touch
    Walk walk;
    // Taken per tree, so trees may lie on different file systems while mounts inside one are
    // skipped.
    walk.dev = st.st_dev;
    if (auto s = walk.visit(root.get(), tree, 0); !s) return std::unexpected(s.error());
    total.folders += walk.done.folders;
    total.files += walk.done.files;
  }
  return total;
}

Result<fs::path> app_cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    return fs::path(cache) / kAppId;
  }
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".cache" / kAppId;
}

std::vector<fs::path> private_trees() {
  std::vector<fs::path> trees;
  for (auto dir : {app_data_dir(), app_config_dir(), app_cache_dir(), notification_config_dir(), user_templates_dir()}) {
    if (dir) trees.push_back(*dir);
  }
  return trees;
}

}  // namespace pelko::paths
