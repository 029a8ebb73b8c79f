// Saving a stopped recording's meeting through its completion token, and the
// handshakes that close the token, on a real database with a registry of the
// test's own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_post_processing.hpp"
#include "api/transcript_save.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"

namespace pelko::api {
namespace {

using database::repositories::MeetingsRepository;
using database::repositories::RedactionConfig;
using database::repositories::RepositoryTest;
using database::repositories::SettingsRepository;
using nlohmann::json;

// The text a refused command gives the interface, or "<succeeded>".
std::string refusal_of(const Result<nlohmann::ordered_json>& reply) {
  return reply ? std::string("<succeeded>") : reply.error().message();
}

constexpr const char* kRejected = "Rejected an invalid, stale, duplicate, or cross-context recording completion token";

// `n` segments in the interface's object form, "segment 0" ...
json segments_json(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    out.push_back({{"id", fmt::format("s{}", i)},
                   {"text", fmt::format("segment {}", i)},
                   {"timestamp", fmt::format("00:{:02}", i)},
                   {"audio_start_time", i * 2},
                   {"audio_end_time", i * 2 + 1.5},
                   {"duration", 1.5}});
  }
  return out;
}

class RecordingSaveTest : public RepositoryTest {
 protected:
  SaveTranscriptRequest request(std::optional<std::string> token, json transcripts = segments_json(3)) {
    return {.meeting_title = "Weekly sync",
            .transcripts = std::move(transcripts),
            .folder_path_present = true,
            .completion_token = std::move(token),
            .auth_token_present = false};
  }
  Result<nlohmann::ordered_json> save(const SaveTranscriptRequest& r) {
    return api_save_transcript(pool(), completions_, a_, r);
  }
  std::string issue(const AuthContext& ctx, std::optional<std::string> folder = "/rec/Weekly sync") {
    auto token = completions_.issue(std::move(folder), ctx);
    EXPECT_TRUE(token);
    return token.value_or("");
  }
  std::optional<std::string> folder_of(const std::string& meeting_id) {
    auto meeting = MeetingsRepository::get_meeting(pool(), a_, meeting_id).value();
    EXPECT_TRUE(meeting);
    return meeting ? meeting->folder_path : std::nullopt;
  }
  std::int64_t meetings() { return count("SELECT COUNT(*) FROM meetings"); }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM transcripts"); }

