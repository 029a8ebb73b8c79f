#pragma once
// The release package as a user gets it: scripts/package builds it from this
// build's programs (once for all test processes of a build), and install.sh installs it for a
// throw-away profile's user, as `tar -xzf … && pelko/install.sh` does.
//
//   auto copy = test::install_release_package(profile);
//   ASSERT_TRUE(copy) << copy.error().long_form();
//   // copy->launcher is the profile's ~/.local/bin/pelko

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/process/run.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {

// The package file scripts/package made (pelko-<version>-linux-x86_64.tar.gz in
// the build's test-release-package/), made with --no-build when there is none
// or a program is newer; test processes side by side share it.
Result<std::filesystem::path> release_package();

// What install.sh left in a profile.
struct InstalledCopy {
  std::filesystem::path launcher;       // ~/.local/bin/pelko
  std::filesystem::path folder;         // ~/.local/opt/pelko
  std::filesystem::path desktop_entry;  // ~/.local/share/applications/pelko.desktop
};

// The package unpacked into a fresh folder under the profile and its
// install.sh run with the profile's HOME and XDG folders. `prefix` goes before
// install.sh on its command line (a program that runs it in other
// surroundings: "unshare", "--mount", ...). The run's output, whatever its
// status; an error only when it could not be started.
Result<process::Output> run_install_script(const UserProfile& profile, const std::vector<std::string>& prefix = {});

// run_install_script, which must succeed.
Result<InstalledCopy> install_release_package(const UserProfile& profile);

}  // namespace pelko::test
