// pelko-invoke end to end: the real start-up without a window, on a fresh
// profile with the test keyring, driving the real database.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/credentials/secret_service_backend.hpp"
#include "secrets/secrets.hpp"
#include "support/invoke.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PelkoInvoke, CreatesTheEncryptedDatabaseOnAFirstLaunchAndKnowsItAfterwards) {
  UserProfile profile;
  auto first = invoke(profile, {"check_first_launch", "initialize_fresh_database", "get_db_encryption_status",
                                "nope_nope_nope"});
  ASSERT_EQ(first.status, 0) << first.describe();
  EXPECT_TRUE(first.stray_lines.empty()) << first.describe();

  const json expected_first_launch = {{"command", "check_first_launch"}, {"ok", true}};
  ASSERT_NE(first.reply("check_first_launch"), nullptr) << first.describe();
  EXPECT_EQ(*first.reply("check_first_launch"), expected_first_launch);
  ASSERT_NE(first.reply("initialize_fresh_database"), nullptr) << first.describe();
  EXPECT_EQ(*first.reply("initialize_fresh_database"), (json{{"command", "initialize_fresh_database"}, {"ok", nullptr}}));
  EXPECT_EQ(first.events("database-initialized").size(), 1u) << first.describe();
  ASSERT_NE(first.reply("get_db_encryption_status"), nullptr) << first.describe();
  EXPECT_EQ(first.reply("get_db_encryption_status")->at("ok").at("encrypted"), true) << first.describe();
  ASSERT_NE(first.reply("nope_nope_nope"), nullptr) << first.describe();
  EXPECT_EQ(first.reply("nope_nope_nope")->value("error", ""), "Command nope_nope_nope not found") << first.describe();
  EXPECT_TRUE(fs::exists(profile.app_data_dir() / "pelko.sqlite"));
  // The normal exit clean-up ran.
  EXPECT_NE(first.stderr_text.find("Application cleanup complete"), std::string::npos) << first.describe();

  // The lines come in the order things happened: the event before the reply
  // of the command that raised it.
  std::vector<std::string> order;
  for (const auto& line : first.lines) {
    order.push_back(line.contains("command") ? line["command"].get<std::string>() : line.value("event", "?"));
  }
  auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  EXPECT_LT(at("check_first_launch"), at("database-initialized"));
  EXPECT_LT(at("database-initialized"), at("initialize_fresh_database"));
  EXPECT_LT(at("initialize_fresh_database"), at("get_db_encryption_status"));

  auto second = invoke(profile, {"check_first_launch"});
  ASSERT_EQ(second.status, 0) << second.describe();
  ASSERT_NE(second.reply("check_first_launch"), nullptr) << second.describe();
  EXPECT_EQ(second.reply("check_first_launch")->at("ok"), false) << second.describe();
}

// A user's database key stays where every earlier version stored it: with no
// keyring profile named, the application reads the entry of service
// "com.dovrane.pelko" and account "db-key", and the database it keys opens.
// (Only this test uses the default profile of the test keyring.)
TEST(PelkoInvoke, WithoutAKeyringProfileTheKeyEarlierVersionsStoredOpensTheDatabase) {
  UserProfile profile;
  auto created = invoke(profile, {"initialize_fresh_database"});
  ASSERT_EQ(created.status, 0) << created.describe();
  credentials::SecretServiceBackend keyring;
  auto key = keyring.get(secrets::service(), secrets::DB_KEY_ACCOUNT);
  ASSERT_TRUE(key.is_present()) << "the run stored its key under the test's keyring profile";
  ASSERT_TRUE(keyring.set("com.dovrane.pelko", "db-key", key.secret().view()));
  ASSERT_TRUE(keyring.remove(secrets::service(), secrets::DB_KEY_ACCOUNT));

  auto reopened = invoke(profile, {"check_first_launch", "get_db_encryption_status"},
                         {.env = {{secrets::KEYRING_PROFILE_VARIABLE, ""}}});
  auto still = keyring.get("com.dovrane.pelko", "db-key");
  EXPECT_TRUE(keyring.remove("com.dovrane.pelko", "db-key"));
  ASSERT_EQ(reopened.status, 0) << reopened.describe();
  EXPECT_EQ(reopened.ok("check_first_launch"), false) << reopened.describe();
  EXPECT_EQ(reopened.ok("get_db_encryption_status")["encrypted"], true) << reopened.describe();
  ASSERT_TRUE(still.is_present());
  EXPECT_EQ(still.secret().view(), key.secret().view()) << "the key was read, never replaced";
  EXPECT_TRUE(keyring.get(secrets::service(), secrets::DB_KEY_ACCOUNT).is_absent()) << "nor copied";
}