  recording::RecordingCompletions completions_;
};

TEST(TranscriptSegmentReading, ObjectsAndSixValueArraysAsTheInterfaceSendsThem) {
  struct Case {
    const char* element;
    const char* refusal;  // empty: reads
  };
  const Case cases[] = {
      {R"({"id":"a","text":"t","timestamp":"00:01","audio_start_time":1,"audio_end_time":2.5,"duration":1.5})", ""},
      {R"({"id":"a","text":"t","timestamp":"","audio_start_time":null,"extra":{"x":1}})", ""},
      {R"(["a","t","00:01",1,null,0.5])", ""},
      {R"({"id":"a","timestamp":"00:01"})", "missing field `text`"},
      {R"({"id":"a","text":null,"timestamp":"00:01"})", "missing field `text`"},
      {R"({"id":7,"text":"t","timestamp":"00:01"})", "invalid type: integer, expected a string at field `id`"},
      {R"({"id":"a","text":"t","timestamp":"00:01","duration":"1s"})", "at field `duration`"},
      {R"(["a","t","00:01",1,null])", "invalid length 5"},
      {R"(["a","t","00:01",1,null,0.5,9])", "invalid length 7"},
      {R"("a segment")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto segment = read_transcript_segment(json::parse(c.element));
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(segment) << c.element << ": " << segment.error().message();
    } else {
      ASSERT_FALSE(segment) << c.element;
      EXPECT_NE(segment.error().message().find(c.refusal), std::string::npos)
          << c.element << ": " << segment.error().message();
    }
  }
  auto widened = read_transcript_segment(json::parse(R"(["a","t","00:01",3,null,0.5])")).value();
  EXPECT_EQ(widened.audio_start_time, 3.0);
  EXPECT_EQ(widened.audio_end_time, std::nullopt);
  EXPECT_EQ(widened.duration, 0.5);
}

// A database that takes no more pages (SQLite's full-disk code, as a full
// disk gives it) and one opened read-only (as a full disk at start leaves
// it): the save is refused in words a person understands, not SQLite's.
TEST_F(RecordingSaveTest, AFullOrReadOnlyDatabaseRefusesTheSaveInPlainWords) {
  struct Case {
    const char* name;
    std::string pragma;
    std::string words;
  };
  const std::int64_t pages = count("PRAGMA page_count");
  const std::vector<Case> cases = {
      {"full", fmt::format("PRAGMA max_page_count = {}", pages),
       "Failed to save transcript: the disk is full, so the meeting could not be stored; free some space and save it "
       "again"},
      {"read-only", "PRAGMA query_only = ON",
       "Failed to save transcript: your meetings are open read-only (the disk was full when Pelko started), so the "
       "meeting could not be stored; free some space and start Pelko again to save it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql::PoolOptions options;
    options.connection.path = manager_->database_path();
    options.connection.key.emplace(*db_key());
    options.max_connections = 1;
    options.min_idle = 0;
    options.after_connect = [pragma = c.pragma](sql::Connection& conn) -> sql::Status {
      auto set = conn.query_optional(pragma, [](const sql::Row&) { return 0; });
      if (!set) return std::unexpected(std::move(set.error()));
      return {};
    };
    auto limited = sql::Pool::create(std::move(options));
    ASSERT_TRUE(limited) << limited.error().text();
    const auto before = meetings();
    auto saved = api_save_transcript(**limited, completions_, a_, request(std::nullopt, segments_json(200)));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.words);
    EXPECT_EQ(meetings(), before) << "nothing was stored";
  }
}

TEST_F(RecordingSaveTest, AValidTokenStoresTheRegistrysFolderAndARetryWritesNothing) {
  const std::string token = issue(a_);
  log::Capture capture;
  auto first = save(request(token));  // the request also names a folder: it must not matter
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["status"], "success");
  EXPECT_EQ((*first)["message"], "Transcript saved successfully");
  const std::string id = (*first)["meeting_id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("meeting-"));
  EXPECT_EQ(folder_of(id), std::optional<std::string>("/rec/Weekly sync"));
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE audio_start_time = 2.0 AND typeof(audio_start_time) = 'real'"),
            1);
  EXPECT_TRUE(capture.contains(
      "api_save_transcript called (segments=3, folder_present=true, completion_token_present=true, "
      "auth_token_present=false)"));
  EXPECT_TRUE(capture.contains("Successfully saved transcript and created meeting"));
  EXPECT_EQ(completions_.get_pending(a_), (recording::PendingRecordingPostProcessing{token, true, id}));

  // A retry, even with other segments, answers with the saved meeting.
  auto again = save(request(token, segments_json(5)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["message"], "Transcript was already saved successfully");
  EXPECT_EQ((*again)["meeting_id"], id);
  EXPECT_TRUE(capture.contains("Returning the existing meeting for an idempotent save retry"));
  EXPECT_EQ(meetings(), 1);
  EXPECT_EQ(rows(), 3);

  // Reading still comes first.
  auto unreadable = save(request(token, json::parse(R"([{"id":"a","text":"t","timestamp":"0"},{"id":"b"}])")));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "Invalid transcript data format: missing field `text` at element 1. Please check the data structure.");
  EXPECT_TRUE(capture.contains("Failed to parse transcript segments: missing field `text` at element 1"));
  EXPECT_EQ(meetings(), 1);
}

TEST_F(RecordingSaveTest, TokensThatCannotBeReservedAreRefusedAndNothingIsWritten) {
  AuthContext someone_else = a_;
  someone_else.user_id = "someone-else";
  const std::string foreign_workspace = issue(b_);
  const std::string foreign_user = issue(someone_else);
  const std::string used = issue(a_);
  ASSERT_TRUE(save(request(used)));
  ASSERT_TRUE(completions_.acknowledge(a_, used));  // closed: the token is spent
  const std::string held = issue(a_);
  auto hold = completions_.reserve(a_, held);  // a save of it in progress
  ASSERT_TRUE(hold);

  const std::int64_t meetings_before = meetings();
  for (const std::string& token : {std::string(""), std::string("   "), std::string("not-a-token"),
                                  std::string("00000000-0000-4000-8000-000000000000"), foreign_workspace,
                                  foreign_user, used, held}) {
    log::Capture capture;
    auto refused = save(request(token));
    ASSERT_FALSE(refused) << "'" << token << "'";
    EXPECT_EQ(refused.error().message(), kInvalidCompletionToken);
    EXPECT_TRUE(capture.contains(kRejected)) << token;
  }
  EXPECT_EQ(meetings(), meetings_before);
  // The foreign tokens are untouched and still save in their own context.
  auto theirs = api_save_transcript(pool(), completions_, b_, request(foreign_workspace));
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ((*theirs)["message"], "Transcript saved successfully");
}

