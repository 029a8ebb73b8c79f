// The meeting read, search and maintenance commands on a real database, with
// a recording stand-in for the file manager and the browser.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "api/external_link.hpp"
#include "api/maintenance_commands.hpp"
#include "api/meeting_commands.hpp"
#include "api/search_commands.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/transcript.hpp"

namespace pelko::api {
namespace {

namespace fs = std::filesystem;
using database::repositories::RepositoryTest;
using database::repositories::TranscriptSegment;
using database::repositories::TranscriptsRepository;

// Writes down every argument it is asked to launch; can be told to fail.
struct RecordingLauncher {
  // Holds the arguments of successful launches only, in the order they came. An empty list after a
  // refusal shows that nothing was started.
  std::vector<std::string> launched;
  bool fail = false;
  // The returned function keeps a pointer to this object, so the object must stay where it is and
  // outlive the function. The tests declare it as a local and pass launcher() straight into the
  // command.
  process::Launcher launcher() {
    return [this](const std::string& argument) -> Status {
      // Fails before the argument is written down, so a failed launch leaves no trace in launched.
      if (fail) return std::unexpected(Error("No such file or directory"));
      launched.push_back(argument);
      return {};
    };
  }
};

// The fixture beneath supplies the database pool, the manager, a temporary directory and two
// callers, a_ and b_, who belong to different workspaces. What save stores belongs to a_, so b_
// serves to show that another workspace cannot reach it.
class ApiCommandsTest : public RepositoryTest {
 protected:
  // A failed save is reported here and gives an empty id, so the test goes on and its later checks
  // fail too. When no folder is given, the meeting is stored without one.
  std::string save(const std::string& title, const std::vector<TranscriptSegment>& segs,
                   const std::optional<std::string>& folder = std::nullopt) {
    auto id = TranscriptsRepository::save_transcript(pool(), a_, title, segs, folder);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  // Nothing the user typed or named may reach a command's log line.
  static void expect_not_logged(const log::Capture& capture, const std::vector<std::string>& secrets) {
    for (const auto& line : capture.lines()) {
      // Only INFO, WARN and ERROR lines written under this one log target are checked; lines of
      // other targets or levels are passed over.
      if (!line.starts_with("INFO app_lib::api::api") && !line.starts_with("WARN app_lib::api::api") &&
          !line.starts_with("ERROR app_lib::api::api"))
        continue;
      for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
    }
  }
};

TEST_F(ApiCommandsTest, ReadCommandsShapeTheirRepliesAndRefuseAsTheInterfaceExpects) {
  log::Capture capture;
  EXPECT_EQ(api_get_meetings(pool(), a_, false).value().dump(), "[]");
  EXPECT_TRUE(capture.contains("INFO app_lib::api::api: Successfully got 0 meetings"));

  // The first segment keeps its times and the second loses all three, so that the replies below
  // show both shapes.
  auto segs = segments(2);
  segs[1].audio_start_time.reset();
  segs[1].audio_end_time.reset();
  segs[1].duration.reset();
  const auto id = save("Secret title", segs);
  const auto folder_id = save("Other", {}, "/somewhere/else");

  const auto list = api_get_meetings(pool(), a_, true).value();
  ASSERT_EQ(list.size(), 2u);
  // The expected text takes its values from the reply itself. What is really compared is the
  // shape: an entry has id and title, in that order, and nothing else.
  EXPECT_EQ(list[0].dump(), nlohmann::ordered_json({{"id", list[0]["id"]}, {"title", list[0]["title"]}}).dump());
  EXPECT_TRUE(capture.contains("api_get_meetings called with auth_token(native) : true"));

  const auto details = api_get_meeting(pool(), a_, id, false).value();
  // Collects the keys in the order of the reply, because the order is part of what is promised and
  // comparing the objects by value could miss a change.
  std::vector<std::string> keys;
  for (const auto& [k, v] : details.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at", "transcripts"}));
  EXPECT_TRUE(details["created_at"].get<std::string>().ends_with("+00:00"));
  // Segments get ids of their own when saved.
  const std::string id0 = details["transcripts"][0]["id"];
  const std::string id1 = details["transcripts"][1]["id"];
  // Compared as text, which also fixes the order of the keys and that whole seconds are written as
  // 0.0 and 1.0, not 0 and 1.
  EXPECT_EQ(details["transcripts"][0].dump(),
            R"({"id":")" + id0 +
                R"(","text":"segment 0","timestamp":"00:00","audio_start_time":0.0,"audio_end_time":1.0,"duration":1.0})");
  // Times that are not known are left out altogether; they do not appear as null.
  EXPECT_EQ(details["transcripts"][1].dump(), R"({"id":")" + id1 + R"(","text":"segment 1","timestamp":"00:01"})");

