// The summary-language keys of metadata.json: reading, the atomic rewrite
// that keeps every other member, and the one lock shared with the
// recording's own writes of the file.

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <atomic>

#include <fstream>
#include <sstream>
#include <thread>

#include "recording/files/recording_files.hpp"
#include "support/fault_injection.hpp"
#include "support/temp_dir.hpp"
#include "summary/language/metadata.hpp"

namespace pelko::summary::language {
namespace {

namespace fs = std::filesystem;
using pelko::testing::HookedFileOperations;
using pelko::testing::TempDir;

// Binary mode keeps every byte, so a test can show that a file was left exactly as it was.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on hand for the next reader.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Lists the names in a folder. The order of a directory iterator is unspecified, hence the sort.
// Tests use it to show that no temporary file stays beside metadata.json.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A missing file, a missing key, a blank value or a value of the wrong type all read as no
// language. An unknown code and broken JSON are errors instead.
TEST(ReadLanguageFromMetadata, ReadsNormalisedOrNothing) {
  TempDir dir("pelko-lang");
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> language;
    std::string error;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"stored with spaces and capitals", R"({"summary_language": " EN "})", "en", ""},
      {"a number", R"({"summary_language": 7})", std::nullopt, ""},
      {"blank", R"({"summary_language": "  "})", std::nullopt, ""},
      {"absent", R"({"status": "completed"})", std::nullopt, ""},
      {"root not an object", R"(["summary_language"])", std::nullopt, ""},
      {"not a summary language", R"({"summary_language": "xx"})", std::nullopt, "Unsupported summary language: xx"},
      {"not JSON", "{", std::nullopt, "Failed to parse metadata.json"},
  };
  for (const auto& c : cases) {
    // Each row starts without a file, so the row that has none does not see the text of another;
    // removing a missing file is no error.
    fs::remove(dir.path() / "metadata.json");
    if (c.file) write_file(dir.path() / "metadata.json", *c.file);
    auto r = read_language_from_metadata(dir.path(), kSummaryLanguageKey);
    // An empty error in a row means that the read must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.language) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(WriteLanguageToMetadata, RewritesTheWholeFileSortedAndKeepsOtherMembers) {
  TempDir dir("pelko-lang");
  const fs::path file = dir.path() / "metadata.json";
  // The members are out of order on purpose, and one is nested and one is null: the rewrite must
  // sort them and lose neither.
  write_file(file, R"({"version":"1.0","status":"completed","devices":{"microphone":"Mic"},"meeting_id":null})");
  ASSERT_TRUE(write_language_to_metadata(dir.path(), kSummaryLanguageKey, "pt_BR"));
  ASSERT_TRUE(write_language_to_metadata(dir.path(), kDetectedSummaryLanguageKey, "zh_TW"));
  EXPECT_EQ(read_file(file),
            "{\n  \"detected_summary_language\": \"zh-tw\",\n  \"devices\": {\n    \"microphone\": \"Mic\"\n  },\n"
            "  \"meeting_id\": null,\n  \"status\": \"completed\",\n  \"summary_language\": \"pt\",\n"
            "  \"version\": \"1.0\"\n}");
  // Writing no language clears this key and leaves the detected one alone.
  ASSERT_TRUE(write_language_to_metadata(dir.path(), kSummaryLanguageKey, std::nullopt));
  EXPECT_EQ(read_language_from_metadata(dir.path(), kSummaryLanguageKey).value(), std::nullopt);
  EXPECT_EQ(read_language_from_metadata(dir.path(), kDetectedSummaryLanguageKey).value(), "zh-tw");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"metadata.json"});
}

// A folder without metadata.json is accepted, and the new file holds only the language key.
TEST(WriteLanguageToMetadata, AMissingFileStartsEmpty) {
  TempDir dir("pelko-lang");
  ASSERT_TRUE(write_language_to_metadata(dir.path(), kSummaryLanguageKey, "zh-CN"));
  EXPECT_EQ(read_file(dir.path() / "metadata.json"), "{\n  \"summary_language\": \"zh\"\n}");
}

