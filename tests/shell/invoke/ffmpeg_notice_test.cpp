// Without an FFmpeg to save recordings with, the start says so, with what to
// do about it, before a recording is attempted; a machine with one is told
// nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotice = "Pelko cannot save recordings";

TEST(FfmpegNotice, TheStartSaysRecordingsCannotBeSavedOnlyWhenNoFfmpegCanBeRun) {
  pelko::testing::TempDir dir("pelko-ffmpeg-notice");
  const fs::path not_a_program = dir.file("ffmpeg");
  std::ofstream(not_a_program) << "not a program\n";
  fs::create_directories(dir.file("a-folder"));

  const struct {
    const char* name;
    std::vector<std::string> options;
    bool notice;
  } cases[] = {
      {"the build's FFmpeg beside the program", {}, false},
      {"the system's FFmpeg", {"--ffmpeg", "/usr/bin/ffmpeg"}, false},
      {"no file there", {"--ffmpeg", dir.file("missing").string()}, true},
      {"a file that cannot be run", {"--ffmpeg", not_a_program.string()}, true},
      {"a folder", {"--ffmpeg", dir.file("a-folder").string()}, true},
  };
  for (const auto& c : cases) {
    UserProfile profile;
    std::vector<std::string> steps = c.options;
    steps.push_back("check_first_launch");
    auto run = invoke(profile, steps);
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.describe();
    const auto dialogs = run.dialogs();
    EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), kNotice), c.notice ? 1 : 0) << c.name << "\n"
                                                                                      << run.describe();
    // The start went on: the application answers.
    EXPECT_NE(run.reply("check_first_launch"), nullptr) << c.name << "\n" << run.describe();
  }
}

}  // namespace
}  // namespace pelko::test