  const auto meta = api_get_meeting_metadata(pool(), a_, id).value();
  EXPECT_EQ(meta.size(), 4u);
  // The same rule as for the times: a meeting without a folder has no folder_path key, while the
  // one saved with a folder shows it.
  EXPECT_FALSE(meta.contains("folder_path"));
  EXPECT_EQ(meta["created_at"], details["created_at"]);
  EXPECT_EQ(api_get_meeting_metadata(pool(), a_, folder_id).value()["folder_path"], "/somewhere/else");

  // The inner text is the same for all three commands, and each puts its own words in front. Ids
  // of only spaces are refused like an empty one, before they could count as an unknown meeting.
  const std::string blank_error = "encountered unexpected or invalid data: meeting_id cannot be empty";
  EXPECT_EQ(api_get_meeting(pool(), a_, "  ", false).error().message(), "Failed to retrieve meeting: " + blank_error);
  EXPECT_EQ(api_get_meeting_metadata(pool(), a_, "").error().message(),
            "Failed to retrieve meeting metadata: " + blank_error);
  EXPECT_EQ(api_get_meeting_transcripts(pool(), a_, " ", 1, 0).error().message(),
            "Failed to retrieve transcripts: " + blank_error);
  EXPECT_TRUE(capture.contains("ERROR app_lib::api::api: Error retrieving workspace-scoped meeting: " + blank_error));

