// pelko-invoke --whisper-manifest: a test manifest for the Whisper models is
// read before anything starts; a malformed one runs nothing.

#include <gtest/gtest.h>

#include <fstream>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

// Starts pelko-invoke with one bad manifest after another, then with a good one, each time
// followed by the same harmless step. A reply to that step shows that the program got as far as
// running it, so a refused manifest must leave none.
TEST(PelkoInvoke, WhisperManifestIsReadBeforeAnythingStarts) {
  pelko::testing::TempDir dir("pelko-whisper-manifest");
  auto write = [&](const std::string& name, const std::string& content) {
    auto path = dir.file(name);
    std::ofstream(path) << content;
    return path.string();
  };
  // The paths are held as std::string because write returns temporaries, and pointers into them
  // would dangle. The last path is never written, which gives the unreadable file.
  const std::pair<std::string, const char*> bad[] = {
      {write("list.json", "[1]"), "not a JSON object"},
      {write("entry.json", R"({"tiny": {"size": 5}})"), "entry tiny needs a size and a sha256"},
      {write("size.json", R"({"tiny": {"size": -1, "sha256": "ab"}})"), "entry tiny needs a size and a sha256"},
      {write("url.json", R"({"tiny": {"size": 5, "sha256": "ab", "url": 7}})"), "the url of entry tiny must be a string"},
      {dir.file("absent.json").string(), "cannot read"},
  };
  UserProfile profile;
  for (const auto& [path, says] : bad) {
    auto run = invoke(profile, {"--whisper-manifest", path, "check_first_launch"});
    // A refused manifest ends with status 2, distinct from the 0 of a completed run.
    EXPECT_EQ(run.status, 2) << run.describe();
    EXPECT_NE(run.stderr_text.find(says), std::string::npos) << run.describe();
    EXPECT_EQ(run.reply("check_first_launch"), nullptr) << run.describe();
  }

  // This entry has no url and is accepted: only the size and the digest are required.
  const auto good = write("good.json", R"({"tiny": {"size": 77691713, "sha256": ")" + std::string(64, 'a') + R"("}})");
  auto run = invoke(profile, {"--whisper-manifest", good, "check_first_launch"});
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_NE(run.reply("check_first_launch"), nullptr) << run.describe();
}

}  // namespace
}  // namespace pelko::test
