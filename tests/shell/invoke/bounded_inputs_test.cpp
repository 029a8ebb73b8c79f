// Inputs of every size reach the commands: titles, names and languages are
// bounded where they enter, and sizes and choices that cannot work are
// refused with a reason, through pelko-invoke on a real profile.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/invoke.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;

// Counts repetitions of `piece`, not bytes: the default is one character of two bytes in UTF-8, so
// text_of(500) is 500 characters and 1000 bytes. The result has `chars` characters only while
// `piece` is a single one.
std::string text_of(std::size_t chars, const std::string& piece = "ä") {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += piece;
  return out;
}

// Builds one step: the command, a space and its arguments. dump without an indent stays on one
// line and escapes control characters, so a newline or NUL inside an argument cannot break the
// step.
std::string call(const std::string& command, const json& args) { return command + " " + args.dump(); }

TEST(BoundedInputs, OverlongTextAndImpossibleSizesAreRefusedWithAReason) {
  const std::string sample = "meeting-sample-0001";
  struct Case {
    std::string step;
    std::string command;
    std::string error;  // empty: accepted
  };
  // Most cases sit just past a limit: 501 characters against 500, 65 against 64, 257 against 256,
  // and 0 workers where 1 is the least. The title of exactly 500 shows that the limit itself is
  // still allowed; counted in bytes it would be refused.
  const std::vector<Case> cases = {
      // Counted in characters: 500 two-byte characters are a title.
      {call("api_save_meeting_title", {{"meetingId", sample}, {"title", text_of(500)}}), "api_save_meeting_title", ""},
      {call("api_save_meeting_title", {{"meetingId", sample}, {"title", text_of(501)}}), "api_save_meeting_title",
       "The meeting title is too long: at most 500 characters"},
      {call("set_language_preference", {{"language", text_of(65, "x")}}), "set_language_preference",
       "The language is too long: at most 64 characters"},
      {call("api_save_model_config",
            {{"provider", "openai"}, {"model", text_of(257, "m")}, {"whisperModel", "base"}, {"apiKey", nullptr}}),
       "api_save_model_config", "The model name is too long: at most 256 characters"},
      {call("complete_onboarding", {{"model", ""}}), "complete_onboarding",
       "Choose a summary model to finish onboarding"},
      {call("complete_onboarding", {{"model", "no-such-model"}}), "complete_onboarding",
       "Unknown built-in model: no-such-model"},
      {call("initialize_parallel_processor", {{"maxWorkers", 0}}), "initialize_parallel_processor",
       "The worker count must be between 1 and 64"},
      {call("api_acknowledge_recording_post_processing", {{"completionToken", "never-issued"}}),
       "api_acknowledge_recording_post_processing", "Recording post-processing acknowledgement was rejected"},
  };
  // Has to come first: it sets up the database with the sample meeting that the title cases
  // change.
  std::vector<std::string> steps = {"initialize_fresh_database"};
  for (const auto& c : cases) steps.push_back(c.step);
  UserProfile profile;
  auto run = invoke(profile, steps);
  // A refused command does not make the run fail, so the status is 0 even though nearly all of
  // these steps are refused. Another status means that the run itself went wrong.
  ASSERT_EQ(run.status, 0) << run.describe();

  std::map<std::string, std::size_t> nth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.substr(0, 120));
    // Replies are found by command name and by which call of that command they answer. The two
    // title cases get 0 and 1, while each other command starts again at 0. This works only because
    // the steps were added in the order of the cases.
    const std::size_t i = nth[c.command]++;
    if (c.error.empty()) {
      (void)run.ok(c.command, i);
    } else {
      EXPECT_EQ(run.error(c.command, i), c.error);
    }
  }
  // The refused title left the one before it in place.
  auto meeting = invoke(profile, {call("api_get_meeting", {{"meetingId", sample}})});
  ASSERT_EQ(meeting.status, 0) << meeting.describe();
  // Read by a second run on the same profile, so this is the title as stored and not one the first
  // run still held.
  EXPECT_EQ(meeting.ok("api_get_meeting")["title"], text_of(500));
}