TEST_F(RecordingSaveTest, WithoutATokenTheMeetingHasNoFolderAndAFolderClaimIsOnlyWarnedAbout) {
  log::Capture capture;
  auto claimed = save(request(std::nullopt, json::array()));
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ((*claimed)["message"], "Transcript saved successfully");
  EXPECT_EQ(folder_of((*claimed)["meeting_id"].get<std::string>()), std::nullopt);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(capture.contains("Ignored an unverified or stale recording-folder claim"));

  auto plain = request(std::nullopt);
  plain.folder_path_present = false;
  log::Capture quiet;
  auto second = save(plain);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["meeting_id"], (*claimed)["meeting_id"]);  // each call its own meeting
  EXPECT_FALSE(quiet.contains("recording-folder claim"));
}

TEST_F(RecordingSaveTest, AFailedSaveReleasesTheReservationAndTheSameCallThenSaves) {
  const std::string token = issue(a_);
  exec("CREATE TRIGGER fail_one BEFORE INSERT ON transcripts WHEN NEW.transcript = 'segment 1' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  log::Capture capture;
  auto failed = save(request(token));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to save transcript: error returned from database: injected failure");
  EXPECT_TRUE(capture.contains("Error saving workspace-scoped transcript: error returned from database: injected failure"));
  EXPECT_EQ(meetings(), 0);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(completions_.get_pending(a_), (recording::PendingRecordingPostProcessing{token, false, std::nullopt}));

  exec("DROP TRIGGER fail_one");
  auto retried = save(request(token));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["message"], "Transcript saved successfully");
  EXPECT_EQ(folder_of((*retried)["meeting_id"].get<std::string>()), std::optional<std::string>("/rec/Weekly sync"));
  EXPECT_EQ(rows(), 3);
}

TEST_F(RecordingSaveTest, AnUnreadableRedactionPolicyStopsTheSaveBeforeTheTokenIsTouched) {
  const std::string token = issue(a_);
  exec("ALTER TABLE settings RENAME TO settings_away");
  log::Capture capture;
  auto failed = save(request(token));
  exec("ALTER TABLE settings_away RENAME TO settings");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to load redaction configuration: ")) << failed.error();
  EXPECT_TRUE(capture.contains("Failed to load redaction config before saving transcript: "));
  EXPECT_EQ(meetings(), 0);
  auto saved = save(request(token));
  ASSERT_TRUE(saved) << saved.error();
}

TEST_F(RecordingSaveTest, SegmentTextsAreRedactedByTheStoredPolicyAndNothingElse) {
  struct Case {
    RedactionConfig policy;
    std::vector<std::string> stored;  // the three segment texts as stored
    bool logged;
  };
  const Case cases[] = {
      {{true, true, {"Falcon"}}, {"mail [EMAIL]", "project [REDACTED] at [PHONE]", "segment 2"}, true},
      {{true, false, {"falcon"}}, {"mail ada@example.org", "project [REDACTED] at +44 20 7946 0958", "segment 2"},
       true},
      {{true, false, {"  ", ""}}, {"mail ada@example.org", "project Falcon at +44 20 7946 0958", "segment 2"}, false},
      {{false, true, {"Falcon"}}, {"mail ada@example.org", "project Falcon at +44 20 7946 0958", "segment 2"}, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SettingsRepository::save_redaction_config(pool(), a_, c.policy));
    json segs = segments_json(3);
    segs[0]["text"] = "mail ada@example.org";
    segs[1]["text"] = "project Falcon at +44 20 7946 0958";
    log::Capture capture;
    auto saved = save(request(std::nullopt, segs));
    ASSERT_TRUE(saved) << saved.error();
    auto meeting = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, (*saved)["meeting_id"].get<std::string>()).value();
    ASSERT_TRUE(meeting);
    ASSERT_EQ(meeting->transcripts.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(meeting->transcripts[i].text, c.stored[i]);
      EXPECT_EQ(meeting->transcripts[i].timestamp, segs[i]["timestamp"]);
      EXPECT_EQ(meeting->transcripts[i].audio_end_time, segs[i]["audio_end_time"].get<double>());
    }
    EXPECT_EQ(capture.contains("Applied redaction to 3 transcript segment(s) before persistence"), c.logged);
  }
}

