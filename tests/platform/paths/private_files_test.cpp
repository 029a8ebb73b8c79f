// Mode repair on real folders: what is opened up is closed, what is not ours
// (links, other trees) is left alone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/file_mode.hpp"
#include "platform/paths/private_files.hpp"

namespace pelko::paths {
namespace {

namespace fs = std::filesystem;

using pelko::testing::mode_of;

TEST(PrivateModes, FoldersAndFilesLoseEveryPermissionOfGroupAndOthers) {
  const fs::path root = fs::temp_directory_path() / ("pelko-modes-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path tree = root / "data";
  const fs::path outside = root / "outside";
  fs::create_directories(tree / "webview" / "storage");
  fs::create_directories(outside);
  struct Entry {
    fs::path path;
    unsigned before;
    unsigned after;
    bool folder;
  };
  const Entry entries[] = {
      {tree, 0755, 0700, true},
      {tree / "webview", 0775, 0700, true},
      {tree / "webview" / "storage", 0711, 0700, true},
      {tree / "pelko.sqlite", 0644, 0600, false},
      {tree / "pelko.sqlite-wal", 0664, 0600, false},
      {tree / "pelko.sqlite-shm", 0666, 0600, false},
      {tree / "webview" / "storage" / "localstorage.sqlite3", 0644, 0600, false},
      {tree / "helper", 0755, 0700, false},  // the owner's bits stay
      {tree / "private.json", 0600, 0600, false},
      {outside / "elsewhere.txt", 0644, 0644, false},
  };
  for (const auto& e : entries) {
    if (!e.folder) std::ofstream(e.path) << "x";
    ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  }
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  // Links inside the tree are not followed, and a tree that is a link is not entered.
  fs::create_symlink(outside / "elsewhere.txt", tree / "link-to-file");
  fs::create_directory_symlink(outside, tree / "link-to-folder");
  fs::create_directory_symlink(outside, root / "linked-tree");

  auto repaired = repair_private_modes({tree, root / "linked-tree", root / "missing"});
  ASSERT_TRUE(repaired) << repaired.error().long_form();
  for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(*repaired, (ModeRepair{3, 5}));

  auto again = repair_private_modes({tree});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ModeRepair{}) << "nothing left to change";
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelko::paths