TEST(PelkoInvoke, MalformedStepsExitTwoWithAMessageAndRunNothing) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"check_first_launch", "name {bad json"}, "not valid JSON"},
      {{"@wait database-initialized"}, "@wait EVENT SECONDS"},
      {{"check_first_launch [1]"}, "must be a JSON object"},
      // Read by the strict reader, which refuses the depth long before the stack runs out
      // (an argument may hold at most 128 KiB, so the step is left open).
      {{"check_first_launch " + std::string(100'000, '[')}, "nesting deeper"},
  };
  for (const auto& [steps, says] : cases) {
    UserProfile profile;
    auto run = invoke(profile, steps);
    EXPECT_EQ(run.status, 2) << run.describe();
    EXPECT_NE(run.stderr_text.find(says), std::string::npos) << run.describe();
    EXPECT_TRUE(run.lines.empty()) << run.describe();
  }
}

TEST(PelkoInvoke, PassesEarlierRepliesOnAndRefusesReferencesToCommandsThatFailed) {
  UserProfile profile;
  auto run = invoke(profile, {
      "initialize_fresh_database",
      "get_db_encryption_status",
      "get_database_directory",
      // The page's own event command echoes what the references resolve to.
      R"(plugin:event|emit {"event": "echo", "payload": {"status": "$get_db_encryption_status",
                                                        "encrypted": "$get_db_encryption_status.encrypted",
                                                        "folder": "$get_database_directory"}})",
      "nope_nope_nope",
      R"(plugin:event|emit {"event": "never", "payload": "$nope_nope_nope"})",
      R"(plugin:event|emit {"event": "after", "payload": 1})",
  });
  EXPECT_EQ(run.status, 2) << run.describe();
  auto echoed = run.events("echo");
  ASSERT_EQ(echoed.size(), 1u) << run.describe();
  EXPECT_EQ(echoed[0]["status"], run.reply("get_db_encryption_status")->at("ok")) << run.describe();
  EXPECT_EQ(echoed[0]["encrypted"], true) << run.describe();
  EXPECT_EQ(echoed[0]["folder"], run.reply("get_database_directory")->at("ok")) << run.describe();
  EXPECT_NE(run.stderr_text.find("nope_nope_nope, which has not answered successfully"), std::string::npos)
      << run.describe();
  // The run stops at the malformed step; the clean-up still runs.
  EXPECT_TRUE(run.events("never").empty()) << run.describe();
  EXPECT_TRUE(run.events("after").empty()) << run.describe();
  EXPECT_NE(run.stderr_text.find("Application cleanup complete"), std::string::npos) << run.describe();
}

TEST(PelkoInvoke, CallsFrameworkCommandsWithinTheMainWindowsCapabilities) {
  UserProfile profile;
  auto run = invoke(profile, {"plugin:app|version", R"(plugin:dialog|ask {"message": "Delete it?"})",
                               R"(plugin:path|resolve_directory {"directory": "appData"})",
                               R"(plugin:path|resolve_directory {"directory": "home"})"});
  ASSERT_EQ(run.status, 0) << run.describe();
  ASSERT_NE(run.reply("plugin:app|version"), nullptr) << run.describe();
  EXPECT_TRUE(run.reply("plugin:app|version")->at("ok").is_string()) << run.describe();
  // The pages learn the application's data folder (a recording's stop names a
  // file there), and no folder beyond the application's own.
  const auto* data = run.reply("plugin:path|resolve_directory", 0);
  const auto* other = run.reply("plugin:path|resolve_directory", 1);
  ASSERT_TRUE(data && other) << run.describe();
  EXPECT_EQ(data->value("ok", ""), profile.app_data_dir().string()) << run.describe();
  EXPECT_EQ(other->value("error", ""), "unknown directory: another") << run.describe();
  // The page of the main window may not open dialogs itself, and neither may pelko-invoke.
  ASSERT_NE(run.reply("plugin:dialog|ask"), nullptr) << run.describe();
  EXPECT_EQ(run.reply("plugin:dialog|ask")->value("error", ""), "Command plugin:dialog|ask not allowed by ACL")
      << run.describe();
  EXPECT_TRUE(run.dialogs().empty()) << run.describe();
}

