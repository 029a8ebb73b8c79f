// What the start tells the user about the files it found, through pelko-invoke
// on a real profile: a write-ahead log cut short after a run was killed keeps
// its copy and says so in a dialog; settings files that cannot be read are
// said so and kept, never read back as the defaults; an empty database file
// is refused, never replaced by a new, empty database.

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

void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

constexpr const char* kUnreadableSettingsTitle = "Pelko could not read some of your settings";

// The two settings files, each damaged in one of the ways a file is: cut
// short in the middle of its text, or holding a record of the wrong shape.
TEST(StartNotices, SettingsFilesThatCannotBeReadAreSaidSoAndKept) {
  struct Case {
    const char* name;
    std::string notifications;  // empty: none
    std::string preferences;    // empty: none
    std::vector<std::string> notice_parts;
  };
  const std::string kept_notifications = R"({"consent_given": true, "system_permission_granted": false, "manual)";
  const std::string kept_preferences =
      R"({"preferences": {"save_folder": "/x", "auto_save": "yes", "file_format": "mp4", "preferred_mic_device": "Desk mic"}})";
  const Case cases[] = {
      {"notification settings cut short", kept_notifications, "",
       {"Your notification settings in ", "Notifications are off", "notifications.json.unreadable"}},
      {"recording preferences of the wrong shape", "", kept_preferences,
       {"Your recording preferences could not be read from ", "default microphone"}},
      {"recording preferences cut short", "", R"({"preferences": {"save_fol)",
       {"Your recording preferences could not be read from "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserProfile profile;
    const fs::path notifications = profile.config_home() / "pelko" / "notifications.json";
    const fs::path preferences = profile.config_home() / "com.dovrane.pelko" / "recording_preferences.json";
    if (!c.notifications.empty()) write_bytes(notifications, c.notifications);
    if (!c.preferences.empty()) write_bytes(preferences, c.preferences);

    std::vector<std::string> steps = {"check_first_launch", "get_recording_preferences"};
    // The notification manager's start sets the damaged file aside.
    if (!c.notifications.empty()) steps.push_back("@wait-file 60 " + notifications.string() + ".unreadable");
    auto run = invoke(profile, steps);
    ASSERT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.dialogs(), std::vector<std::string>{kUnreadableSettingsTitle}) << run.describe();
    for (const auto& part : c.notice_parts) EXPECT_TRUE(run.stderr_text.contains(part)) << part << "\n" << run.describe();
    if (!c.preferences.empty()) {
      // Not read back as the defaults (which would drop the chosen microphone).
      EXPECT_TRUE(run.error("get_recording_preferences").starts_with("Your recording preferences could not be read"))
          << run.describe();
      EXPECT_EQ(read_bytes(preferences), c.preferences) << "the damaged file is kept as it is";
    } else {
      (void)run.ok("get_recording_preferences");
    }
    if (!c.notifications.empty()) {
      EXPECT_EQ(read_bytes(fs::path(notifications.native() + ".unreadable")), c.notifications)
          << "the damaged file is kept\n" << run.describe();
    }
  }
}

TEST(StartNotices, AnEmptyDatabaseFileIsRefusedAndLeftAsItIs) {
  UserProfile profile;
  auto created = invoke(profile, {"initialize_fresh_database"});
  ASSERT_EQ(created.status, 0) << created.describe();
  const fs::path database = profile.app_data_dir() / "pelko.sqlite";
  write_bytes(database, "");

  auto run = invoke(profile, {"check_first_launch", "api_get_meetings"});
  EXPECT_EQ(run.status, 101) << run.describe();
  EXPECT_EQ(run.dialogs(), std::vector<std::string>{"Pelko could not start"}) << run.describe();
  EXPECT_TRUE(run.stderr_text.contains("is empty (0 bytes): it holds none of your meetings, and Pelko does not "
                                       "replace it with a new, empty database"))
      << run.describe();
  EXPECT_EQ(fs::file_size(database), 0u) << "the file is left as it is";
}

}  // namespace
}  // namespace pelko::test
