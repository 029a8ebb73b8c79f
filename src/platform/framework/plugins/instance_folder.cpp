/*
 * Picks or creates the directory that holds the single-instance socket, and returns its path only
 * once lstat has confirmed its type, owner and mode. instance_folder() works under the runtime
 * directory when the caller passes one, and otherwise under the given fallback root or
 * user_fallback_root(). No state is kept between calls. The two environment lookups signal
 * "nothing usable" with an empty value, and the other functions return errors.
 */
#include "platform/framework/plugins/instance_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/framework/plugins/local_socket.hpp"

namespace pelko::framework::plugins {

Status check_private_folder(const std::filesystem::path& folder, std::uint32_t uid) {
  struct stat st {};
  // lstat() describes a symbolic link itself, so a link fails the directory test below even when
  // its target would pass.
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(detail::os_error(fmt::format("socket folder {}", folder.string()), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return failf(ErrorKind::InvalidData, "socket folder {} is not a directory", folder.string());
  }
  if (st.st_uid != uid) {
    return failf(ErrorKind::InvalidData, "socket folder {} belongs to uid {}, not to uid {}", folder.string(),
                 static_cast<std::uint32_t>(st.st_uid), uid);
  }
  // 077 selects the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and
  // fails.
  if ((st.st_mode & 077) != 0) {
    return failf(ErrorKind::InvalidData, "socket folder {} has mode {:04o}; it must not be open to group or others",
                 folder.string(), static_cast<unsigned>(st.st_mode & 07777));
  }
  return {};
}

Result<std::filesystem::path> instance_folder(const std::string& identifier,
                                              const std::optional<std::filesystem::path>& runtime_dir,
                                              std::uint32_t uid,
                                              const std::optional<std::filesystem::path>& fallback_root) {
  // The identifier must stay a single path component: a leading slash would make operator/ discard
  // the runtime directory, and ".." would climb out of it.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..") {
    return failf(ErrorKind::InvalidData, "application identifier '{}' cannot name a folder", identifier);
  }
  std::filesystem::path folder;
  if (runtime_dir) {
    folder = *runtime_dir / identifier;
  } else {
    const std::filesystem::path root = fallback_root ? *fallback_root : user_fallback_root();
    // An empty path from user_fallback_root() is not absolute, so it ends here instead of creating
    // folders relative to the working directory.
    if (!root.is_absolute()) return fail("no home folder to keep the single-instance socket in", ErrorKind::NotFound);
    folder = root / identifier / "instance";
    std::error_code ec;
    // Missing parents are created private too (the umask is 077 by now).
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return failf(ErrorKind::Io, "create socket folder {}: {}", folder.parent_path().string(), ec.message());
  }
  // EEXIST is expected from the second launch on; whatever already has the name is judged by the
  // check that follows.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(detail::os_error(fmt::format("create socket folder {}", folder.string()), errno));
  }
  if (auto ok = check_private_folder(folder, uid); !ok) return std::unexpected(ok.error());
  return folder;
}

std::filesystem::path user_fallback_root() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".cache";
  }
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                     entry->pw_dir[0] == '/') {
    return std::filesystem::path(entry->pw_dir) / ".cache";
  }
  return {};
}

std::optional<std::filesystem::path> runtime_dir_from_env() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || *v != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace pelko::framework::plugins