  // Another workspace's meeting is not found, exactly like an unknown one.
  EXPECT_EQ(api_get_meeting(pool(), b_, id, false).error().message(), "Meeting not found");
  EXPECT_EQ(api_get_meeting_metadata(pool(), a_, "meeting-unknown").error().message(), "Meeting not found");
  EXPECT_TRUE(capture.contains("WARN app_lib::api::api: Workspace-scoped meeting was not found"));
  EXPECT_TRUE(capture.contains("WARN app_lib::api::api: Workspace-scoped meeting metadata was not found"));
  // The meeting's id counts as private here, along with its title and its text.
  expect_not_logged(capture, {id, "Secret title", "segment 0"});
}

// A reader who adds the length of each page to the offset must reach the end. That needs at least
// one segment per page while any are left, and has_more true exactly as long as offset plus length
// is below the total.
TEST_F(ApiCommandsTest, TranscriptPagesAlwaysMoveForward) {
  const auto id = save("long", segments(120));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // An empty first_text marks a row whose page has no segments, so the first element is not looked
  // at.
  struct PageCase {
    std::int64_t limit, offset;
    std::size_t length;
    std::string first_text;
    bool has_more;
  };
  const PageCase cases[] = {
      {50, 0, 50, "segment 0", true},
      {50, 70, 50, "segment 70", false},  // 70 + 50 is not below 120
      {50, 100, 20, "segment 100", false},
      {50, 119, 1, "segment 119", false},
      {50, 120, 0, "", false},
      {0, 0, 1, "segment 0", true},        // a limit of 0 still reads one segment
      {0, 119, 1, "segment 119", false},   // and so reaches the end
      {-1, 0, 1, "segment 0", true},       // a negative limit too
      {50, -10, 50, "segment 0", true},    // a negative offset counts as 0
      {kMax, 0, 120, "segment 0", false},
      {kMax, kMax, 0, "", false},   // no overflow in offset + length
      {1, kMax, 0, "", false},
  };
  for (const auto& c : cases) {
    auto page = api_get_meeting_transcripts(pool(), a_, id, c.limit, c.offset).value();
    const std::string where = "limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset);
    EXPECT_EQ(page["transcripts"].size(), c.length) << where;
    // The total is that of the whole meeting, even when the page itself is empty or lies past the
    // end.
    EXPECT_EQ(page["total_count"], 120) << where;
    EXPECT_EQ(page["has_more"], c.has_more) << where;
    if (!c.first_text.empty()) {
      EXPECT_EQ(page["transcripts"][0]["text"], c.first_text) << where;
    }
  }
  // A meeting that is not there is not one without transcripts.
  auto unknown = api_get_meeting_transcripts(pool(), a_, "meeting-unknown", 10, 0);
  ASSERT_FALSE(unknown) << unknown->dump();
  EXPECT_EQ(unknown.error().message(), "Meeting not found");
}

// Both searches are covered: the plain one gives five keys per hit, and the evidence search adds
// the source chunk and the start time. Their log lines give the number of characters in the query
// and of results, so that calls can be followed without their content.
TEST_F(ApiCommandsTest, SearchesLogTheQueryLengthNeverTheQuery) {
  auto segs = segments(2);
  segs[0].text = "the quarterly budget review";
  segs[1].text = "budget without a start";
  // Gives the evidence search a hit without a start time.
  segs[1].audio_start_time.reset();
  const auto id = save("Budget", segs);

  // Starts after the meeting is saved, so only the searches are looked at.
  log::Capture capture;
  // The stored text has a small q, so the hit also shows that case does not matter.
  const auto hits = api_search_transcripts(pool(), a_, "Quarterly", true).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], id);
  EXPECT_EQ(hits[0]["matchedIn"], "transcript");
  std::vector<std::string> keys;
  for (const auto& [k, v] : hits[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "matchContext", "timestamp", "matchedIn"}));
  // Quarterly has nine letters.
  EXPECT_TRUE(capture.contains("api_search_transcripts called (query_chars=9, auth_token_present=true)"));
  EXPECT_TRUE(capture.contains("Search completed successfully with 1 results."));

  const auto evidence = api_search_evidence(pool(), a_, "without").value();
  ASSERT_EQ(evidence.size(), 1u);
  keys.clear();
  for (const auto& [k, v] : evidence[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "matchContext", "timestamp", "matchedIn", "sourceChunkId",
                                            "audioStartTime"}));
  // Unlike in the meeting's details, an unknown start time keeps its key here and is null. The
  // next line shows the other case, a start at 0.0, which must not be mistaken for unknown.
  EXPECT_TRUE(evidence[0]["audioStartTime"].is_null());
  EXPECT_EQ(api_search_evidence(pool(), a_, "quarterly").value()[0]["audioStartTime"], 0.0);

  // Characters, not bytes; a query of only punctuation finds nothing.
  EXPECT_EQ(api_search_evidence(pool(), a_, "bütçe ∑").value().size(), 0u);
  // Five letters, a space and the sign make 7 characters. In UTF-8 the same query takes 11 bytes,
  // since ü and ç need two each and ∑ three.
  EXPECT_TRUE(capture.contains("api_search_evidence called (query_chars=7)"));
  EXPECT_EQ(api_search_evidence(pool(), a_, "?!").value().size(), 0u);
  EXPECT_TRUE(capture.contains("Evidence search completed successfully with 0 results"));
  EXPECT_EQ(api_search_transcripts(pool(), a_, "   ", false).value().size(), 0u);
  expect_not_logged(capture, {"Quarterly", "quarterly", "without", "bütçe"});

  // A copy of the caller with no roles left: the workspace is still the right one, so the refusal
  // below comes from the missing roles alone.
  AuthContext nobody = a_;
  nobody.roles.clear();
  EXPECT_EQ(api_search_evidence(pool(), nobody, "budget").error().message(),
            "Not authorized to search meeting evidence");
}

TEST_F(ApiCommandsTest, RenameAndDelete) {
  const auto id = save("old", segments(1));
  log::Capture capture;
  EXPECT_EQ(api_save_meeting_title(pool(), a_, id, "New name", true).value().dump(),
            R"({"message":"Meeting title saved successfully"})");
  // Read back through the other command, so the new title is known to be stored and not only
  // confirmed.
  EXPECT_EQ(api_get_meeting(pool(), a_, id, false).value()["title"], "New name");
  // A meeting of another workspace answers as if it did not exist, so the reply does not reveal
  // that it does.
  EXPECT_EQ(api_save_meeting_title(pool(), b_, id, "x", false).error().message(), "Meeting not found");
  EXPECT_TRUE(capture.contains("ERROR app_lib::api::api: No workspace-scoped meeting found for title update"));
  EXPECT_EQ(api_save_meeting_title(pool(), a_, "  ", "x", false).error().message(),
            "Failed to update meeting: encountered unexpected or invalid data: meeting_id cannot be empty");

  // The same workspace with a smaller role. The meeting survives this attempt, which the next
  // deletion proves by answering already_absent false.
  AuthContext viewer = a_;
  viewer.roles = {Role::Viewer};
  EXPECT_EQ(api_delete_meeting(*manager_, viewer, id, false, {dir_ / "recordings"}).error().message(),
            "Not authorized to delete meetings");

  const auto deleted = api_delete_meeting(*manager_, a_, id, false, {dir_ / "recordings"}).value();
  // nlohmann::json keeps its keys sorted, so parsing and writing the reply again changes nothing
  // only if it was sorted before.
  EXPECT_EQ(deleted.dump(), nlohmann::json::parse(deleted.dump()).dump()) << "keys come sorted";
  EXPECT_EQ(deleted["already_absent"], false);
  EXPECT_EQ(deleted["status"], "success");
  EXPECT_TRUE(capture.contains("INFO app_lib::api::api: Verified local meeting deletion completed (already_absent=false"));
  // A retry succeeds, and says that it found nothing to delete.
  const auto again = api_delete_meeting(*manager_, a_, id, false, {dir_ / "recordings"}).value();
  EXPECT_EQ(again["already_absent"], true);
  EXPECT_EQ(again["managed_files_removed"], 0);
  EXPECT_EQ(again["message"], "No meeting with this id was found: nothing was deleted");

  // Here the caller gets one fixed text. The other commands pass on why a blank id was refused; a
  // deletion that fails says only that it failed.
  EXPECT_EQ(api_delete_meeting(*manager_, a_, " ", false, {dir_ / "recordings"}).error().message(),
            database::kMeetingDeletionFailedText);
  EXPECT_TRUE(capture.contains("ERROR app_lib::api::api: Verified local meeting deletion failed; no success was reported"));
  expect_not_logged(capture, {id, "New name"});
}