// A number or a name a pause cut across two segments is hidden in both, each
// segment keeping its own id, timestamp and times.
TEST_F(RecordingSaveTest, WhatAPauseCutInTwoIsRedactedInBothSegments) {
  ASSERT_TRUE(SettingsRepository::save_redaction_config(pool(), a_, {true, true, {"Project Falcon"}}));
  json segs = segments_json(3);
  segs[0]["text"] = "call 030 12";
  segs[1]["text"] = "34 567 about the Project";
  segs[2]["text"] = "Falcon launch";
  auto saved = save(request(std::nullopt, segs));
  ASSERT_TRUE(saved) << saved.error();
  auto meeting = MeetingsRepository::get_meeting_with_transcripts(pool(), a_, (*saved)["meeting_id"].get<std::string>()).value();
  ASSERT_TRUE(meeting);
  ASSERT_EQ(meeting->transcripts.size(), 3u);
  const std::vector<std::string> stored = {"call [PHONE]", "[PHONE] about the [REDACTED]", "[REDACTED] launch"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(meeting->transcripts[i].text, stored[i]);
    EXPECT_EQ(meeting->transcripts[i].timestamp, segs[i]["timestamp"]);
    EXPECT_EQ(meeting->transcripts[i].audio_end_time, segs[i]["audio_end_time"].get<double>());
  }
}

// Text the redaction cannot read must not be stored unredacted.
TEST_F(RecordingSaveTest, TextTheRedactionCannotReadIsNotStored) {
  ASSERT_TRUE(SettingsRepository::save_redaction_config(pool(), a_, {true, true, {}}));
  const std::string token = issue(a_);
  json segs = segments_json(2);
  segs[1]["text"] = std::string("card 4111 1111 1111 1111 \xff");
  auto failed = save(request(token, segs));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to redact transcript: ")) << failed.error();
  EXPECT_EQ(meetings(), 0);
  EXPECT_TRUE(save(request(token)));  // the token was never reserved
}

// The first save holds the reservation while the database is locked, so the
// second cannot see a persisted meeting yet: it must be refused, not wait.
TEST_F(RecordingSaveTest, TwoConcurrentSavesWithOneTokenOneSavesOneIsRefused) {
  for (int round = 0; round < 10; ++round) {
    const std::string token = issue(a_);
    auto writer = pool().acquire();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->execute("BEGIN IMMEDIATE"));

    std::mutex mu;
    std::condition_variable done;
    std::deque<Result<nlohmann::ordered_json>> replies;
    std::latch start(2);
    auto run = [&] {
      start.arrive_and_wait();
      auto reply = save(request(token));
      std::lock_guard lock(mu);
      replies.push_back(std::move(reply));
      done.notify_all();
    };
    std::thread a(run), b(run);
    {
      std::unique_lock lock(mu);
      done.wait(lock, [&] { return !replies.empty(); });
      ASSERT_FALSE(replies.front()) << "round " << round;
      EXPECT_EQ(replies.front().error().message(), kInvalidCompletionToken);
    }
    ASSERT_TRUE((*writer)->execute("ROLLBACK"));
    a.join();
    b.join();
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies.back()) << replies.back().error();
    EXPECT_EQ((*replies.back())["message"], "Transcript saved successfully");
    EXPECT_EQ(completions_.find_persisted(a_, token), std::optional<std::string>((*replies.back())["meeting_id"].get<std::string>()));
    ASSERT_TRUE(completions_.acknowledge(a_, token));
  }
  EXPECT_EQ(meetings(), 10);
}

// --- Post-processing handshakes ---

class PostProcessingTest : public ::testing::Test {
 protected:
  AuthContext ctx_ = resolve_auth_context();
  recording::RecordingCompletions completions_;
  int refreshes_ = 0;
  recording::TrayRefresh refresh_ = [this] { ++refreshes_; };

  std::string issue() { return completions_.issue(std::nullopt, ctx_).value(); }
  std::string persisted(const std::string& meeting_id) {
    auto token = issue();
    completions_.mark_persisted(completions_.reserve(ctx_, token).value(), meeting_id);
    return token;
  }
  static recording::UnlockConfirmation answer(Result<bool> a) {
    return [a] { return a; };
  }
};