// Arguments that make no sense are refused with a reason and change nothing:
// every call of the table is made, then what each would have changed is read
// back.
TEST(BoundedInputs, NonsenseIsRefusedWithAReasonAndChangesNothing) {
  const std::string sample = "meeting-sample-0001";
  json many_keys = json::object();
  // The bound is inclusive, so the keys run from k0 to k1000: 1001 of them, one more than allowed.
  for (int i = 0; i <= 1000; ++i) many_keys["k" + std::to_string(i)] = i;
  struct Case {
    std::string step;
    std::string command;
    std::string error;
  };
  // Text with a NUL inside is built with an explicit length, 13 for "Desk", the NUL and
  // "speakers"; without it the string would end at "Desk". Text of only spaces, tabs or newlines
  // is expected to be refused with the same words as empty text.
  const std::vector<Case> cases = {
      {call("set_recording_preferences",
            {{"preferences",
              {{"save_folder", ""}, {"auto_save", false}, {"file_format", "mp4"},
               {"preferred_mic_device", text_of(1025, "d")}, {"preferred_system_device", nullptr}}}}),
       "set_recording_preferences", "The device name is too long: at most 1024 characters"},
      {call("set_recording_preferences",
            {{"preferences",
              {{"save_folder", ""}, {"auto_save", false}, {"file_format", "mp4"},
               {"preferred_mic_device", nullptr}, {"preferred_system_device", std::string("Desk\0speakers", 13)}}}}),
       "set_recording_preferences", "The device name holds a NUL character"},
      {call("api_save_model_config",
            {{"provider", "ollama"}, {"model", ""}, {"whisperModel", "base"}, {"apiKey", nullptr}}),
       "api_save_model_config", "The model name is empty"},
      {call("api_save_model_config",
            {{"provider", "ollama"}, {"model", std::string("llama\0x", 7)}, {"whisperModel", "base"}, {"apiKey", nullptr}}),
       "api_save_model_config", "The model name holds a NUL character"},
      {call("api_save_model_config",
            {{"provider", "ollama"}, {"model", "llama3"}, {"whisperModel", "  "}, {"apiKey", nullptr}}),
       "api_save_model_config", "The model name is empty"},
      {call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", ""}, {"apiKey", nullptr}}),
       "api_save_transcript_config", "The model name is empty"},
      {call("api_get_meeting_transcripts", {{"meetingId", sample}, {"limit", -1}, {"offset", 0}}),
       "api_get_meeting_transcripts", "The limit cannot be negative"},
      {call("api_get_meeting_transcripts", {{"meetingId", sample}, {"limit", 10}, {"offset", -5}}),
       "api_get_meeting_transcripts", "The offset cannot be negative"},
      {call("api_get_open_action_items", {{"limit", -1}}), "api_get_open_action_items",
       "The limit cannot be negative"},
      {call("api_get_meeting_transcripts", {{"meetingId", "no-such-meeting"}, {"limit", 10}, {"offset", 0}}),
       "api_get_meeting_transcripts", "Meeting not found"},
      {call("set_language_preference", {{"language", ""}}), "set_language_preference", "The language is empty"},
      {call("set_language_preference", {{"language", " \t"}}), "set_language_preference", "The language is empty"},
      {call("api_process_transcript",
            {{"text", ""}, {"model", "ollama"}, {"modelName", "llama3"}, {"meetingId", sample}}),
       "api_process_transcript", "The transcript is empty: there is nothing to summarise"},
      {call("api_process_transcript",
            {{"text", " \n "}, {"model", "ollama"}, {"modelName", "llama3"}, {"meetingId", sample}}),
       "api_process_transcript", "The transcript is empty: there is nothing to summarise"},
      {call("api_search_transcripts", {{"query", text_of(1001, "q")}}), "api_search_transcripts",
       "The search is too long: at most 1000 characters"},
      {call("api_get_meetings", {{"filter", many_keys}}), "api_get_meetings",
       "invalid args for command `api_get_meetings`: an object with more than 1000 keys"},
  };
  UserProfile profile;
  // Sets up the profile and records both configurations before any refused call, to compare with
  // what is read back afterwards.
  auto before = invoke(profile, {"initialize_fresh_database", "api_get_model_config", "api_get_transcript_config"});
  ASSERT_EQ(before.status, 0) << before.describe();
  std::vector<std::string> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  // These steps come after all the cases in the same run, so they show the state that the whole
  // series of refusals left behind.
  for (const char* read_back : {"get_recording_preferences", "api_get_model_config", "api_get_transcript_config",
                                "api_get_meetings"})
    steps.push_back(read_back);
  steps.push_back(call("api_get_summary", {{"meetingId", sample}}));
  auto run = invoke(profile, steps);
  ASSERT_EQ(run.status, 0) << run.describe();

  std::map<std::string, std::size_t> nth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.substr(0, 120));
    // Uses the count so far as the index of this reply and then advances it, so afterwards `nth`
    // holds how many refused calls each command had.
    EXPECT_EQ(run.error(c.command, nth[c.command]++), c.error);
  }
  // Nothing changed.
  const json preferences = run.ok("get_recording_preferences");
  // Both refused preference calls also carried auto_save as false. Finding true here shows that
  // the valid fields of a refused object were not stored either.
  EXPECT_EQ(preferences["auto_save"], true) << preferences.dump();
  EXPECT_TRUE(preferences["preferred_mic_device"].is_null()) << preferences.dump();
  EXPECT_TRUE(preferences["preferred_system_device"].is_null()) << preferences.dump();
  // Whole replies are compared, so a change to a field that the cases do not mention would show up
  // too.
  EXPECT_EQ(run.ok("api_get_model_config"), before.ok("api_get_model_config"));
  EXPECT_EQ(run.ok("api_get_transcript_config"), before.ok("api_get_transcript_config"));
  // The refused call with too many keys was the first api_get_meetings, at index 0, so `nth` is 1
  // by now and picks the read-back.
  const json meetings = run.ok("api_get_meetings", nth["api_get_meetings"]);
  ASSERT_TRUE(meetings.is_array()) << run.describe();
  EXPECT_EQ(meetings.size(), 1u) << "the sample meeting stays";
  // The two api_process_transcript calls with empty text named this same meeting, so a run started
  // by either would show in its status.
  EXPECT_EQ(run.ok("api_get_summary")["status"], "idle") << "no summary run was started";
}

}  // namespace
}  // namespace pelko::test
