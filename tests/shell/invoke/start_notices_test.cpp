// What the start tells the user about the files it found, through pelko-invoke
// on a real profile: a write-ahead log cut short after a run was killed keeps
// its copy and says so in a dialog.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/invoke.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<fs::path> named(const fs::path& folder, const std::string& part) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

constexpr const char* kKeptChangesTitle = "Pelko kept changes it could not read back";

// A run killed right after a title was saved leaves that save only in the
// log; the log then loses the second half of its last frame (the commit
// frame of that save). The next start keeps the log's copy and tells the
// user where it is; the run after it, with the log settled, tells nothing.
TEST(StartNotices, ALogCutShortAfterAKillIsKeptAsACopyAndTheUserIsTold) {
  UserProfile profile;
  const std::string sample = "meeting-sample-0001";
  auto title = [&](const std::string& text) {
    return "api_save_meeting_title " + json{{"meetingId", sample}, {"title", text}}.dump();
  };
  auto created = invoke(profile, {"initialize_fresh_database", title("Kept")});
  ASSERT_EQ(created.status, 0) << created.describe();
  EXPECT_TRUE(created.dialogs().empty()) << created.describe();

  const fs::path output = profile.root() / "killed.jsonl";
  InvokeOptions killing;
  killing.through = {"sh", "-c",
                     "\"$@\" > \"$0\" & pid=$!\n"
                     "until grep -q api_save_meeting_title \"$0\"; do sleep 0.1; done\n"
                     "kill -9 $pid; wait $pid; status=$?; cat \"$0\"; exit $status",
                     output.string()};
  auto killed = invoke(profile, {title("Saved before the kill"), "@sleep 600000"}, killing);
  ASSERT_NE(killed.status, 0) << killed.describe();
  ASSERT_TRUE(killed.reply("api_save_meeting_title")) << killed.describe();

  const fs::path wal = profile.app_data_dir() / "pelko.sqlite-wal";
  std::string log = read_bytes(wal);
  ASSERT_GT(log.size(), 32u) << "the killed run left no log";
  const std::uint32_t page_size = (std::uint32_t(std::uint8_t(log[8])) << 24) |
                                  (std::uint32_t(std::uint8_t(log[9])) << 16) |
                                  (std::uint32_t(std::uint8_t(log[10])) << 8) | std::uint32_t(std::uint8_t(log[11]));
  ASSERT_GE(page_size, 512u);
  log.resize(log.size() - (24 + page_size) / 2);
  {
    std::ofstream out(wal, std::ios::binary | std::ios::trunc);
    out << log;
  }

  auto next = invoke(profile, {"api_get_meeting " + json{{"meetingId", sample}}.dump()});
  ASSERT_EQ(next.status, 0) << next.describe();
  EXPECT_EQ(next.dialogs(), std::vector<std::string>{kKeptChangesTitle}) << next.describe();
  const auto copies = named(profile.app_data_dir(), "pelko.sqlite-wal.copy-");
  ASSERT_EQ(copies.size(), 1u) << next.describe();
  EXPECT_EQ(read_bytes(copies[0]), log) << "the copy is the log as the start found it";
  EXPECT_TRUE(next.stderr_text.contains("may be missing from your meetings")) << next.describe();
  EXPECT_TRUE(next.stderr_text.contains(copies[0].string())) << next.describe();

  auto after = invoke(profile, {"api_get_meeting " + json{{"meetingId", sample}}.dump()});
  ASSERT_EQ(after.status, 0) << after.describe();
  EXPECT_TRUE(after.dialogs().empty()) << after.describe();
  EXPECT_EQ(named(profile.app_data_dir(), "pelko.sqlite-wal.copy-").size(), 1u) << "the copy stays";
}

}  // namespace
}  // namespace pelko::test