TEST_F(PostProcessingTest, PendingIsTheOldestOfTheCallersOwn) {
  EXPECT_EQ(api_get_pending_recording_post_processing(completions_, ctx_).value(), nullptr);
  AuthContext other = ctx_;
  other.tenant_id = "other";
  completions_.issue(std::nullopt, other);
  const std::string older = persisted("meeting-1");
  issue();
  EXPECT_EQ(api_get_pending_recording_post_processing(completions_, ctx_).value().dump(),
            R"({"completionToken":")" + older + R"(","persisted":true,"meetingId":"meeting-1"})");
  ASSERT_TRUE(completions_.acknowledge(ctx_, older));
  const auto newer = api_get_pending_recording_post_processing(completions_, ctx_).value();
  EXPECT_EQ(newer["persisted"], false);
  EXPECT_EQ(newer["meetingId"], nullptr);
}

TEST_F(PostProcessingTest, AcknowledgementClosesOnlyASavedCompletion) {
  log::Capture capture;
  const std::string unsaved = issue();
  auto early = api_acknowledge_recording_post_processing(completions_, ctx_, unsaved, refresh_);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Recording post-processing acknowledgement was rejected");
  EXPECT_TRUE(capture.contains(
      "Rejected an invalid, premature, duplicate, or cross-context post-processing acknowledgement"));

  const std::string saved = persisted("meeting-1");
  EXPECT_EQ(api_acknowledge_recording_post_processing(completions_, ctx_, saved, refresh_).value(), nullptr);
  EXPECT_TRUE(capture.contains("Recording post-processing acknowledgement is complete"));
  EXPECT_EQ(refreshes_, 1);
  // A repeat or an unknown token is refused, whether or not anything else is pending.
  EXPECT_FALSE(api_acknowledge_recording_post_processing(completions_, ctx_, saved, refresh_));
  ASSERT_TRUE(completions_.abandon(ctx_, unsaved));
  EXPECT_FALSE(completions_.has_pending());
  EXPECT_FALSE(api_acknowledge_recording_post_processing(completions_, ctx_, saved, refresh_));
  EXPECT_FALSE(api_acknowledge_recording_post_processing(completions_, ctx_, "anything", refresh_));
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(PostProcessingTest, AbandonmentFollowsTheUsersAnswer) {
  struct Case {
    const char* what;
    Result<bool> answer;
    bool gone_before;  // removed by someone else while the dialog was open
    std::optional<std::string> refusal;
    bool removed;
  };
  const Case cases[] = {
      {"no answer", fail("no display", ErrorKind::Unavailable), false,
       "The recovery confirmation is temporarily unavailable", false},
      {"No", false, false, "Recording recovery unlock was cancelled", false},
      {"Yes", true, false, std::nullopt, true},
      {"Yes after it went", true, true, "The interrupted recording is no longer pending", true},
  };
  for (const auto& c : cases) {
    refreshes_ = 0;
    const std::string token = persisted("meeting-x");
    recording::UnlockConfirmation confirm = [&]() -> Result<bool> {
      if (c.gone_before) completions_.abandon(ctx_, token);
      return c.answer;
    };
    auto reply = api_abandon_recording_post_processing(completions_, ctx_, token, confirm, refresh_);
    if (c.refusal) {
      EXPECT_EQ(refusal_of(reply), *c.refusal) << c.what;
      EXPECT_EQ(refreshes_, 0) << c.what;
    } else {
      EXPECT_EQ(reply.value(), nullptr) << c.what;
      EXPECT_EQ(refreshes_, 1) << c.what;
    }
    EXPECT_EQ(completions_.has_for_context(ctx_), !c.removed) << c.what;
    completions_.abandon(ctx_, token);
  }
}

TEST_F(PostProcessingTest, ViewersAndCallersWithoutRolesAreRefused) {
  const std::string token = persisted("meeting-1");
  bool asked = false;
  recording::UnlockConfirmation confirm = [&]() -> Result<bool> {
    asked = true;
    return true;
  };
  for (const auto& roles : {std::vector<Role>{}, std::vector<Role>{Role::Viewer}}) {
    AuthContext viewer = ctx_;
    viewer.roles = roles;
    EXPECT_EQ(refusal_of(api_get_pending_recording_post_processing(completions_, viewer)),
              "Not authorized to inspect recording post-processing");
    EXPECT_EQ(refusal_of(api_acknowledge_recording_post_processing(completions_, viewer, token, refresh_)),
              "Not authorized to finalize recording post-processing");
    EXPECT_EQ(refusal_of(api_abandon_recording_post_processing(completions_, viewer, token, confirm, refresh_)),
              "Not authorized to unlock recording recovery");
  }
  EXPECT_FALSE(asked);
  EXPECT_EQ(refreshes_, 0);
  EXPECT_TRUE(completions_.has_for_context(ctx_));
}

}  // namespace
}  // namespace pelko::api
