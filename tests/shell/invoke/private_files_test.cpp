// The application's files are the user's alone after a start: new ones are
// created private and folders and files left open before are closed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/file_mode.hpp"
#include "support/invoke.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

using pelko::testing::mode_of;

TEST(PrivateFiles, AfterAStartFoldersAre0700AndFilesAre0600) {
  UserProfile profile;
  // What an older version (with the usual 022 mask) left behind.
  const fs::path config = profile.config_home() / "com.dovrane.pelko";
  const fs::path cache = profile.home() / ".cache" / "com.dovrane.pelko";
  // The notification settings' folder and the user's own templates.
  const fs::path notifications = profile.config_home() / "pelko";
  const fs::path templates = profile.data_home() / "Pelko" / "templates";
  for (const auto& folder : {profile.app_data_dir(), config, cache / "webview", notifications, templates}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  fs::permissions(cache, fs::perms(0755));
  const fs::path private_files[] = {config / "notifications.json", cache / "webview" / "cache.db",
                                    notifications / "notifications.json", templates / "weekly.json"};
  for (const auto& file : private_files) {
    std::ofstream(file) << "{}";
    fs::permissions(file, fs::perms(0644));
  }

  auto run = invoke(profile, {"initialize_fresh_database"});
  ASSERT_EQ(run.status, 0) << run.describe();
  ASSERT_NE(run.reply("initialize_fresh_database"), nullptr) << run.describe();

  for (const auto& folder : {profile.app_data_dir(), config, cache, cache / "webview", notifications, templates}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& file : private_files) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // Files the run itself made.
  ASSERT_TRUE(fs::exists(profile.app_data_dir() / "pelko.sqlite"));
  for (const auto& entry : fs::directory_iterator(profile.app_data_dir())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    } else if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace pelko::test
