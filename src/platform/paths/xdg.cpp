/*
 * Finds the per-user base folders: an environment variable wins when it holds an absolute path,
 * otherwise a fixed path below the home folder is used. The data and config lookups share one
 * helper, and the application folders append their own parts to its result, passing an error on
 * unchanged. Environment and account lookups go through the Sources argument, so a caller can
 * replace both. No folder is created here or checked for existence.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/paths/paths.hpp"

namespace pelko::paths {

namespace fs = std::filesystem;

namespace {

// Asks the user database for the home of the real user id, retrying with a larger buffer for as
// long as the entry does not fit.
std::optional<std::string> account_home_from_database() {
  // sysconf() gives -1 when the system names no limit, hence the fixed starting size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    // From 16384 bytes the buffer doubles up to 2 MiB; if that is still too small, the lookup
    // gives up.
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the text must be copied before returning.
  return std::string(found->pw_dir);
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_env(const Sources& sources, const std::string& name) {
  std::optional<std::string> value = sources.env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

// With XDG_DATA_HOME set to "data" the value is relative and ignored, so a home of /home/u gives
// /home/u/.local/share.
Result<fs::path> xdg_dir(const Sources& sources, const std::string& variable, const char* fallback) {
  if (auto dir = absolute_env(sources, variable)) return *dir;
  auto home = home_dir(sources);
  if (!home) return std::unexpected(Error::wrap(home.error(), "cannot locate " + variable));
  return *home / fallback;
}

}  // namespace

Sources Sources::process() {
  return Sources{
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      },
      account_home_from_database,
  };
}

Result<fs::path> home_dir(const Sources& sources) {
  if (auto home = absolute_env(sources, "HOME")) return *home;
  // Reached when HOME is unset, empty or relative; the account entry must be absolute as well.
  if (auto home = sources.account_home(); home && !home->empty() && home->front() == '/') return fs::path(*home);
  return fail("the home folder is unknown: HOME is not set and the user database has none", ErrorKind::NotFound);
}

Result<fs::path> data_dir(const Sources& sources) { return xdg_dir(sources, "XDG_DATA_HOME", ".local/share"); }

Result<fs::path> config_dir(const Sources& sources) { return xdg_dir(sources, "XDG_CONFIG_HOME", ".config"); }

Result<fs::path> app_data_dir(const Sources& sources) {
  auto dir = data_dir(sources);
  if (!dir) return dir;
  return *dir / kAppId;
}

Result<fs::path> app_config_dir(const Sources& sources) {
  auto dir = config_dir(sources);
  if (!dir) return dir;
  return *dir / kAppId;
}

Result<fs::path> notification_config_dir(const Sources& sources) {
  auto dir = config_dir(sources);
  if (!dir) return dir;
  return *dir / "pelko";
}

Result<fs::path> user_templates_dir(const Sources& sources) {
  auto dir = data_dir(sources);
  if (!dir) return dir;
  return *dir / "Pelko" / "templates";
}

Result<fs::path> runtime_dir(const Sources& sources) {
  // Unlike the data and config folders, this one has no fallback below the home folder.
  if (auto dir = absolute_env(sources, "XDG_RUNTIME_DIR")) return *dir;
  return fail("XDG_RUNTIME_DIR is not set to an absolute path", ErrorKind::NotFound);
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf(ErrorKind::Io, "cannot locate the running executable: {}", ec.message());
  return exe;
}

Result<fs::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->parent_path();
}

}  // namespace pelko::paths