TEST(WriteLanguageToMetadata, AnyFailureLeavesTheFileAsItWas) {
  TempDir dir("pelko-lang");
  const fs::path file = dir.path() / "metadata.json";
  const struct {
    std::string name;
    std::string before;
    std::optional<std::string> code;
    std::string error;
  } cases[] = {
      {"unknown code", R"({"a":1})", "klingon", "Unsupported summary language: klingon"},
      {"spaces", R"({"a":1})", "   ", "Unsupported summary language: empty"},
      {"not JSON", "{oops", "en", "Failed to parse metadata.json"},
      {"root not an object", "[1,2]", "en", "Failed to parse metadata.json: root value must be a JSON object"},
  };
  for (const auto& c : cases) {
    write_file(file, c.before);
    auto r = write_language_to_metadata(dir.path(), kSummaryLanguageKey, c.code);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(read_file(file), c.before) << c.name;
    // A failed write may not leave a temporary file either.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"metadata.json"}) << c.name;
  }
}

// Only a missing file is an empty document: a file that cannot be read is an
// error, never replaced by a document holding the language alone.
TEST(WriteLanguageToMetadata, AnUnreadableFileIsAnErrorNotAnEmptyDocument) {
  TempDir dir("pelko-lang");
  const fs::path file = dir.path() / "metadata.json";
  fs::create_directory(file);  // opens, but reading it fails
  // The inner file is there to show that the failed write did not clear or replace the directory.
  write_file(file / "inside", "kept");
  auto r = write_language_to_metadata(dir.path(), kSummaryLanguageKey, "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read " + file.string());
  EXPECT_EQ(read_file(file / "inside"), "kept");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"metadata.json"});
  // Reading follows the same rule: only a missing file means no language, and one that cannot be
  // read is an error.
  auto read = read_language_from_metadata(dir.path(), kSummaryLanguageKey);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Failed to read " + file.string());
}

TEST(WriteLanguageToMetadata, AFailedRenameRemovesTheTemporaryFile) {
  TempDir dir("pelko-lang");
  const fs::path file = dir.path() / "metadata.json";
  write_file(file, R"({"a":1})");
  // Only the last step fails, the rename onto metadata.json. By then the new text is already in a
  // temporary file, which the write has to remove itself.
  HookedFileOperations ops(HookedFileOperations::fail(HookedFileOperations::Op::Rename, file));
  auto r = write_language_to_metadata(dir.path(), kSummaryLanguageKey, "en", ops);
  ASSERT_FALSE(r);
  // The temporary file lies in the same folder and is named .metadata.json. plus a varying part
  // plus .tmp, so only the two ends of the message are compared.
  EXPECT_TRUE(r.error().message().starts_with("Failed to replace " + file.string() + " with " +
                                              (dir.path() / ".metadata.json.").string()))
      << r.error();
  EXPECT_TRUE(r.error().message().ends_with(".tmp"));
  EXPECT_EQ(read_file(file), R"({"a":1})");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"metadata.json"});
}

// The recording's rewrite of metadata.json waits while a language write holds
// the shared lock, so it can never slip between that write's read and rename.
TEST(WriteLanguageToMetadata, SharesOneLockWithTheRecordingsWrites) {
  TempDir dir("pelko-lang");
  // The test itself holds the lock, in the place of a language write that is under way.
  std::unique_lock held(recording::metadata_json_mutex());
  std::atomic<bool> done = false;
  std::thread recording([&] {
    recording::RecordingMetadata m;
    // This value is the mark by which the last checks find the recording's own member again.
    m.workspace_id = "w";
    (void)recording::write_metadata_json(dir.path(), m);
    done = true;
  });
  // Gives the thread time to reach the lock. A thread that starts late cannot make the two checks
  // below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(dir.path() / "metadata.json"));
  // The lock must be released before the join, or the two threads would wait for each other for
  // ever.
  held.unlock();
  recording.join();
  EXPECT_TRUE(done);
  // Many writers at once: every key one of them set is there afterwards.
  std::vector<std::thread> writers;
  // Even writers set the summary language to "fr" and odd ones the detected language to "de".
  // Eight writers with 20 writes each make 160 rewrites of one file. If the read and the rename
  // were not under one lock, a writer could put back an older document and lose the other key.
  const std::array<std::string_view, 2> keys{kSummaryLanguageKey, kDetectedSummaryLanguageKey};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(write_language_to_metadata(dir.path(), keys[i % 2], i % 2 ? "de" : "fr"));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(read_language_from_metadata(dir.path(), kSummaryLanguageKey).value(), "fr");
  EXPECT_EQ(read_language_from_metadata(dir.path(), kDetectedSummaryLanguageKey).value(), "de");
  const std::string text = read_file(dir.path() / "metadata.json");
  // The member written by the recording has survived all the language rewrites.
  EXPECT_NE(text.find("\"workspace_id\": \"w\""), std::string::npos);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"metadata.json"});
}

}  // namespace
}  // namespace pelko::summary::language
