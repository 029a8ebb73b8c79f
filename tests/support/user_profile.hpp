#pragma once
// A throw-away set of user folders for a program started by a test, the way a
// user's desktop would start it on a fresh account: HOME, XDG data, config,
// cache, state and runtime folders of its own, while DISPLAY and the D-Bus
// session (with its keyring) are shared. Its keys in that keyring are those
// of the test process's keyring profile. Removed with the object.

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

  // Points the command's HOME and XDG folders at this profile, gives it the
  // keyring profile of the test process and asks for info-level plain log
  // lines.
  void apply(process::Command& command) const;

 private:
  std::filesystem::path root_;
};

// Gives this test process a keyring profile of its own (PELKO_KEYRING_PROFILE,
// a name no other process of the run has), before any test runs: the keys the
// process and the programs it starts store in the shared test keyring are
// theirs alone, so tests that store or replace a database key run side by
// side. A test of the default profile removes the variable for the program it
// starts.
void use_keyring_profile_of_this_process();

// A program of the build tree: $PELKO_BUILD_DIR/src/<name>, else the build
// folder the tests were configured in.
std::filesystem::path built_program(const std::string& name);

}  // namespace pelko::test
