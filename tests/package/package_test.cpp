// The release package as a new user meets it: unpacked and installed into a
// throw-away home with its install.sh, the launcher, the desktop entry and
// the machine's FFmpeg that the installed copy saves recordings with.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/command.hpp"
#include "platform/process/run.hpp"
#include "support/invoke.hpp"
#include "support/release_package.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

process::Output run_checked(process::Command command) {
  command.stdin_null();
  auto ran = process::run(std::move(command), std::chrono::minutes(5));
  EXPECT_TRUE(ran) << ran.error().long_form();
  return ran ? *ran : process::Output{};
}

TEST(ReleasePackage, InstallsForOneUserWithALauncherAndADesktopEntryThatValidates) {
  UserProfile profile;
  auto copy = install_release_package(profile);
  ASSERT_TRUE(copy) << copy.error().long_form();
  EXPECT_TRUE(fs::exists(copy->folder / "pelko"));
  EXPECT_FALSE(fs::exists(copy->folder / "ffmpeg")) << "the package carries an FFmpeg of its own";

  // The entry names the launcher and the icon by absolute path, and has one
  // main category (desktop-file-validate warns of two).
  const std::string entry = read_file(copy->desktop_entry);
  EXPECT_NE(entry.find("Exec=" + copy->launcher.string() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Icon=" + (copy->folder / "icons/pelko.png").string() + "\n"), std::string::npos) << entry;
  const auto validated = run_checked(process::Command("desktop-file-validate").arg(copy->desktop_entry.string()));
  EXPECT_TRUE(validated.status.success()) << validated.stdout_data << validated.stderr_data;
  EXPECT_EQ(validated.stdout_data + validated.stderr_data, "") << "desktop-file-validate has remarks";
}

// A Linux program's information options answer and end: the installed
// launcher prints the version the package was named after, and neither option
// starts the application (no data folder, no window needed).
TEST(ReleasePackage, TheInstalledLauncherAnswersVersionAndHelpWithoutStarting) {
  UserProfile profile;
  auto copy = install_release_package(profile);
  ASSERT_TRUE(copy) << copy.error().long_form();
  const auto release = nlohmann::json::parse(read_file(copy->folder / "release.json"));

  const struct {
    const char* option;
    std::string prints;
  } cases[] = {
      {"--version", "Pelko " + release["version"].get<std::string>() + "\n"},
      {"-V", "Pelko " + release["version"].get<std::string>() + "\n"},
      {"--help", "Usage: pelko"},
      {"-h", "Usage: pelko"},
  };
  for (const auto& c : cases) {
    process::Command command("env");
    command.args({std::string("-u"), std::string("DISPLAY"), std::string("-u"), std::string("WAYLAND_DISPLAY"),
                  copy->launcher.string(), std::string(c.option)});
    profile.apply(command);
    const auto ran = run_checked(std::move(command));
    EXPECT_TRUE(ran.status.success()) << c.option << ": " << ran.status.to_string() << "\n" << ran.stderr_data;
    EXPECT_TRUE(ran.stdout_data.starts_with(c.prints)) << c.option << " printed:\n" << ran.stdout_data;
    EXPECT_FALSE(fs::exists(profile.app_data_dir())) << c.option << " started the application";
  }
}

// Runs the command after it in a private mount namespace (root's own, or a
// user namespace's) where each `from` is mounted over its `over`: a machine
// without /usr/bin/ffmpeg, or whose package database lacks a package.
std::vector<std::string> with_mounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
  std::string script;
  for (const auto& [from, over] : mounts) script += "mount --bind '" + from + "' '" + over + "' && ";
  script += "exec \"$0\" \"$@\"";
  if (::geteuid() == 0) return {"unshare", "--mount", "--propagation", "private", "sh", "-c", script};
  return {"unshare", "--map-root-user", "--mount", "sh", "-c", script};
}

// /usr/bin/ffmpeg hidden behind a file that cannot be run.
std::vector<std::string> without_system_ffmpeg() { return with_mounts({{"/dev/null", "/usr/bin/ffmpeg"}}); }

bool can_hide_system_ffmpeg() {
  auto args = without_system_ffmpeg();
  args.push_back("/bin/sh");
  args.push_back("-c");
  args.push_back("[ ! -x /usr/bin/ffmpeg ]");
  process::Command command(args.front());
  for (std::size_t i = 1; i < args.size(); ++i) command.arg(args[i]);
  command.stdin_null();
  auto ran = process::run(std::move(command), std::chrono::minutes(1));
  return ran && ran->status.success();
}

TEST(ReleasePackage, InstallStopsAndSaysHowToGetFfmpegWhenTheMachineHasNone) {
  if (!can_hide_system_ffmpeg()) GTEST_SKIP() << "no private mount namespace here to hide /usr/bin/ffmpeg in";
  UserProfile profile;
  auto ran = run_install_script(profile, without_system_ffmpeg());
  ASSERT_TRUE(ran) << ran.error().long_form();
  EXPECT_FALSE(ran->status.success()) << ran->stdout_data << ran->stderr_data;
  EXPECT_NE(ran->stderr_data.find("sudo apt install ffmpeg"), std::string::npos) << ran->stderr_data;
  EXPECT_FALSE(fs::exists(profile.home() / ".local/bin/pelko")) << "installed without an FFmpeg to save with";
  EXPECT_FALSE(fs::exists(profile.home() / ".local/opt/pelko"));

  // The same package installs once FFmpeg is there.
  auto installed = install_release_package(profile);
  EXPECT_TRUE(installed) << installed.error().long_form();
}

// A Debian 12 desktop has GTK and WebKitGTK but not every library Pelko uses
// (spdlog, say): install.sh names the packages missing and installs nothing.
TEST(ReleasePackage, InstallStopsAndNamesTheDebianPackagesTheComputerLacks) {
  if (!can_hide_system_ffmpeg()) GTEST_SKIP() << "no private mount namespace here";
  UserProfile profile;
  auto package = release_package();
  ASSERT_TRUE(package) << package.error().long_form();
  // The package database of this machine without the package of spdlog's library.
  std::ifstream in("/var/lib/dpkg/status");
  std::stringstream all;
  all << in.rdbuf();
  std::string kept, stanza;
  bool left_out = false;
  const std::string text = all.str();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find("\n\n", at), text.size());
    stanza = text.substr(at, end - at);
    if (stanza.starts_with("Package: libspdlog1.10\n")) {
      left_out = true;
    } else {
      kept += stanza + "\n\n";
    }
    at = end + 2;
  }
  ASSERT_TRUE(left_out) << "this machine has no libspdlog1.10 to leave out";
  const fs::path status = profile.root() / "dpkg-status";
  std::ofstream(status) << kept;

  auto ran = run_install_script(profile, with_mounts({{status.string(), "/var/lib/dpkg/status"}}));
  ASSERT_TRUE(ran) << ran.error().long_form();
  EXPECT_FALSE(ran->status.success()) << ran->stdout_data << ran->stderr_data;
  EXPECT_NE(ran->stderr_data.find("sudo apt install libspdlog1.10\""), std::string::npos) << ran->stderr_data;
  EXPECT_FALSE(fs::exists(profile.home() / ".local/bin/pelko")) << "installed without a library it needs";
}

}  // namespace
}  // namespace pelko::test
