// notifications.json: its exact layout, every form the reader accepts or
// refuses, and what loading and updating do with an absent, undecodable or
// unreadable file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "notifications/settings.hpp"
#include "support/temp_dir.hpp"

namespace pelko::notifications {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are, which the byte-for-byte comparisons rely on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the old content whole, and the temporary stream is closed by the end of the statement,
// so the next read sees the full text.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The layout itself is under test: the order of the members, two spaces of indent, one array
// element to a line and no line end after the last brace.
constexpr const char* kDefaultFile = R"({
  "recording_notifications": true,
  "time_based_reminders": true,
  "meeting_reminders": true,
  "respect_do_not_disturb": true,
  "notification_sound": true,
  "system_permission_granted": false,
  "consent_given": false,
  "manual_dnd_mode": false,
  "notification_preferences": {
    "show_recording_started": false,
    "show_recording_stopped": false,
    "show_recording_paused": true,
    "show_recording_resumed": true,
    "show_transcription_complete": true,
    "show_meeting_reminders": true,
    "show_system_errors": true,
    "meeting_reminder_minutes": [
      15,
      5
    ]
  }
})";

// The default file's text with `from` replaced by `to`.
std::string edited(const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` has to be long enough to be unique. The check
  // below catches an edit that no longer matches the default text, which would otherwise leave a
  // case testing nothing.
  std::string text = kDefaultFile;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // The order of these three matters, since members are initialised as declared: the folder's path
  // needs the temporary one, and the file needs the folder. The folder does not exist until
  // in_folder() makes it.
  pelko::testing::TempDir dir_{"pelko-notification-settings"};
  fs::path folder_ = dir_.path() / "pelko";
  SettingsFile file_ = SettingsFile::in_folder(folder_).value();
};

TEST_F(SettingsFileTest, TheDefaultsAreWrittenByteForByteAndReadBack) {
  EXPECT_TRUE(fs::is_directory(folder_)) << "made with the component";
  EXPECT_FALSE(fs::exists(file_.path()));
  // An absent file is no error: it loads as the defaults, and loading does not depend on a save
  // having come first.
  auto absent = file_.load();
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, NotificationSettings{});
  ASSERT_TRUE(file_.save(NotificationSettings{}));
  EXPECT_EQ(slurp(file_.path()), kDefaultFile);
  EXPECT_EQ(file_.load().value(), NotificationSettings{});

  // An empty list is written as "[]" on one line, unlike a filled one.
  NotificationSettings none;
  none.notification_preferences.meeting_reminder_minutes.clear();
  ASSERT_TRUE(file_.save(none));
  EXPECT_EQ(slurp(file_.path()), edited("[\n      15,\n      5\n    ]", "[]"));
}

TEST_F(SettingsFileTest, TheFormsTheReaderAcceptsAndRefuses) {
  // The array form goes by position: eight switches and then the preferences, themselves an array
  // of seven flags and the reminder list. The values are the defaults, so the result can be
  // compared with a fresh settings object.
  const std::string nine_elements =
      "[true, true, true, true, true, false, false, false, [false, false, true, true, true, true, true, [15, 5]]]";
  // Unknown members, white space around the value and a reminder of 5000 minutes are accepted; the
  // 24-hour limit is not the reader's concern. A missing, doubled or wrongly typed member refuses
  // the whole text. For nested members the message names the inner field first and then the one
  // around it.
  struct Case {
    std::string text;
    std::string error;  // empty: read as the defaults (with the case's own change)
  } cases[] = {
      {edited("\"manual_dnd_mode\": false,", "\"manual_dnd_mode\": false, \"theme\": {\"dark\": true},"), ""},
      {std::string("\r\n\t ") + kDefaultFile + " \n", ""},
      {nine_elements, ""},
      {edited("      15,\n      5\n", "      5000\n"), ""},
      {edited("\"manual_dnd_mode\": false,", ""), "missing field `manual_dnd_mode`"},
      {edited("\"show_system_errors\": true,", ""), "missing field `show_system_errors` (field `notification_preferences`)"},
      {edited("\"consent_given\": false,", "\"consent_given\": false, \"consent_given\": true,"),
       "duplicate field `consent_given`"},
      {edited("\"consent_given\": false", "\"consent_given\": 1"), "invalid type: integer, expected a boolean (field `consent_given`)"},
      {edited("      15,", "      -5,"),
       "invalid value: a negative integer, expected u64 (field `meeting_reminder_minutes`) (field `notification_preferences`)"},
      {edited("      15,", "      2.5,"),
       "invalid type: floating point, expected u64 (field `meeting_reminder_minutes`) (field `notification_preferences`)"},
      {"[true, true]", "invalid length 2, expected struct NotificationSettings with 9 elements"},
      {"\"settings\"", "invalid type: string, expected struct NotificationSettings"},
      {std::string("\xEF\xBB\xBF") + kDefaultFile, "a byte-order mark before the JSON value"},
  };
  for (const auto& c : cases) {
    auto read = settings_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << "\n" << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  EXPECT_EQ(settings_from_text(nine_elements).value(), NotificationSettings{});
  EXPECT_FALSE(settings_from_text(std::string(kDefaultFile) + " x")) << "nothing may follow the value";
  EXPECT_FALSE(settings_from_text("")) << "an empty file";

  // An unknown key is read past and not written back.
  write(file_.path(), edited("\"manual_dnd_mode\": false,", "\"manual_dnd_mode\": false, \"theme\": 1,"));
  // An update reads the file, applies the change and writes all the settings back. The unknown
  // "theme" is not part of the settings, so it is gone afterwards and the text equals the default
  // with one switch changed.
  ASSERT_TRUE(file_.update([](NotificationSettings& s) { s.manual_dnd_mode = true; }));
  EXPECT_EQ(slurp(file_.path()), edited("\"manual_dnd_mode\": false", "\"manual_dnd_mode\": true"));
}

TEST_F(SettingsFileTest, AnUpdateReplacesTheFileWholeAndNeverInPlace) {
  ASSERT_TRUE(file_.save(NotificationSettings{}));
  // A second name for the old file keeps the old bytes: the new ones went
  // to a new file renamed over it, not into the old one.
  const fs::path old_link = dir_.path() / "old";
  // The link lies outside the settings folder, so it does not disturb the count of that folder's
  // entries below. Writing into the old file would change the bytes seen through the link as well.
  fs::create_hard_link(file_.path(), old_link);
  auto saved = file_.update([](NotificationSettings& s) { s.consent_given = true; });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->consent_given);
  EXPECT_EQ(slurp(old_link), kDefaultFile);
  EXPECT_EQ(slurp(file_.path()), edited("\"consent_given\": false", "\"consent_given\": true"));
  // The one entry is the settings file; the new file written beside it has taken its name.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1) << "no sibling is left";
}

TEST_F(SettingsFileTest, AnUndecodableFileIsSetAsideAndAnUnreadableOneIsLeftAlone) {
  // Valid JSON with one member missing: a file is undecodable when it does not give complete
  // settings, not just when its syntax is broken.
  const std::string hand_edited = edited("\"manual_dnd_mode\": false,", "");
  write(file_.path(), hand_edited);
  auto load = file_.load();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(slurp(file_.path()), hand_edited) << "a load never repairs";

  // Both rounds start from the broken file: the update moves it aside and writes good settings,
  // then the broken text is put back. The first round makes ".unreadable", the second finds that
  // name taken and makes ".unreadable-2". The loop ends with the broken text in place for the
  // update further down.
  for (int round = 0; round < 2; ++round) {
    auto updated = file_.update([](NotificationSettings& s) { s.system_permission_granted = true; });
    ASSERT_TRUE(updated) << updated.error();
    write(file_.path(), hand_edited);
  }
  EXPECT_EQ(slurp(folder_ / "notifications.json.unreadable"), hand_edited);
  EXPECT_EQ(slurp(folder_ / "notifications.json.unreadable-2"), hand_edited) << "an earlier one is kept";

  ASSERT_TRUE(file_.update([](NotificationSettings& s) { s.system_permission_granted = true; }));
  NotificationSettings expected;
  expected.system_permission_granted = true;
  EXPECT_EQ(file_.load().value(), expected) << "the defaults with the change";

  // A folder where the file should be cannot be read at all: nothing is
  // written in its place.
  fs::remove(file_.path());
  fs::create_directory(file_.path());
  // The kind of error decides what an update may do: InvalidData means the bytes were read and can
  // be set aside, while Io means the content is unknown and must not be replaced.
  EXPECT_EQ(file_.load().error().kind(), ErrorKind::Io);
  auto refused = file_.update([](NotificationSettings& s) { s.consent_given = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(file_.path()));
}

TEST_F(SettingsFileTest, AMissingFolderFailsTheSaveUntilTheComponentIsMadeAgain) {
  // The folder is removed after file_ was made. A save does not create it again; in_folder() does,
  // so the component has to be made anew before saving works.
  fs::remove_all(folder_);
  auto saved = file_.save(NotificationSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  auto again = SettingsFile::in_folder(folder_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->save(NotificationSettings{}));
}

}  // namespace
}  // namespace pelko::notifications
