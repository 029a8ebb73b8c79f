/*
 * Finds or builds the release archive, unpacks it under a profile's home and runs its installer
 * there. Each step calls the one before it, so asking for an installed copy is enough to get the
 * package made. The archive is shared by all test processes of a build and guarded by a lock file,
 * while unpacking and installing touch only the given profile. Failures come back as errors that
 * carry the program's output.
 */
#include "support/release_package.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/process/command.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

namespace {

// Packing strips every program: minutes on a busy machine, never an hour.
constexpr auto kPackageLimit = std::chrono::minutes(20);
constexpr auto kInstallLimit = std::chrono::minutes(5);

std::string output_of(const process::Output& out) { return out.stdout_data + out.stderr_data; }

// Only a failed start or a timeout becomes an error here. A non-zero exit status is passed on, and
// the caller decides what it means.
Result<process::Output> run_checked(process::Command command, std::chrono::milliseconds limit, const std::string& what) {
  auto ran = process::run(std::move(command), limit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->timed_out) return fail(what + " did not finish:\n" + output_of(*ran));
  return ran;
}

}  // namespace

Result<fs::path> release_package() {
  // One package for every test process of this build, made again only when
  // a program or the script is newer: each is a hundred megabytes.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const fs::path build = built_program("pelko").parent_path().parent_path();
  const fs::path folder = build / "test-release-package";
  fs::create_directories(folder);
  // Test processes wait for each other on this file. Close-on-exec matters because the lock lasts
  // until the last copy of the descriptor is closed, so a child that inherited it could keep the
  // lock.
  const int lock_fd = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail("cannot open the package folder's lock");
  ::flock(lock_fd, LOCK_EX);
  // Closing the descriptor frees the lock on every way out, errors included.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  std::optional<fs::path> made;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().string().ends_with("-linux-x86_64.tar.gz")) made = entry.path();
  }
  if (made) {
    const auto packed = fs::last_write_time(*made, ec);
    for (const fs::path& input : {build / "src" / "pelko", build / "src" / "diarize-helper", build / "src" / "llama-helper",
                                 fs::path(PELKO_SOURCE_DIR) / "scripts" / "package"}) {
      // A package stamped 12:00 is kept beside a program of 11:50 and dropped for one of 12:01;
      // equal times count as fresh.
      if (ec || fs::last_write_time(input, ec) > packed) made.reset();
    }
    if (made) return *made;
  }
  process::Command command(fs::path(PELKO_SOURCE_DIR) / "scripts" / "package");
  command.args({std::string("--no-build"), folder.string()}).env("PELKO_BUILD_DIR", build.string()).stdin_null();
  auto ran = run_checked(std::move(command), kPackageLimit, "scripts/package");
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) return fail("scripts/package failed:\n" + output_of(*ran));
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().string().ends_with("-linux-x86_64.tar.gz")) made = entry.path();
  }
  if (!made) return fail("scripts/package made no package:\n" + output_of(*ran));
  return *made;
}

Result<process::Output> run_install_script(const UserProfile& profile, const std::vector<std::string>& prefix) {
  auto package = release_package();
  if (!package) return std::unexpected(package.error());
  // A fresh folder a user would unpack into (their Downloads, say).
  static std::atomic<int> unpacks{0};
  // The counter gives each run its own folder, package-1 and then package-2, so no run unpacks
  // over an earlier one.
  const fs::path unpacked = profile.home() / "Downloads" / ("package-" + std::to_string(++unpacks));
  fs::create_directories(unpacked);
  auto untar = run_checked(process::Command("tar").args({std::string("-xzf"), package->string(), std::string("-C"),
                                                         unpacked.string()}),
                           kInstallLimit, "tar");
  if (!untar) return std::unexpected(untar.error());
  if (!untar->status.success()) return fail("the package could not be unpacked:\n" + output_of(*untar));

  const std::string script = (unpacked / "pelko" / "install.sh").string();
  // The prefix {"unshare", "--mount"} gives "unshare --mount <script>"; an empty one runs the
  // script directly.
  process::Command command(prefix.empty() ? script : prefix.front());
  for (std::size_t i = 1; i < prefix.size(); ++i) command.arg(prefix[i]);
  if (!prefix.empty()) command.arg(script);
  profile.apply(command);
  command.stdin_null();
  return run_checked(std::move(command), kInstallLimit, "install.sh");
}

Result<InstalledCopy> install_release_package(const UserProfile& profile) {
  auto ran = run_install_script(profile);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) return fail("install.sh failed:\n" + output_of(*ran));
  // These paths are worked out from the profile and not looked up on disk.
  return InstalledCopy{.launcher = profile.home() / ".local/bin/pelko",
                       .folder = profile.home() / ".local/opt/pelko",
                       .desktop_entry = profile.data_home() / "applications/pelko.desktop"};
}

}  // namespace pelko::test