TEST_F(ApiCommandsTest, OpenFolderLaunchesOnlyAFolderProvenInsideTheRoot) {
  // Two links test both directions: linked lies inside the root but leads out of it, while
  // root-link lies outside and leads to the root.
  const fs::path root = dir_ / "pelko-recordings";
  fs::create_directories(root / "Meeting 1");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root / "linked");
  fs::create_directory_symlink(root, dir_ / "root-link");
  const std::string refused = "Recording folder is unavailable or outside Pelko's managed storage";

  struct FolderCase {
    std::optional<std::string> folder;
    std::string expected_error;  // empty: accepted
  };
  // A folder must pass by its written path as well as by where it really is. linked fails on the
  // second, root-link/Meeting 1 on the first, although it is the very folder the first row
  // accepts. The root itself is refused, since only a folder below it can belong to a meeting, and
  // so is a folder that does not exist.
  const FolderCase cases[] = {
      {(root / "Meeting 1").string(), ""},
      {std::nullopt, "Recording folder path not available for this meeting"},
      {(dir_ / "outside").string(), refused},
      {(root / "linked").string(), refused},
      {(dir_ / "root-link" / "Meeting 1").string(), refused},
      {root.string(), refused},
      {(root / "missing").string(), refused},
      {"relative/folder", refused},
      {(root / "Meeting 1" / ".." / "Meeting 1").string(), refused},  // only plain names below the root
  };
  // Each row saves a meeting of its own, with a new launcher and a new capture, so launches and
  // log lines belong to one row only.
  for (const auto& c : cases) {
    const auto id = save("m", {}, c.folder);
    RecordingLauncher launcher;
    log::Capture capture;
    auto reply = open_meeting_folder(pool(), a_, id, {root}, launcher.launcher());
    const std::string where = c.folder.value_or("(none)");
    if (c.expected_error.empty()) {
      ASSERT_TRUE(reply) << where << ": " << reply.error();
      EXPECT_TRUE(reply->is_null());
      // What is launched is the resolved path, not the text stored with the meeting.
      EXPECT_EQ(launcher.launched, (std::vector<std::string>{fs::canonical(root / "Meeting 1").string()})) << where;
      EXPECT_TRUE(capture.contains("Successfully opened the configured meeting folder"));
    } else {
      ASSERT_FALSE(reply) << where;
      EXPECT_EQ(reply.error().message(), c.expected_error) << where;
      EXPECT_TRUE(launcher.launched.empty()) << where;
    }
    // A meeting without any folder is not in this group: it has its own message and is no rejected
    // path.
    if (c.expected_error == refused) {
      EXPECT_TRUE(capture.contains("WARN app_lib::api::api: Rejected an untrusted meeting recording folder"));
    }
    expect_not_logged(capture, {id, (dir_ / "outside").string()});
  }

  RecordingLauncher launcher;
  // Both lookups end before a folder is known, so nothing can be launched; the check after them
  // covers the two together.
  EXPECT_EQ(open_meeting_folder(pool(), a_, "meeting-unknown", {root}, launcher.launcher()).error().message(),
            "Meeting not found");
  EXPECT_EQ(open_meeting_folder(pool(), a_, "", {root}, launcher.launcher()).error().message(),
            "Database error: encountered unexpected or invalid data: meeting_id cannot be empty");
  EXPECT_TRUE(launcher.launched.empty());

  // The folder is accepted this time and only the launch fails. The launcher's own reason is
  // passed on behind a fixed beginning.
  launcher.fail = true;
  const auto id = save("m", {}, (root / "Meeting 1").string());
  EXPECT_EQ(open_meeting_folder(pool(), a_, id, {root}, launcher.launcher()).error().message(),
            "Failed to open folder: No such file or directory");
}

