// scripts/run, the README's first command after setup: it builds what the
// README documents (the application, its helper programs and pelko-invoke)
// and starts the application with the arguments it was given. CMake is played
// by a stand-in that notes what it was asked to build, so the test builds
// nothing of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/command.hpp"
#include "platform/process/run.hpp"
#include "support/temp_dir.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

TEST(RunScript, BuildsTheApplicationItsHelpersAndPelkoInvokeThenStartsTheApplication) {
  pelko::testing::TempDir dir("pelko-run-script");
  const fs::path calls = dir.file("cmake-calls");
  const fs::path stand_in = dir.path() / "bin" / "cmake";
  fs::create_directories(stand_in.parent_path());
  std::ofstream(stand_in) << "#!/bin/sh\necho \"$*\" >>'" << calls.string() << "'\n";
  ::chmod(stand_in.c_str(), 0755);

  const fs::path build = built_program("pelko").parent_path().parent_path();
  process::Command command(fs::path(PELKO_SOURCE_DIR) / "scripts" / "run");
  command.arg("--version")
      .env("PATH", stand_in.parent_path().string() + ":/usr/bin:/bin")
      .env("PELKO_BUILD_DIR", build.string())
      .stdin_null();
  auto ran = process::run(std::move(command), std::chrono::minutes(2));
  ASSERT_TRUE(ran) << ran.error().long_form();
  EXPECT_TRUE(ran->status.success()) << ran->stdout_data << ran->stderr_data;
  // The application started with the arguments given.
  EXPECT_TRUE(ran->stdout_data.starts_with("Pelko ")) << ran->stdout_data;

  std::ifstream in(calls);
  std::stringstream text;
  text << in.rdbuf();
  std::string build_call;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("--build")) build_call = line + " ";
  }
  ASSERT_FALSE(build_call.empty()) << "scripts/run built nothing:\n" << text.str();
  for (const char* target : {"pelko", "pelko-invoke", "llama-helper", "diarize-helper"}) {
    EXPECT_NE(build_call.find(" " + std::string(target) + " "), std::string::npos) << target << ": " << build_call;
  }
}

}  // namespace
}  // namespace pelko::test
