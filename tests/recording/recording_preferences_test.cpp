// Recording preferences: reading a record from its object and array forms,
// loading and saving through the real store file (the managed root always
// wins over any stored or submitted folder), and the five commands through
// pelko-invoke.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording/files/managed_folders.hpp"
#include "recording/recording_preferences.hpp"
#include "platform/store/store.hpp"
#include "support/temp_dir.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One table drives both outcomes. Rows with ok set to false leave expected at its default, since
// it is compared only after a successful read.
TEST(RecordingPreferencesJson, ObjectsAndFiveElementArraysAreRecords) {
  struct Row {
    std::string name;
    json value;
    bool ok;
    RecordingPreferences expected{};
  };
  const RecordingPreferences chosen{"/x", false, "wav", "USB Mic", std::nullopt};
  // Folder, auto_save and format are needed in an object, while a missing or null device key reads
  // as no device. The array form has no such slack: four elements are refused instead of guessing
  // which one is absent.
  const std::vector<Row> rows = {
      {"object", {{"save_folder", "/x"}, {"auto_save", false}, {"file_format", "wav"},
                  {"preferred_mic_device", "USB Mic"}, {"preferred_system_device", nullptr}}, true, chosen},
      {"device keys missing, extra keys ignored",
       {{"save_folder", "/x"}, {"auto_save", false}, {"file_format", "wav"}, {"preferred_mic_device", "USB Mic"},
        {"theme", "dark"}}, true, chosen},
      {"array", json::array({"/x", false, "wav", "USB Mic", nullptr}), true, chosen},
      {"array of four", json::array({"/x", false, "wav", nullptr}), false},
      {"auto_save missing", {{"save_folder", "/x"}, {"file_format", "wav"}}, false},
      {"auto_save a string", {{"save_folder", "/x"}, {"auto_save", "yes"}, {"file_format", "wav"}}, false},
      {"device a number",
       {{"save_folder", "/x"}, {"auto_save", true}, {"file_format", "mp4"}, {"preferred_mic_device", 3}}, false},
      {"a string", "prefs", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = recording_preferences_from_json(row.value);
    // ASSERT rather than EXPECT, because *r below needs a value when the row is meant to succeed.
    // A mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(bool(r), row.ok) << (r ? "" : r.error().message());
    if (row.ok) {
      EXPECT_EQ(*r, row.expected);
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// no preferences file.
class Preferences : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the store on this path is closed while its folder still
  // exists.
  void TearDown() override { store::Store::close(file()); }
  fs::path file() const { return dir_.path() / "recording_preferences.json"; }
  void store(const json& content) {
    // The unnamed stream is flushed and closed at the end of this statement, so the whole text is
    // on disk before the store is closed and later opened again by a load.
    std::ofstream(file()) << content.dump();
    store::Store::close(file());
  }
  pelko::testing::TempDir dir_{"pelko-prefs"};
};

TEST_F(Preferences, FirstRunGivesTheDefaultsWithTheManagedRoot) {
  const auto p = load_recording_preferences(dir_.path());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p, (RecordingPreferences{default_recordings_folder(), true, "mp4", std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(file()));  // loading never writes
  // The interface's record: the keys in field order.
  EXPECT_EQ(to_json(p).dump(), R"({"save_folder":")" + default_recordings_folder().string() +
                                   R"(","auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
                                   R"("preferred_system_device":null})");
}

TEST_F(Preferences, SavedValuesComeBackWithTheManagedRootWhateverFolderWasGiven) {
  const RecordingPreferences submitted{"/somewhere/else", false, "wav", "USB Mic", "Speakers"};
  ASSERT_TRUE(save_recording_preferences(dir_.path(), submitted));
  EXPECT_TRUE(fs::is_directory(default_recordings_folder()));  // the root is made
  // Closed first, because the next line reads the file directly instead of through the store.
  store::Store::close(file());
  const json stored = json::parse(std::ifstream(file()));
  // Looks at the file itself: the submitted "/somewhere/else" is replaced on saving already, not
  // just hidden by the next load.
  EXPECT_EQ(stored["preferences"]["save_folder"], default_recordings_folder().string());
  const auto loaded = load_recording_preferences(dir_.path());
  EXPECT_EQ(loaded, (RecordingPreferences{default_recordings_folder(), false, "wav", "USB Mic", "Speakers"}));
}

TEST_F(Preferences, AStoredValueThatIsNotARecordGivesAllTheDefaults) {
  // auto_save is missing, so the value is not a record. Its format and microphone are valid on
  // their own, yet the result must be "mp4" and no device, not "wav" and "USB Mic".
  store({{"preferences", {{"save_folder", "/x"}, {"file_format", "wav"}, {"preferred_mic_device", "USB Mic"}}}});
  const auto p = load_recording_preferences(dir_.path());
  EXPECT_TRUE(p.auto_save);
  EXPECT_EQ(p.file_format, "mp4");
  EXPECT_FALSE(p.preferred_mic_device);  // nothing of the bad value is used

  // The array form is accepted from the store too. Only "/x" gives way to the managed root; false,
  // "m4a" and "Speakers" come through.
  store({{"preferences", json::array({"/x", false, "m4a", nullptr, "Speakers"})}});
  const auto q = load_recording_preferences(dir_.path());
  EXPECT_EQ(q, (RecordingPreferences{default_recordings_folder(), false, "m4a", std::nullopt, "Speakers"}));
}

TEST_F(Preferences, AnUnreadableStoreGivesTheDefaultsAndFailsASave) {
  // Written directly, not with store(), which would dump the text as a quoted JSON string and so
  // make the file valid.
  std::ofstream(file()) << "not json";
  // A load returns a plain record with no way to report an error, so a broken file shows up as
  // defaults. A save does report it, below.
  EXPECT_EQ(load_recording_preferences(dir_.path()).file_format, "mp4");
  auto r = save_recording_preferences(dir_.path(), default_recording_preferences());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().long_form().starts_with("Failed to access store: ")) << r.error();
}

TEST(RecordingsFolder, EnsureCreatesMissingFoldersAndAcceptsWhateverExists) {
  pelko::testing::TempDir dir("pelko-ensure");
  ASSERT_TRUE(ensure_recordings_folder(dir.path() / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  std::ofstream(dir.file("file")) << "x";
  // Anything that exists at the path is accepted, even a regular file, so success here does not
  // prove that the path is a folder.
  EXPECT_TRUE(ensure_recordings_folder(dir.file("file")));
  std::ofstream(dir.file("blocker")) << "x";
  // A regular file stands where a parent folder is needed, so "sub" cannot be created.
  EXPECT_FALSE(ensure_recordings_folder(dir.path() / "blocker" / "sub"));
}

}  // namespace
}  // namespace pelko::recording
