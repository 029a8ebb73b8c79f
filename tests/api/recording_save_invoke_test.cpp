// Saving a stopped recording's meeting and closing its completion through
// pelko-invoke, against a fresh database. pelko-invoke's @completion-token
// step issues the token a recording's stop would, so no audio is needed.

#include <gtest/gtest.h>

#include <string>

#include "support/invoke.hpp"

namespace pelko::api {
namespace {

using nlohmann::json;

// Follows a completion token from its issue to its end, by acknowledgement or by abandonment. A
// token starts out pending and not persisted; saving with it stores the meeting and links the two,
// and only then can it be acknowledged. Abandoning it needs a confirmed dialog and works before or
// after the save. The steps name the token and the saved meeting's id through $ placeholders,
// which pelko-invoke fills in from earlier steps of the same run, so the issuing step has to come
// first.
const char* const kThreeSegments =
    R"([{"id": "a", "text": "Good morning everyone", "timestamp": "00:00", "audio_start_time": 0, "audio_end_time": 2.5, "duration": 2.5},)"
    R"( {"id": "b", "text": "The launch moves to May", "timestamp": "00:03", "audio_start_time": 3.0},)"
    R"( ["c", "Thanks, see you Friday", "00:07", null, null, null]])";

// The extra text is pasted in right after the transcripts array and before the closing brace, so
// it has to begin with a comma.
std::string save_step(const std::string& extra) {
  return std::string(R"(api_save_transcript {"meetingTitle": "Launch sync", "transcripts": )") + kThreeSegments +
         extra + "}";
}

TEST(RecordingSaveThroughPelkoInvoke, SavesThreeSegmentsWithTheTokensFolderListsThemAndAcknowledges) {
  test::UserProfile profile;
  // The order of the steps is the test: the first acknowledgement comes before any save, the
  // second after it, and the third once the token is used up. The pending query runs at the same
  // three stages.
  auto run = test::invoke(
      profile, {
                   "initialize_fresh_database",
                   "@completion-token /home/someone/Music/pelko-recordings/Launch sync",
                   "api_get_pending_recording_post_processing",
                   R"(api_acknowledge_recording_post_processing {"completionToken": "$completion_token"})",
                   save_step(R"(, "folderPath": "/somewhere/else", "completionToken": "$completion_token")"),
                   save_step(R"(, "completionToken": "$completion_token", "authToken": null)"),
                   R"(api_save_transcript {"meetingTitle": "x", "transcripts": [{"id": "a"}], "completionToken": "$completion_token"})",
                   R"(api_save_transcript {"meetingTitle": "x", "transcripts": [], "completionToken": "  "})",
                   R"(api_save_transcript {"meetingTitle": "x"})",
                   "api_get_pending_recording_post_processing",
                   "api_get_meetings",
                   R"(api_get_meeting {"meetingId": "$api_save_transcript.meeting_id"})",
                   R"(api_get_meeting_metadata {"meetingId": "$api_save_transcript.meeting_id"})",
                   R"(api_acknowledge_recording_post_processing {"completionToken": "$completion_token"})",
                   "api_get_pending_recording_post_processing",
                   R"(api_acknowledge_recording_post_processing {"completionToken": "$completion_token"})",
               });
  ASSERT_EQ(run.status, 0) << run.describe();
  const test::InvokeRun& r = run;

  // The token is made during the run, so it is picked out of the output to compare it with what
  // the pending query reports.
  std::string token;
  for (const auto& line : run.lines) {
    if (line.contains("completion_token")) token = line["completion_token"];
  }
  ASSERT_FALSE(token.empty()) << run.describe();
  EXPECT_EQ(r.ok("api_get_pending_recording_post_processing", 0),
            json({{"completionToken", token}, {"persisted", false}, {"meetingId", nullptr}}));
  // Nothing has been saved for the token yet, so it can't be closed. The refusal leaves it usable,
  // as the save that follows shows.
  EXPECT_EQ(r.error("api_acknowledge_recording_post_processing", 0),
            "Recording post-processing acknowledgement was rejected");

  const json saved = r.ok("api_save_transcript", 0);
  EXPECT_EQ(saved["status"], "success");
  EXPECT_EQ(saved["message"], "Transcript saved successfully");
  const std::string id = saved["meeting_id"];
  // Saving again with the same token creates no second meeting: it succeeds with the first one's
  // id and a different message, so a retry after a lost answer does no harm.
  EXPECT_EQ(r.ok("api_save_transcript", 1),
            json({{"status", "success"}, {"message", "Transcript was already saved successfully"}, {"meeting_id", id}}));
  // The error names the field and the position of the bad segment, counted from zero.
  EXPECT_EQ(r.error("api_save_transcript", 2),
            "Invalid transcript data format: missing field `text` at element 0. Please check the data structure.");
  // A token of blanks is not treated as a missing one: the save is refused instead of going ahead
  // without a recording.
  EXPECT_EQ(r.error("api_save_transcript", 3),
            "The recording completion authorization is invalid or already used. The meeting was not saved; retry "
            "from the original post-recording flow.");
  // An empty transcripts list got as far as the token check above, while leaving the key out is
  // refused for the key itself.
  EXPECT_NE(r.error("api_save_transcript", 4).find("missing required key transcripts"), std::string::npos);
  // The same token is still pending but now carries the meeting's id, and it stays so until it is
  // acknowledged.
  EXPECT_EQ(r.ok("api_get_pending_recording_post_processing", 1),
            json({{"completionToken", token}, {"persisted", true}, {"meetingId", id}}));

  // The new meeting (newest first) beside the sample one, saved once.
  const json meetings = r.ok("api_get_meetings");
  ASSERT_EQ(meetings.size(), 2u);
  EXPECT_EQ(meetings[0], json({{"id", id}, {"title", "Launch sync"}}));

  const json meeting = r.ok("api_get_meeting");
  ASSERT_EQ(meeting["transcripts"].size(), 3u);
  EXPECT_EQ(meeting["transcripts"][0]["text"], "Good morning everyone");
  EXPECT_EQ(meeting["transcripts"][0]["audio_end_time"], 2.5);
  EXPECT_EQ(meeting["transcripts"][1]["timestamp"], "00:03");
  EXPECT_EQ(meeting["transcripts"][1]["audio_start_time"], 3.0);
  // A time that was not given is left out of the answer. The third segment, which sent null, is
  // treated the same way.
  EXPECT_FALSE(meeting["transcripts"][1].contains("audio_end_time"));
  EXPECT_EQ(meeting["transcripts"][2]["text"], "Thanks, see you Friday");
  EXPECT_FALSE(meeting["transcripts"][2].contains("audio_start_time"));
  // The folder is the one the token was issued with; the request's own folderPath,
  // /somewhere/else, is ignored.
  EXPECT_EQ(r.ok("api_get_meeting_metadata")["folder_path"], "/home/someone/Music/pelko-recordings/Launch sync");

  EXPECT_EQ(r.ok("api_acknowledge_recording_post_processing", 1), nullptr);
  // With the token acknowledged the query answers null, which means that nothing is pending.
  EXPECT_EQ(r.ok("api_get_pending_recording_post_processing", 2), nullptr);
  EXPECT_EQ(r.error("api_acknowledge_recording_post_processing", 2),
            "Recording post-processing acknowledgement was rejected");  // acknowledged already
}

// Each run is a new process with an empty registry: every answer gets its own.
TEST(RecordingSaveThroughPelkoInvoke, AbandonmentAsksFirstAndFollowsTheAnswer) {
  test::UserProfile profile;
  // Abandons the same token twice with a pending query in between, then calls once without a
  // token. No database step is needed, as nothing is saved here.
  const std::vector<std::string> steps = {
      "@completion-token",
      R"(api_abandon_recording_post_processing {"completionToken": "$completion_token"})",
      "api_get_pending_recording_post_processing",
      R"(api_abandon_recording_post_processing {"completionToken": "$completion_token"})",
      R"(api_abandon_recording_post_processing {})",
  };
  // What the dialog answers, if it can be shown at all, and the result expected from the first and
  // second abandonment.
  struct Case {
    std::optional<std::string> dialog;
    std::string first;  // empty: removed
    std::string second;
  };
  // Without a dialog or with a "no" the token stays pending, so the second try fails just like the
  // first. After a "yes" the first try removes it, and the second finds nothing left to remove.
  const Case cases[] = {
      {std::nullopt, "The recovery confirmation is temporarily unavailable",
       "The recovery confirmation is temporarily unavailable"},
      {"no", "Recording recovery unlock was cancelled", "Recording recovery unlock was cancelled"},
      {"yes", "", "The interrupted recording is no longer pending"},
  };
  for (const auto& c : cases) {
    test::InvokeOptions options;
    options.dialog = c.dialog;
    auto run = test::invoke(profile, steps, options);
    ASSERT_EQ(run.status, 0) << run.describe();
    const test::InvokeRun& r = run;
    const std::string what = c.dialog.value_or("unavailable");
    // After a removal the pending query gives null. After a refusal it must still give the entry,
    // with persisted false because no meeting was saved for it.
    if (c.first.empty()) {
      EXPECT_EQ(r.ok("api_abandon_recording_post_processing", 0), nullptr) << what;
      EXPECT_EQ(r.ok("api_get_pending_recording_post_processing"), nullptr) << what;
    } else {
      EXPECT_EQ(r.error("api_abandon_recording_post_processing", 0), c.first) << what;
      EXPECT_EQ(r.ok("api_get_pending_recording_post_processing")["persisted"], false) << what;
    }
    EXPECT_EQ(r.error("api_abandon_recording_post_processing", 1), c.second) << what;
    EXPECT_NE(r.error("api_abandon_recording_post_processing", 2).find("missing required key completionToken"),
              std::string::npos)
        << what;
    // The question was put before anything was removed (not for the call without a token).
    EXPECT_EQ(run.dialogs(), (std::vector<std::string>{"Unlock interrupted recording", "Unlock interrupted recording"}))
        << what;
  }
}

// Abandoning a completion whose meeting was saved but never acknowledged
// unlocks recording and keeps the meeting; the token no longer links anything.
TEST(RecordingSaveThroughPelkoInvoke, AbandoningASavedCompletionKeepsItsMeeting) {
  test::UserProfile profile;
  test::InvokeOptions options;
  // Without this answer the abandonment would be refused and the token would stay pending.
  options.dialog = "yes";
  auto run = test::invoke(profile,
                          {
                              "initialize_fresh_database",
                              "@completion-token /rec/Interrupted",
                              save_step(R"(, "completionToken": "$completion_token")"),
                              R"(api_abandon_recording_post_processing {"completionToken": "$completion_token"})",
                              "api_get_pending_recording_post_processing",
                              save_step(R"(, "completionToken": "$completion_token")"),
                              R"(api_get_meeting_metadata {"meetingId": "$api_save_transcript.meeting_id"})",
                              "api_get_meetings",
                          },
                          options);
  ASSERT_EQ(run.status, 0) << run.describe();
  const test::InvokeRun& r = run;
  const std::string id = r.ok("api_save_transcript")["meeting_id"];
  EXPECT_EQ(r.ok("api_abandon_recording_post_processing"), nullptr);
  EXPECT_EQ(r.ok("api_get_pending_recording_post_processing"), nullptr);
  // Before the abandonment this repeated save would have returned the existing meeting, as in the
  // first test. Now the token is unknown, so it is refused and adds nothing.
  EXPECT_EQ(r.error("api_save_transcript", 1),
            "The recording completion authorization is invalid or already used. The meeting was not saved; retry "
            "from the original post-recording flow.");
  // The folder was stored with the meeting at the save, so it outlives the token it came from.
  EXPECT_EQ(r.ok("api_get_meeting_metadata")["folder_path"], "/rec/Interrupted");
  // The sample meeting and the one saved here: the abandonment removed neither, and the refused
  // save added no third.
  EXPECT_EQ(r.ok("api_get_meetings").size(), 2u);
}

}  // namespace
}  // namespace pelko::api
