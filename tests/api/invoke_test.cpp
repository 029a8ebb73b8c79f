// Every meeting read, search and maintenance command through pelko-invoke,
// against a fresh database with its sample meeting. A stand-in xdg-open on
// the PATH writes down what it was asked to open, so nothing really opens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs pelko-invoke with lists of command steps and checks the answers, the exit status and the
// log text. The first test sends one long list in a single run and then looks up each answer by
// command name and call number, so adding or moving a step can shift the numbers used in the
// checks. Its steps build on each other: the rename comes before the second listing, the deletion
// before the third. The second test spreads three runs over one profile, because each run works on
// the database the one before it left.
constexpr const char* kSample = "meeting-sample-0001";

TEST(ApiCommandsThroughPelkoInvoke, ReadSearchRenameOpenAndDelete) {
  test::UserProfile profile;
  testing::TempDir bin("pelko-fake-bin");
  const fs::path record = bin.path() / "opened";
  {
    // The inner block closes the stream, so the script is completely written before anything can
    // run it.
    std::ofstream script(bin.path() / "xdg-open");
    // The script writes the argument count, then each argument on its own line. It appends, so a
    // second launch would add lines instead of hiding the first.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << record.string() << "'\n";
  }
  // A newly written file has no execute permission, and without it the script could not be
  // launched from the PATH.
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  test::InvokeOptions options;
  options.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");

  // Only the key and its value, without braces, so that each step can add further keys before
  // closing the object.
  const std::string id = std::string(R"("meetingId": ")") + kSample + "\"";
  auto run = test::invoke(
      profile,
      {
          "initialize_fresh_database",
          "api_get_meetings",
          "api_get_meeting {" + id + R"(, "authToken": "ignored"})",
          "api_get_meeting_metadata {" + id + "}",
          "api_get_meeting_transcripts {" + id + R"(, "limit": 5, "offset": 0})",
          "api_get_meeting_transcripts {" + id + R"(, "limit": 5, "offset": 10})",
          "api_get_meeting_transcripts {" + id + R"(, "limit": "5", "offset": 0})",
          "api_get_meeting_transcripts {" + id + R"(, "limit": 5, "offset": 0, "after": "sample-seg-09"})",
          "api_get_meeting_transcripts {" + id + R"(, "limit": 5, "offset": 0, "after": "sample-seg-99"})",
          R"(api_search_transcripts {"query": "revised budget"})",
          R"(api_search_evidence {"query": "vendor confirmation"})",
          R"(api_search_evidence {"query": "?"})",
          "api_save_meeting_title {" + id + R"(, "title": "Renamed launch"})",
          R"(api_save_meeting_title {"meetingId": "meeting-unknown", "title": "x"})",
          "api_get_meetings",
          "open_meeting_folder {" + id + "}",
          R"(open_external_url {"url": "https://github.com/"})",
          R"(open_external_url {"url": "http://github.com/"})",
          R"(open_external_url {"url": "https://github.com/?a&b"})",
          "api_delete_meeting {" + id + "}",
          "api_delete_meeting {" + id + "}",
          "api_get_meeting {" + id + "}",
          "api_get_meetings",
      },
      options);
  // Several steps are meant to fail, yet the run exits with 0: a command's error is part of its
  // answer, not a failure of the run.
  ASSERT_EQ(run.status, 0) << run.describe();

  // The number counts from zero over all calls of that command, failed ones included. The refused
  // text limit is call 2 of api_get_meeting_transcripts, so the first page read with "after" is
  // call 3.
  auto ok = [&](std::string_view command, std::size_t nth = 0) { return run.ok(command, nth); };
  auto error = [&](std::string_view command, std::size_t nth = 0) { return run.error(command, nth); };

  EXPECT_TRUE(ok("initialize_fresh_database").is_null());
  // Compares the whole list, so an extra field or a second meeting would fail here too.
  EXPECT_EQ(ok("api_get_meetings"), json::parse(R"([{"id": "meeting-sample-0001", "title": "Sample — Q3 launch planning"}])"));

  const json meeting = ok("api_get_meeting");
  EXPECT_EQ(meeting["title"], "Sample — Q3 launch planning");
  // Printed with its keys in the order the command wrote them, as the page gets it.
  EXPECT_EQ(run.ok_keys("api_get_meeting"),
            (std::vector<std::string>{"id", "title", "created_at", "updated_at", "transcripts"}));
  // Stops the test on a wrong size, because indexing a const json array past its end is undefined.
  ASSERT_EQ(meeting["transcripts"].size(), 14u);
  EXPECT_EQ(meeting["transcripts"][0]["id"], "sample-seg-01");
  EXPECT_EQ(meeting["transcripts"][0]["audio_start_time"], 0.0);

  const json meta = ok("api_get_meeting_metadata");
  EXPECT_EQ(meta["id"], kSample);
  EXPECT_EQ(meta["created_at"], meeting["created_at"]);
  // The key is left out, not sent as null. The sample has no recording folder, which is also why
  // open_meeting_folder is refused further down.
  EXPECT_FALSE(meta.contains("folder_path"));

  const json first = ok("api_get_meeting_transcripts", 0);
  EXPECT_EQ(first["transcripts"].size(), 5u);
  EXPECT_EQ(first["total_count"], 14);
  EXPECT_EQ(first["has_more"], true);
  // Offset 10 of 14 segments leaves 4, fewer than the limit of 5, so the page starts at segment 11
  // and nothing follows it.
  const json last = ok("api_get_meeting_transcripts", 1);
  EXPECT_EQ(last["transcripts"].size(), 4u);
  EXPECT_EQ(last["transcripts"][0]["id"], "sample-seg-11");
  EXPECT_EQ(last["has_more"], false);
  EXPECT_FALSE(error("api_get_meeting_transcripts", 2).empty());  // a text where a number belongs
  // Read on from a segment: the next page, without a count.
  const json after = ok("api_get_meeting_transcripts", 3);
  // After segment 09 come 10 to 14, exactly the limit of 5. A full page must still report has_more
  // as false when it ends on the last segment.
  ASSERT_EQ(after["transcripts"].size(), 5u);
  EXPECT_EQ(after["transcripts"][0]["id"], "sample-seg-10");
  EXPECT_EQ(after["has_more"], false);
  EXPECT_EQ(run.ok_keys("api_get_meeting_transcripts", 3), (std::vector<std::string>{"transcripts", "has_more"}));
  EXPECT_EQ(error("api_get_meeting_transcripts", 4),
            "Failed to retrieve transcripts: encountered unexpected or invalid data: the segment to continue after "
            "is not a live segment of this meeting");

  const json found = ok("api_search_transcripts");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], kSample);
  EXPECT_EQ(found[0]["matchedIn"], "transcript");
  const json evidence = ok("api_search_evidence", 0);
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0]["id"], kSample);
  EXPECT_EQ(evidence[0]["sourceChunkId"], "sample-seg-10");
  EXPECT_EQ(evidence[0]["audioStartTime"], 480.0);
  // A query of punctuation alone gives an empty list, not an error.
  EXPECT_EQ(ok("api_search_evidence", 1), json::array());

  EXPECT_EQ(ok("api_save_meeting_title"), json::parse(R"({"message": "Meeting title saved successfully"})"));
  EXPECT_EQ(error("api_save_meeting_title", 1), "Meeting not found");
  // The second listing ran after the rename, so it shows that the title was stored and not just
  // acknowledged.
  EXPECT_EQ(ok("api_get_meetings", 1)[0]["title"], "Renamed launch");

  EXPECT_EQ(error("open_meeting_folder"), "Recording folder path not available for this meeting");
  EXPECT_TRUE(ok("open_external_url", 0).is_null());
  // The same address passes with https and is refused with http. The third link has the permitted
  // scheme and host but fails on its characters, with a message of its own.
  EXPECT_EQ(error("open_external_url", 1), "External link is not permitted");
  EXPECT_EQ(error("open_external_url", 2), "External link contains unsupported characters");

  const json deleted = ok("api_delete_meeting", 0);
  EXPECT_EQ(deleted["already_absent"], false);
  EXPECT_EQ(deleted["status"], "success");
  EXPECT_EQ(deleted["scope"], "sqlite_fts_wal_and_pelko_managed_recording_artifacts");
  // The deletion report lists its keys sorted: that is the order it writes them in.
  EXPECT_EQ(run.ok_keys("api_delete_meeting"),
            (std::vector<std::string>{"already_absent", "managed_files_removed", "message", "retained_user_entries",
                                      "scope", "status", "storage_limitations"}));
  // Deleting again is a success that reports the meeting as already gone, so a caller can repeat
  // the request. Reading the deleted meeting, by contrast, is an error.
  EXPECT_EQ(ok("api_delete_meeting", 1)["already_absent"], true);
  EXPECT_EQ(ok("api_delete_meeting", 1)["message"], "No meeting with this id was found: nothing was deleted");
  EXPECT_EQ(error("api_get_meeting", 1), "Meeting not found");
  EXPECT_EQ(ok("api_get_meetings", 2), json::array());

  // Only the permitted link reached the stand-in, as its one argument; the
  // folder refusal and the refused links launched nothing.
  std::ifstream in(record);
  // Had nothing been launched, the record would not exist and this text would stay empty, so the
  // comparison below also proves that one launch took place.
  std::stringstream opened;
  opened << in.rdbuf();
  EXPECT_EQ(opened.str(), "1\nhttps://github.com/\n");

  // Nothing the user typed reached the log.
  EXPECT_EQ(run.stderr_text.find("revised budget"), std::string::npos);
  EXPECT_EQ(run.stderr_text.find("Renamed launch"), std::string::npos);
  // The log gives the length of the query in place of its text: "revised budget" is 7 + 1 + 6 = 14
  // characters.
  EXPECT_NE(run.stderr_text.find("api_search_transcripts called (query_chars=14, auth_token_present=false)"),
            std::string::npos)
      << run.stderr_text;
}

