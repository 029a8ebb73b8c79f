// Showing the recordings folder in the file manager, with a stand-in program.

#include "recording/recordings_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "recording/files/managed_folders.hpp"
#include "support/temp_dir.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;

TEST(RecordingsFolder, TheRootIsCreatedThenHandedToTheFileManager) {
  pelko::testing::TempDir config("pelko-config");
  std::vector<fs::path> opened;
  // Records the folder instead of launching a program, and creates nothing itself, so the
  // directory found below was made by open_recordings_folder.
  const common::FolderOpener opener = [&](const fs::path& folder) -> Status {
    opened.push_back(folder);
    return {};
  };
  const auto root = recording::default_recordings_folder();
  // The configuration folder is new and holds no preferences, so the default root is the one used.
  ASSERT_TRUE(open_recordings_folder(config.path(), opener));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(opened, std::vector<fs::path>{root});

  // The opener's own text must survive behind the "Failed to open folder" context in the long
  // form.
  const common::FolderOpener broken = [](const fs::path&) -> Status { return fail("No such file or directory"); };
  auto r = open_recordings_folder(config.path(), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "Failed to open folder: No such file or directory");
}

}  // namespace
}  // namespace pelko::recording
