#pragma once
// A throw-away set of user folders for a program started by a test, the way a
// user's desktop would start it on a fresh account: HOME, XDG data, config,
// cache, state and runtime folders of its own, while DISPLAY and the D-Bus
// session (with its keyring) are shared. Removed with the object.

#include <filesystem>

#include "platform/process/command.hpp"

namespace pelko::test {

class UserProfile {
 public:
  UserProfile();
  ~UserProfile();
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "home/.local/share"; }
  std::filesystem::path config_home() const { return root_ / "home/.config"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  // The application's data folder, where pelko.sqlite lives.
  std::filesystem::path app_data_dir() const { return data_home() / "com.dovrane.pelko"; }

  // Points the command's HOME and XDG folders at this profile and asks for
  // info-level plain log lines.
  void apply(process::Command& command) const;

 private:
  std::filesystem::path root_;
};

// A program of the build tree: $PELKO_BUILD_DIR/src/<name>, else the build
// folder the tests were configured in.
std::filesystem::path built_program(const std::string& name);

}  // namespace pelko::test