// The arguments are read like the page's: a key given twice refuses the step by
// name before anything starts, and the meeting keeps its title.
TEST(ApiCommandsThroughPelkoInvoke, AKeyGivenTwiceIsRefusedByNameAndChangesNothing) {
  test::UserProfile profile;
  const std::string id = std::string(R"("meetingId": ")") + kSample + "\"";
  // Creates the sample meeting in a run of its own, so that the refused run has a stored title it
  // could have changed.
  ASSERT_EQ(test::invoke(profile, {"initialize_fresh_database"}).status, 0);

  // A reader that kept the last of two equal keys would rename the meeting to "Second" without
  // complaint.
  auto refused = test::invoke(profile, {"api_save_meeting_title {" + id + R"(, "title": "First", "title": "Second"})"});
  EXPECT_EQ(refused.status, 2) << refused.describe();
  // No answer lines at all: the run stopped before its first step, unlike a failing command, which
  // answers with an error and leaves the status at 0.
  EXPECT_TRUE(refused.lines.empty()) << refused.describe();
  EXPECT_NE(refused.stderr_text.find("duplicate field `title`"), std::string::npos) << refused.describe();

  // A third run reads the title back from the database, since the refused run gave no answer to
  // check.
  auto after = test::invoke(profile, {"api_get_meeting {" + id + "}"});
  ASSERT_EQ(after.status, 0) << after.describe();
  EXPECT_EQ(after.ok("api_get_meeting")["title"], "Sample — Q3 launch planning");
}

}  // namespace
}  // namespace pelko::api