TEST(PelkoInvoke, WaitsForEventsEmittedBeforeOrDuringTheWait) {
  UserProfile profile;
  InvokeOptions unscaled;
  unscaled.env["PELKO_TEST_TIME_SCALE"] = "";  // the message below names the limit as given
  auto run = invoke(profile, {
      R"(plugin:event|emit {"event": "ping", "payload": 1})",
      // Time passes on purpose: the event is out well before the wait begins.
      "@sleep 50",
      "@wait ping 5",
      "@wait database-initialized 1",
      "initialize_fresh_database",
  }, unscaled);
  // The second wait has no event to take: the first launch initialises the
  // database only when asked, after the wait.
  EXPECT_EQ(run.status, 1) << run.describe();
  ASSERT_FALSE(run.lines.empty()) << run.describe();
  EXPECT_EQ(run.lines.back(), (json{{"wait", "database-initialized"}, {"error", "no database-initialized event within 1000 ms"}}))
      << run.describe();
  EXPECT_EQ(run.reply("initialize_fresh_database"), nullptr) << run.describe();
}

// A poll calls its command until the reply meets the condition and prints
// only that reply, which later steps may refer to; one that never does ends
// the run as a wait that timed out, with the last reply, after a limit the
// time scale stretches.
TEST(PelkoInvoke, PollsACommandUntilItsReplyMeetsTheCondition) {
  UserProfile profile;
  const std::string sample = R"({"meetingId": "meeting-sample-0001"})";
  // No key is stored for Groq: the run fails soon after it started.
  auto run = invoke(profile, {
      "initialize_fresh_database",
      R"(api_process_transcript {"text": "Anna: ship on Friday", "model": "groq", "modelName": "llama3", )"
      R"("meetingId": "meeting-sample-0001"})",
      R"(@poll 30 status!="PENDING" api_get_summary )" + sample,
      R"(plugin:event|emit {"event": "settled", "payload": "$api_get_summary.status"})",
  });
  ASSERT_EQ(run.status, 0) << run.describe();
  ASSERT_NE(run.reply("api_get_summary"), nullptr) << run.describe();
  EXPECT_EQ(run.reply("api_get_summary", 1), nullptr) << "only the reply that ended the poll is printed";
  EXPECT_EQ(run.ok("api_get_summary")["status"], "failed") << run.describe();
  EXPECT_EQ(run.events("settled"), std::vector<json>{json("failed")}) << run.describe();

  InvokeOptions slow;
  slow.env["PELKO_TEST_TIME_SCALE"] = "2";
  auto never = invoke(profile, {"@poll 0.5 changed check_first_launch", "get_db_encryption_status"}, slow);
  EXPECT_EQ(never.status, 1) << never.describe();
  ASSERT_FALSE(never.lines.empty()) << never.describe();
  EXPECT_EQ(never.lines.back(), (json{{"poll", "check_first_launch"},
                                      {"error", "no reply of check_first_launch met changed within 1000 ms"},
                                      {"last", {{"ok", false}}}}))
      << never.describe();
  EXPECT_EQ(never.reply("check_first_launch"), nullptr) << never.describe();
  EXPECT_EQ(never.reply("get_db_encryption_status"), nullptr) << never.describe();
}

// Its lines are the whole result of a run: when they cannot be written, the
// run does not claim success, and still closes the database properly.
TEST(PelkoInvoke, OutputThatCannotBeWrittenFailsTheRun) {
  UserProfile profile;
  auto run = invoke(profile, {"check_first_launch", "get_database_directory"},
                    InvokeOptions{.through = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"}});
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_NE(run.stderr_text.find("pelko-invoke: cannot write to standard output"), std::string::npos)
      << run.describe();
  EXPECT_NE(run.stderr_text.find("Application cleanup complete"), std::string::npos) << run.describe();
}

// No command of the interface shows a dialog yet (dialogs_test.cpp checks the
// answers themselves); a setting that is no answer is refused before start-up.
TEST(PelkoInvoke, RefusesADialogSettingThatIsNoAnswer) {
  UserProfile profile;
  auto run = invoke(profile, {"check_first_launch"}, InvokeOptions{.dialog = "maybe"});
  EXPECT_EQ(run.status, 2) << run.describe();
  EXPECT_NE(run.stderr_text.find("PELKO_INVOKE_DIALOG must be yes, no or unavailable"), std::string::npos)
      << run.describe();
  EXPECT_TRUE(run.lines.empty()) << run.describe();
}

TEST(PelkoInvoke, NeedsNoDisplay) {
  UserProfile profile;
  auto run = invoke(profile, {"check_first_launch", "api_get_current_workspace_id", "show_console"},
                    InvokeOptions{.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}});
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.reply("check_first_launch")->at("ok"), true) << run.describe();
  // Synchronous commands answer on the main loop as for the page; the console
  // window needs a display and says so.
  EXPECT_EQ(run.reply("api_get_current_workspace_id")->at("ok"), "local") << run.describe();
  EXPECT_EQ(run.reply("show_console")->value("error", ""), "Failed to allocate console") << run.describe();
}

}  // namespace
}  // namespace pelko::test
