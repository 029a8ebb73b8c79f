// Saves on a disk with no room, through pelko-invoke on a real profile: the
// data folder is a small file system of a private mount namespace holding the
// profile's database, filled to the last byte either before the start (the
// database then opens read-only) or once the start is done (SQLite then finds
// no room for what it writes). Every save says what was not stored, why, and
// what to do, never SQLite's own text, and nothing changes.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/run.hpp"
#include "support/invoke.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string call(const std::string& command, const json& args) { return command + " " + args.dump(); }

// Runs pelko-invoke in a user and mount namespace of its own where the data
// folder is a tmpfs holding a copy of the profile's database (without its log
// and index, as a clean exit leaves them), filled up: at the start, or once
// the reply to check_first_launch has gone by. `flag` is created when the
// disk is full, for the run's `@wait-file` step. The run's status is kept.
std::vector<std::string> on_a_full_disk(const fs::path& folder, bool at_start, const fs::path& flag) {
  const std::string script = R"sh(
d="$0"; mode="$1"; flag="$2"; shift 2
stage="$d.stage"
rm -rf "$stage" && mkdir "$stage" && cp -a "$d/." "$stage/" && rm -f "$stage/pelko.sqlite-wal" "$stage/pelko.sqlite-shm" || exit 90
mount -t tmpfs -o size=8m,mode=0700 tmpfs "$d" && cp -a "$stage/." "$d/" || exit 90
fill() { dd if=/dev/zero of="$d/filler" bs=4k 2>/dev/null; dd if=/dev/zero of="$d/filler.last" bs=1 2>/dev/null; : > "$flag"; }
if [ "$mode" = at-start ]; then fill; exec "$@"; fi
{ "$@"; echo $? > "$flag.status"; } | while IFS= read -r line; do
  printf '%s\n' "$line"
  case "$line" in *'"command":"check_first_launch"'*) fill ;; esac
done
exit "$(cat "$flag.status")"
)sh";
  return {"unshare", "--user", "--map-user=" + std::to_string(::getuid()), "--map-group=" + std::to_string(::getgid()),
          "--keep-caps", "--mount", "--", "sh", "-c", script, folder.string(), at_start ? "at-start" : "running",
          flag.string()};
}

// The words of a save refused for want of room.
std::string refused(const std::string& what, bool read_only) {
  return read_only ? fmt::format("your meetings are open read-only (the disk was full when Pelko started), so {} could "
                                 "not be stored; free some space and start Pelko again to save it",
                                 what)
                   : fmt::format("the disk is full, so {} could not be stored; free some space and save it again", what);
}

std::string sentence(std::string words) {
  words.front() = static_cast<char>(words.front() - 'a' + 'A');
  return words;
}

