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
  for (const auto& folder : {profile.app_data_dir(), config, cache / "webview"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  fs::permissions(cache, fs::perms(0755));
  for (const auto& file : {config / "notifications.json", cache / "webview" / "cache.db"}) {
    std::ofstream(file) << "{}";
    fs::permissions(file, fs::perms(0644));
  }

  auto run = invoke(profile, {"initialize_fresh_database"});
  ASSERT_EQ(run.status, 0) << run.describe();
  ASSERT_NE(run.reply("initialize_fresh_database"), nullptr) << run.describe();

  for (const auto& folder : {profile.app_data_dir(), config, cache, cache / "webview"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& file : {config / "notifications.json", cache / "webview" / "cache.db"}) {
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