// The link is either launched in a normalized form or refused with one of four texts, and a
// refusal never reaches the launcher. The texts also show the order of the checks: characters
// first, then the form of the URL, then scheme, port, user, query and fragment, and the host last.
TEST(ExternalLink, Table) {
  constexpr std::string_view kChars = "External link contains unsupported characters";
  constexpr std::string_view kInvalid = "External link must be a valid HTTPS URL";
  constexpr std::string_view kNotPermitted = "External link is not permitted";
  constexpr std::string_view kHostNotPermitted = "External link host is not permitted";
  // expected has two meanings, and accepted chooses between them: the launched text, or the
  // message of the refusal.
  struct LinkCase {
    std::string_view link;
    std::string_view expected;  // the text launched, or the refusal
    bool accepted;
  };
  // Accepted links are launched as parsed, not as typed: the host in small letters, port 443 and
  // outer spaces gone, a/.. resolved and a space written as %20. The first refused row has a query
  // too, but its & is found earlier. A bare # or ? is enough to refuse. Hosts must match a
  // permitted name as a whole, so gist.github.com and github.com.evil.example both fail.
  const LinkCase cases[] = {
      {"https://github.com/owner/project", "https://github.com/owner/project", true},
      {"https://GITHUB.COM/Owner", "https://github.com/Owner", true},
      {"https://pelko.dovrane.com/privacy", "https://pelko.dovrane.com/privacy", true},  // the privacy policy
      {"https://ollama.com:443/download", "https://ollama.com/download", true},
      {"  https://ffmpeg.org  ", "https://ffmpeg.org/", true},
      {"https://www.ffmpeg.org/a/../legal.html", "https://www.ffmpeg.org/legal.html", true},
      {"https://huggingface.co/some model", "https://huggingface.co/some%20model", true},
      {"https://github.com/a?b=1&c=2", kChars, false},
      {"https://github.com/a;b", kChars, false},
      {"https://github.com/<script>", kChars, false},
      {"https://github.com/`x`", kChars, false},
      {"https://github.com/a|b", kChars, false},
      {"  https://github.com/&  ", kChars, false},
      {"github.com/owner", kInvalid, false},
      {"", kInvalid, false},
      {"https://", kInvalid, false},
      {"http://github.com/", kNotPermitted, false},
      {"file:///etc/passwd", kNotPermitted, false},
      {"javascript:alert(1)", kNotPermitted, false},
      {"https://github.com:8443/", kNotPermitted, false},
      {"https://github.com/#", kNotPermitted, false},
      {"https://github.com/?", kNotPermitted, false},
      {"https://github.com/?q", kNotPermitted, false},
      {"https://user@github.com/", kNotPermitted, false},
      {"https://gist.github.com/", kHostNotPermitted, false},
      {"https://github.com.evil.example/", kHostNotPermitted, false},
      {"https://example.com/", kHostNotPermitted, false},
      {"https://140.82.112.3/", kHostNotPermitted, false},
  };
  for (const auto& c : cases) {
    RecordingLauncher launcher;
    auto reply = open_external_url(c.link, launcher.launcher());
    if (c.accepted) {
      ASSERT_TRUE(reply) << c.link << ": " << reply.error();
      EXPECT_TRUE(reply->is_null());
      // Exactly one launch, with the normalized text as its only argument.
      EXPECT_EQ(launcher.launched, (std::vector<std::string>{std::string(c.expected)})) << c.link;
    } else {
      ASSERT_FALSE(reply) << c.link;
      EXPECT_EQ(reply.error().message(), c.expected) << c.link;
      EXPECT_TRUE(launcher.launched.empty()) << c.link;
    }
  }
  // Unlike when opening a folder, the launcher's reason is kept back here: the caller sees only
  // the fixed text.
  RecordingLauncher failing;
  failing.fail = true;
  EXPECT_EQ(open_external_url("https://github.com/", failing.launcher()).error().message(),
            "Failed to open the external link");
}

}  // namespace
}  // namespace pelko::api