TEST(FullDiskSaves, EverySaveSaysWhatWasNotStoredWhyAndWhatToDoAndNothingChanges) {
  const std::string sample = "meeting-sample-0001";
  UserProfile profile;
  // A meeting saved from a recording, whose audio a deletion would remove.
  const fs::path recording = profile.home() / "Music" / "pelko-recordings" / "workspace-6c6f63616c" / "Kept";
  fs::create_directories(recording);
  std::ofstream(recording / "metadata.json")
      << json{{"version", "1.0"},          {"workspace_id", "local"},   {"meeting_id", nullptr},
              {"meeting_name", "Kept"},    {"created_at", "2025-03-04T09:15:27Z"}, {"status", "completed"},
              {"audio_file", "audio.mp4"}, {"transcript_file", "transcripts.json"}, {"sample_rate", 48000}}
             .dump();
  std::ofstream(recording / "audio.mp4", std::ios::binary) << std::string(4096, '\x01');
  const json segment = {{"id", "a"},  {"text", "hello"}, {"timestamp", "00:01"}, {"audio_start_time", 0},
                        {"audio_end_time", 1}, {"duration", 1}};
  auto before = invoke(profile, {"initialize_fresh_database", "@completion-token " + recording.string(),
                                 call("api_save_transcript", {{"meetingTitle", "Kept"},
                                                              {"transcripts", json::array({segment})},
                                                              {"completionToken", "$completion_token"}}),
                                 call("api_create_learned_rule", {{"ruleText", "Be brief"}}),
                                 "api_get_model_config", "api_get_transcript_config",
                                 call("api_get_summary_draft", {{"meetingId", sample}}), "api_get_open_action_items",
                                 "api_get_redaction_config", "api_get_learning_config",
                                 call("api_get_summary", {{"meetingId", sample}})});
  ASSERT_EQ(before.status, 0) << before.describe();
  const std::string rule = before.ok("api_create_learned_rule").get<std::string>();
  const std::string kept = before.ok("api_save_transcript")["meeting_id"].get<std::string>();

  auto probe = process::run(process::Command("unshare").args(
      {"--user", "--map-user=" + std::to_string(::getuid()), "--map-group=" + std::to_string(::getgid()),
       "--keep-caps", "--mount", "--", "mount", "-t", "tmpfs", "tmpfs", profile.app_data_dir().string()}));
  if (!probe || !probe->success())
    GTEST_SKIP() << "no private user and mount namespaces here: " << (probe ? probe->stderr_data : probe.error().long_form());

  json redaction = before.ok("api_get_redaction_config");
  redaction["enabled"] = true;
  json learning = before.ok("api_get_learning_config");
  learning["enabled"] = false;
  struct Save {
    std::string step;
    std::string command;
    // The reply's text before the refusal's words, or empty when they are
    // the whole reply (and begin it as a sentence).
    std::string context;
    std::string what;
  };
  const std::vector<Save> saves = {
      {call("api_save_meeting_title", {{"meetingId", sample}, {"title", "Renamed"}}), "api_save_meeting_title",
       "Failed to update meeting: ", "the meeting title"},
      {call("api_save_model_config",
            {{"provider", "ollama"}, {"model", "llama3"}, {"whisperModel", "base"}, {"apiKey", nullptr}}),
       "api_save_model_config", "", "the summary model settings"},
      {call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "base"}, {"apiKey", nullptr}}),
       "api_save_transcript_config", "", "the transcription settings"},
      {call("api_set_redaction_config", {{"config", redaction}}), "api_set_redaction_config",
       "Failed to save redaction configuration: ", "the redaction settings"},
      {call("api_save_custom_openai_config", {{"endpoint", "http://127.0.0.1:11434/v1"}, {"apiKey", nullptr}, {"model", "m"}}),
       "api_save_custom_openai_config", "Failed to save custom OpenAI configuration: ", "the server settings"},
      {call("api_set_learning_config", {{"config", learning}}), "api_set_learning_config",
       "Failed to save the learning configuration: ", "the learning settings"},
      {call("api_approve_summary_block", {{"meetingId", sample}, {"blockId", "sample-b4"}}), "api_approve_summary_block",
       "", "the review of the block"},
      {call("api_edit_summary_block", {{"meetingId", sample}, {"blockId", "sample-b4"}, {"content", "Changed"}}),
       "api_edit_summary_block", "", "the edited block"},
      {call("api_reject_action_item", {{"itemId", "sample-action-02"}, {"reason", "no"}}), "api_reject_action_item", "",
       "the review of the action item"},
      {call("api_create_learned_rule", {{"ruleText", "Be briefer"}}), "api_create_learned_rule", "", "the rule"},
      {call("api_dismiss_learned_rule", {{"ruleId", rule}}), "api_dismiss_learned_rule", "", "the rule's new state"},
      {call("api_edit_learned_rule", {{"ruleId", rule}, {"ruleText", "Be terse"}}), "api_edit_learned_rule", "",
       "the edited rule"},
      {call("api_delete_learned_rule", {{"ruleId", rule}}), "api_delete_learned_rule", "", "the rule's deletion"},
      {call("api_save_meeting_summary",
            {{"meetingId", sample}, {"summary", {{"summary_json", json::array()}, {"markdown", "Changed"}}}}),
       "api_save_meeting_summary", "", "the summary"},
  };
  const std::vector<std::string> read_backs = {
      "api_get_model_config",      "api_get_transcript_config", call("api_get_summary_draft", {{"meetingId", sample}}),
      "api_get_open_action_items", "api_get_redaction_config",  "api_get_learning_config",
      call("api_get_summary", {{"meetingId", sample}})};

  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "full at the start: read-only" : "full once started");
    const fs::path flag = profile.root() / (at_start ? "full-at-start" : "full-once-started");
    std::vector<std::string> steps = {"check_first_launch", "@wait-file 120 " + flag.string()};
    for (const auto& save : saves) steps.push_back(save.step);
    steps.push_back(call("api_delete_meeting", {{"meetingId", kept}}));
    steps.insert(steps.end(), read_backs.begin(), read_backs.end());
    steps.push_back(call("api_get_meeting", {{"meetingId", sample}}));
    steps.push_back("api_list_learned_rules");
    steps.push_back("api_get_meetings");
    InvokeOptions options;
    options.through = on_a_full_disk(profile.app_data_dir(), at_start, flag);
    const InvokeRun run = invoke(profile, steps, options);
    ASSERT_EQ(run.status, 0) << run.describe();
    if (at_start) {
      EXPECT_EQ(run.dialogs(), std::vector<std::string>{"Pelko opened your meetings read-only"}) << run.describe();
    }

    for (const auto& save : saves) {
      SCOPED_TRACE(save.command);
      const std::string words = refused(save.what, at_start);
      EXPECT_EQ(run.error(save.command), save.context.empty() ? sentence(words) : save.context + words);
    }
    // A deletion is refused before anything goes: the meeting stays with its
    // recording.
    EXPECT_EQ(run.error("api_delete_meeting"),
              at_start ? "Meeting deletion did not complete: your meetings are open read-only (the disk was full "
                         "when Pelko started), so the meeting could not be deleted; free some space and start Pelko "
                         "again to delete it"
                       : "Meeting deletion did not complete: the disk is full, so the meeting could not be deleted; "
                         "free some space and delete it again");
    EXPECT_TRUE(fs::exists(recording / "audio.mp4")) << "the recording of a meeting that stays is kept";
    EXPECT_EQ(run.ok("api_get_meetings").size(), 2u) << run.describe();
    // Nothing changed: what each save would have changed reads as before.
    for (std::size_t i = 0; i < read_backs.size(); ++i) {
      const std::string command = read_backs[i].substr(0, read_backs[i].find(' '));
      EXPECT_EQ(run.ok(command), before.ok(command)) << command;
    }
    EXPECT_EQ(run.ok("api_get_meeting")["title"], "Sample — Q3 launch planning");
    const json rules = run.ok("api_list_learned_rules");
    ASSERT_EQ(rules.size(), 1u) << rules.dump();
    EXPECT_EQ(rules[0]["status"], "active");
  }
}

}  // namespace
}  // namespace pelko::test
