// Where the helper program is looked for, in which order, and what does not
// count as the helper.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "builtin_ai/helper_location.hpp"
#include "support/temp_dir.hpp"

namespace pelko::builtin_ai {
namespace {

namespace fs = std::filesystem;

// Builds a fake installation in a temporary folder and asks locate_llama_helper after each step
// which file it picks. Places are filled from the lowest rank to the highest while the lower ones
// stay in use, so each new answer shows that the added place beats the earlier ones. place() sets
// the mode after writing, because a newly created file has no execute bits of its own.
void place(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(HelperLocation, EachPlaceWinsOverThoseAfterIt) {
  testing::TempDir dir("pelko-helper-location");
  const auto exe = dir.file("app");
  const auto resources = dir.file("resources");
  const auto build = dir.file("build/llama-helper");
  fs::create_directories(exe);
  HelperSearch search{.override_path = std::nullopt, .executable_dir = exe, .resource_dir = resources, .build_path = build};

  auto none = locate_llama_helper(search);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("llama-helper binary not found."));
  EXPECT_NE(none.error().message().find("PELKO_LLAMA_HELPER"), std::string::npos);

  // Neither a name that only begins like the helper's, nor a folder, nor a
  // file that cannot be run.
  place(exe / "llama-helper-old");
  place(exe / "llama-helper.d");
  // A folder normally carries execute bits too, so a permission check alone would accept this one.
  fs::create_directories(exe / kHelperTripleName);
  place(resources / kHelperTripleName, 0644);
  EXPECT_FALSE(locate_llama_helper(search));

  place(build);
  EXPECT_EQ(*locate_llama_helper(search), build);
  place(resources / kHelperPlainName);
  // The file with the triple name is still 0644 here; the plain name wins only until the chmod
  // below.
  EXPECT_EQ(*locate_llama_helper(search), resources / kHelperPlainName);
  ::chmod((resources / kHelperTripleName).c_str(), 0755);
  EXPECT_EQ(*locate_llama_helper(search), resources / kHelperTripleName);
  place(exe / kHelperPlainName);
  EXPECT_EQ(*locate_llama_helper(search), exe / kHelperPlainName);
  // The folder made earlier holds this name, and no file can be opened there until it is gone.
  fs::remove(exe / kHelperTripleName);
  place(exe / kHelperTripleName);
  EXPECT_EQ(*locate_llama_helper(search), exe / kHelperTripleName);

  // PELKO_LLAMA_HELPER counts only when it names a file.
  log::Capture capture;
  for (std::string ignored : {std::string(), dir.file("missing").string(), resources.string()}) {
    search.override_path = ignored;
    EXPECT_EQ(*locate_llama_helper(search), exe / kHelperTripleName) << ignored;
  }
  EXPECT_FALSE(capture.contains("PELKO_LLAMA_HELPER"));
  // The build path ranks last in the ordinary order, so getting it here shows the override going
  // ahead of every place.
  search.override_path = (build).string();
  EXPECT_EQ(*locate_llama_helper(search), build);
}

TEST(HelperLocation, AMissingResourceFolderIsWarnedAbout) {
  testing::TempDir dir("pelko-helper-location");
  log::Capture capture;
  EXPECT_FALSE(locate_llama_helper({.executable_dir = dir.path()}));
  EXPECT_TRUE(capture.contains("RESOURCE_DIR environment variable not set"));
}

}  // namespace
}  // namespace pelko::builtin_ai
