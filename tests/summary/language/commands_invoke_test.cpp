// The summary-language commands through pelko-invoke, against the profile's
// real database: a meeting without a recording folder keeps its language on
// the device; a meeting with one has both languages in its metadata.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/invoke.hpp"
#include "support/profile_database.hpp"
#include "support/temp_dir.hpp"

namespace pelko::summary::language {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A meeting with this id exists once initialize_fresh_database has run; set_folder depends on it.
constexpr const char* kSample = "meeting-sample-0001";

// Reads in binary mode, so that the comparison with the expected text is exact to the byte, line
// ends included.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the sample meeting a recording folder, as a finished recording would.
void set_folder(const test::UserProfile& profile, const fs::path& folder) {
  auto conn = test::open_profile_database(profile.app_data_dir());
  // A failed ASSERT only leaves this helper, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(conn) << conn.error().text();
  auto changed = conn->execute("UPDATE meetings SET folder_path = ? WHERE id = ?", folder.string(), std::string(kSample));
  ASSERT_TRUE(changed) << changed.error().text();
  // An update that matches no row is no error for the database, so the number of changed rows has
  // to be checked.
  ASSERT_EQ(*changed, 1u);
}

// Builds the JSON argument of a command for the sample meeting. Further members must start with
// their own comma: meeting(R"(, "summaryLanguage": "de")") gives {"meetingId":
// "meeting-sample-0001", "summaryLanguage": "de"}.
std::string meeting(const std::string& more = "") {
  return std::string(R"({"meetingId": ")") + kSample + "\"" + more + "}";
}

// Three invocations share one profile, so each starts from what the one before left in the
// database and on disk: first without a recording folder, then with one, and last with refused and
// clearing saves.
TEST(SummaryLanguageCommands, StoreTheLanguagesInTheRecordingFolder) {
  test::UserProfile profile;
  // When a command occurs more than once in a list, the number given to ok or error picks the
  // occurrence, counted from 0. The unknown meeting is thus number 1 of
  // api_get_meeting_summary_language.
  auto first = test::invoke(profile, {
                                         "initialize_fresh_database",
                                         "get_default_recordings_folder_path",
                                         "api_get_meeting_summary_language " + meeting(),
                                         "api_save_meeting_summary_language " + meeting(R"(, "summaryLanguage": "klingon")"),
                                         "api_get_meeting_detected_summary_language " + meeting(),
                                         R"(api_get_meeting_summary_language {"meetingId": "meeting-unknown"})",
                                         R"(api_detect_transcript_summary_language {"transcriptTexts": [
                                            "Good morning everyone, let us start the weekly planning meeting now.",
                                            "Thanks, I will share the budget numbers first."]})",
                                         R"(api_detect_transcript_summary_language {"transcriptTexts": ["too short"]})",
                                     });
  ASSERT_EQ(first.status, 0) << first.describe();
  // The storage member tells the caller where the language lives; "local_fallback" is the answer
  // for a meeting without a folder.
  const json local = {{"language", nullptr}, {"storage", "local_fallback"}};
  EXPECT_EQ(first.ok("api_get_meeting_summary_language"), local);
  EXPECT_EQ(first.ok("api_save_meeting_summary_language"), local);  // nothing is checked without a folder
  EXPECT_EQ(first.ok("api_get_meeting_detected_summary_language"), local);
  EXPECT_EQ(first.error("api_get_meeting_summary_language", 1), "Meeting not found: meeting-unknown");
  EXPECT_EQ(first.ok("api_detect_transcript_summary_language", 0).dump(), R"({"language":"en","reason":"detected"})");
  // "too short" has 8 letters, fewer than the 20 a segment needs to be weighed, so the reason is
  // "empty" although text was given.
  EXPECT_EQ(first.ok("api_detect_transcript_summary_language", 1).dump(), R"({"language":null,"reason":"empty"})");

  // The folder has to lie below the root that the program itself reports, since a folder outside
  // it is refused, as the next test shows.
  const fs::path root = first.ok("get_default_recordings_folder_path").get<std::string>();
  const fs::path folder = root / "Weekly_2026-12-17_09-00";
  fs::create_directories(folder);
  {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next invocation reads it.
    std::ofstream(folder / "metadata.json") << R"({"version":"1.0","meeting_id":"meeting-sample-0001",)"
                                            << R"("status":"completed","duration_seconds":12.5})";
  }
  ASSERT_NO_FATAL_FAILURE(set_folder(profile, folder));

  // The first query runs before any save and the second after it, which shows that the saved
  // language is read back from the file.
  auto second = test::invoke(
      profile, {
                   "api_get_meeting_summary_language " + meeting(),
                   "api_save_meeting_summary_language " + meeting(R"(, "summaryLanguage": "pt_BR")"),
                   "api_get_meeting_summary_language " + meeting(),
                   "api_save_meeting_detected_summary_language " + meeting(R"(, "detectedSummaryLanguage": "zh_TW")"),
               });
  ASSERT_EQ(second.status, 0) << second.describe();
  // The file exists but has no language key yet: the language is null, and the storage is already
  // "metadata".
  const json none = {{"language", nullptr}, {"storage", "metadata"}};
  EXPECT_EQ(second.ok("api_get_meeting_summary_language", 0), none);
  EXPECT_EQ(second.ok("api_save_meeting_summary_language"), json({{"language", "pt"}, {"storage", "metadata"}}));
  EXPECT_EQ(second.ok("api_get_meeting_summary_language", 1), json({{"language", "pt"}, {"storage", "metadata"}}));
  EXPECT_EQ(second.ok("api_save_meeting_detected_summary_language"),
            json({{"language", "zh-tw"}, {"storage", "metadata"}}));
  // The rewrite sorts the members, indents by two spaces and ends without a line break. The
  // members written by hand above keep their values.
  const std::string stored =
      "{\n  \"detected_summary_language\": \"zh-tw\",\n  \"duration_seconds\": 12.5,\n"
      "  \"meeting_id\": \"meeting-sample-0001\",\n  \"status\": \"completed\",\n  \"summary_language\": \"pt\",\n"
      "  \"version\": \"1.0\"\n}";
  EXPECT_EQ(read_file(folder / "metadata.json"), stored);

  // Two refused saves come first, so the queries after them can show that a refusal changes
  // nothing. The null then clears the detected language alone.
  auto third = test::invoke(
      profile, {
                   "api_save_meeting_summary_language " + meeting(R"(, "summaryLanguage": "klingon")"),
                   "api_save_meeting_summary_language " + meeting(R"(, "summaryLanguage": "   ")"),
                   "api_save_meeting_detected_summary_language " + meeting(R"(, "detectedSummaryLanguage": null)"),
                   "api_get_meeting_detected_summary_language " + meeting(),
                   "api_get_meeting_summary_language " + meeting(),
               });
  // The exit status is 0 although two commands were refused: a command's error is in its own
  // answer.
  ASSERT_EQ(third.status, 0) << third.describe();
  EXPECT_EQ(third.error("api_save_meeting_summary_language", 0), "Unsupported summary language: klingon");
  EXPECT_EQ(third.error("api_save_meeting_summary_language", 1), "Unsupported summary language: empty");
  EXPECT_EQ(third.ok("api_save_meeting_detected_summary_language"), none);
  EXPECT_EQ(third.ok("api_get_meeting_detected_summary_language"), none);
  EXPECT_EQ(third.ok("api_get_meeting_summary_language"), json({{"language", "pt"}, {"storage", "metadata"}}));
  const std::string after = read_file(folder / "metadata.json");
  EXPECT_EQ(after.find("detected_summary_language"), std::string::npos) << after;
  // The quote before summary_language matters, as the bare name is also the tail of
  // detected_summary_language.
  EXPECT_NE(after.find("\"summary_language\": \"pt\""), std::string::npos) << after;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // No temporary file of the rewrites may stay behind in the recording folder.
  EXPECT_EQ(names, std::vector<std::string>{"metadata.json"});
}

// A stored folder outside the managed recordings root is never written to.
TEST(SummaryLanguageCommands, RefuseAFolderOutsideTheManagedRoot) {
  test::UserProfile profile;
  // A real, existing folder is used, so the refusal is due to its place and not to its absence.
  testing::TempDir elsewhere("pelko-elsewhere");
  auto first = test::invoke(profile, {"initialize_fresh_database"});
  ASSERT_EQ(first.status, 0) << first.describe();
  ASSERT_NO_FATAL_FAILURE(set_folder(profile, elsewhere.path()));
  auto run = test::invoke(profile, {"api_save_meeting_summary_language " + meeting(R"(, "summaryLanguage": "de")")});
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.error("api_save_meeting_summary_language"),
            "Recording folder is unavailable or outside Pelko's managed storage");
  // The refusal must come before any write, so not even an empty metadata file may appear there.
  EXPECT_FALSE(fs::exists(elsewhere.path() / "metadata.json"));
}

}  // namespace
}  // namespace pelko::summary::language
