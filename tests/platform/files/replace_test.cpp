// replace_file and install_file: the target holds the old bytes or the new
// ones, never a mixture, nothing is written through a link, and a failure
// leaves the target as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/replace.hpp"
#include "support/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace pelko::files {
namespace {

namespace fs = std::filesystem;
using testing::HookedFileOperations;
using testing::TempDir;

// Exercises two ways of putting a file in place: replace_file writes new bytes to a hidden sibling
// and renames it over the target, while install_file renames a file that is already finished.
// Results are judged by what the disk holds afterwards, both the contents and the names left in
// the folder. HookedFileOperations sits between the code and the file system, either to record the
// calls or to make a chosen one fail with a chosen errno. Each test works in temporary folders of
// its own.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Directory order is unspecified, so the names are sorted to compare against a fixed list. Hidden
// names are included, which is how a leftover sibling shows up.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, ReplacesTheWholeFileAndLeavesNoSibling) {
  TempDir dir("pelko-replace");
  const fs::path target = dir.file("state.json");
  // The old text is longer on purpose: writing over it in place without truncating would leave its
  // tail behind "new".
  write_file(target, "old content that is longer than the new one");
  ASSERT_TRUE(replace_file(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
  // Keeps only the group and other bits, which must all be clear: 0600 gives none, while 0640
  // would leave group read and fail.
  EXPECT_EQ(fs::status(target).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(replacement_sibling(target), dir.file(".state.json.tmp"));
}

// What a crash left under the sibling's name, a link to a file elsewhere
// included, is removed; nothing is written through the link.
TEST(ReplaceFile, RemovesWhatWasLeftUnderTheSiblingsName) {
  TempDir dir("pelko-replace");
  TempDir elsewhere("pelko-elsewhere");
  const fs::path target = dir.file("metadata.json");
  write_file(elsewhere.file("victim"), "untouched");
  fs::create_symlink(elsewhere.file("victim"), dir.file(".metadata.json.tmp"));
  ASSERT_TRUE(replace_file(target, "{}"));
  EXPECT_EQ(read_file(elsewhere.file("victim")), "untouched");
  EXPECT_EQ(read_file(target), "{}");

  // The second round leaves a regular file under the sibling's name where the first had a link;
  // its bytes must not end up in the target.
  write_file(dir.file(".metadata.json.tmp"), "half a file");
  ASSERT_TRUE(replace_file(target, "{\"a\":1}"));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"metadata.json"});
}

// The sibling is flushed before it takes the target's name, and the folder
// after, so that a crash at any moment keeps the old file or the new one.
TEST(ReplaceFile, FlushesTheSiblingBeforeTheRenameAndTheFolderAfter) {
  TempDir dir("pelko-replace");
  const fs::path target = dir.file("store.json");
  std::vector<std::string> calls;
  HookedFileOperations ops([&](HookedFileOperations::Op op, const fs::path& from, const fs::path& to) {
    // Indexed by the enumerator's value, so the order here must follow the order of Op.
    static constexpr const char* kNames[] = {"rename", "remove", "sync", "copy", "zero"};
    // Only file names are recorded, since the temporary folder's path is not known in advance. The
    // second name is added when there is one, as in "rename .store.json.tmp store.json".
    calls.push_back(std::string(kNames[static_cast<int>(op)]) + " " + from.filename().string() +
                    (to.empty() ? "" : " " + to.filename().string()));
    // An empty optional injects no error, so the replacement runs to its end.
    return std::optional<Error>();
  });
  ASSERT_TRUE(replace_file(target, "x", ops));
  const std::string folder = dir.path().filename().string();
  // The whole list is compared, so an extra, missing or reordered call fails. The last entry is
  // the folder: a rename is sure to survive a crash only once the folder holding the name is
  // flushed.
  EXPECT_EQ(calls, (std::vector<std::string>{"sync .store.json.tmp", "rename .store.json.tmp store.json",
                                             "sync " + folder}));
}

TEST(ReplaceFile, AFailureLeavesTheTargetAsItWasAndNamesItsStep) {
  TempDir dir("pelko-replace");
  const fs::path target = dir.file("transcripts.json");
  write_file(target, "old");
  struct Case {
    HookedFileOperations::Op op;
    // The path the hook matches. A replacement syncs twice, the sibling and then the folder, so
    // the sibling's path picks out the first; a rename is matched by its destination.
    fs::path path;
    ReplaceStep step;
  };
  const Case cases[] = {
      {HookedFileOperations::Op::Sync, dir.file(".transcripts.json.tmp"), ReplaceStep::Sync},
      {HookedFileOperations::Op::Rename, target, ReplaceStep::Rename},
  };
  for (const auto& c : cases) {
    HookedFileOperations ops(HookedFileOperations::fail(c.op, c.path, -1, EIO));
    auto r = replace_file(target, "new", ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().sibling, dir.file(".transcripts.json.tmp"));
    EXPECT_EQ(r.error().error.os_error(), EIO);
    EXPECT_EQ(read_file(target), "old");
    // The sibling is removed after either failure, so the next case starts from the same folder.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"transcripts.json"});
  }

  // The parent folder does not exist, so the sibling cannot even be created and the error comes
  // from the first step.
  auto missing = replace_file(dir.file("gone") / "file.json", "new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceStep::Create);
  EXPECT_EQ(missing.error().error.os_error(), ENOENT);
}

TEST(InstallFile, PutsAFinishedFileInPlaceOrLeavesBothAsTheyWere) {
  TempDir dir("pelko-install");
  const fs::path target = dir.file("model.bin");
  const fs::path part = dir.file("model.bin.part");
  write_file(target, "old");
  write_file(part, "new");
  // The count of 1 makes only the first rename fail, so the second install_file below succeeds
  // with the same object.
  HookedFileOperations failing(HookedFileOperations::fail(HookedFileOperations::Op::Rename, target, 1, ENOSPC));
  auto r = install_file(part, target, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ReplaceStep::Rename);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(part), "new") << "the caller decides what becomes of the finished file";

  ASSERT_TRUE(install_file(part, target, failing));
  EXPECT_EQ(read_file(target), "new");
  // The part file was moved and not copied, so its old name is gone.
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace pelko::files
