/*
 * Builds a throw-away account on disk and points child programs at it. The constructor makes a
 * unique root with its folders, apply() writes their paths into a command's environment, and the
 * destructor deletes the tree. The keyring profile travels through this process's own environment,
 * so use_keyring_profile_of_this_process() has to run before apply() for a child to receive the
 * new name.
 */
#include "support/user_profile.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "secrets/secrets.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

UserProfile::UserProfile() {
  std::string pattern = (fs::temp_directory_path() / "pelko-profile-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so afterwards pattern holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  for (const auto& dir : {data_home(), config_home(), home() / ".cache", home() / ".local/state", runtime_dir()}) {
    fs::create_directories(dir);
  }
  ::chmod(runtime_dir().c_str(), 0700);
}

UserProfile::~UserProfile() {
  // With an error_code a failed removal is ignored instead of thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void UserProfile::apply(process::Command& command) const {
  command.env("HOME", home().string())
      .env("XDG_DATA_HOME", data_home().string())
      .env("XDG_CONFIG_HOME", config_home().string())
      .env("XDG_CACHE_HOME", (home() / ".cache").string())
      .env("XDG_STATE_HOME", (home() / ".local/state").string())
      .env("XDG_RUNTIME_DIR", runtime_dir().string())
      .env("PELKO_LOG", "info")
      .env("PELKO_LOG_STYLE", "never")
      // The accessibility bridge is of no use to a test and slows start-up.
      .env("NO_AT_BRIDGE", "1");
  if (const char* keyring_profile = std::getenv(secrets::KEYRING_PROFILE_VARIABLE)) {
    command.env(secrets::KEYRING_PROFILE_VARIABLE, keyring_profile);
  }
}

void use_keyring_profile_of_this_process() {
  // The process id alone could come back later in the run, with the entries an
  // earlier test left.
  std::random_device random;
  // Process 4321 with the random number 0xbeef gives "test-4321-0000beef".
  const std::string name = fmt::format("test-{}-{:08x}", ::getpid(), random());
  ::setenv(secrets::KEYRING_PROFILE_VARIABLE, name.c_str(), 1);
}

fs::path built_program(const std::string& name) {
  const char* build = std::getenv("PELKO_BUILD_DIR");
  return fs::path(build != nullptr ? build : PELKO_BUILD_DIR) / "src" / name;
}

}  // namespace pelko::test
