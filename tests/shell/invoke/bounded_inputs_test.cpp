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

std::string text_of(std::size_t chars, const std::string& piece = "ä") {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += piece;
  return out;
}

std::string call(const std::string& command, const json& args) { return command + " " + args.dump(); }

TEST(BoundedInputs, OverlongTextAndImpossibleSizesAreRefusedWithAReason) {
  const std::string sample = "meeting-sample-0001";
  struct Case {
    std::string step;
    std::string command;
    std::string error;  // empty: accepted
  };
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
  std::vector<std::string> steps = {"initialize_fresh_database"};
  for (const auto& c : cases) steps.push_back(c.step);
  UserProfile profile;
  auto run = invoke(profile, steps);
  ASSERT_EQ(run.status, 0) << run.describe();

  std::map<std::string, std::size_t> nth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.substr(0, 120));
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
  EXPECT_EQ(meeting.ok("api_get_meeting")["title"], text_of(500));
}

}  // namespace
}  // namespace pelko::test
