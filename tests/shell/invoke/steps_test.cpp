// Reading pelko-invoke's steps and resolving references to earlier replies.

#include <gtest/gtest.h>

#include "shell/invoke/steps.hpp"

namespace pelko::invoke {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Checks how one line of step text becomes a typed step, when a poll's condition counts as met,
// and how command arguments take values from earlier replies. parse_step gives either an error or
// a variant, which the tests open with std::get for the kind they expect, so a wrong kind throws
// and fails the test. A poll step holds a condition, judged on the current reply and the first
// one, next to the command to repeat. Replies has to be filled through record before resolve can
// replace a reference.
struct Malformed {
  const char* step;
  const char* says;  // part of the message
};

TEST(InvokeSteps, RefusesMalformedStepsWithAReason) {
  // The fragment shows which check refused the step. "@wait ... 0" is read as a number and then
  // refused as not above 0, while "@advance-clock 0" gets the usage text. A lone < is no operator,
  // so "pending<2" has no condition; "pending==2" splits at the first =, and the "=2" left over is
  // not JSON. The repeated field `c` sits one level down and is still found, although nlohmann's
  // parser accepts repeated keys by itself.
  const Malformed cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"name {bad json", "not valid JSON"},
      {"name [1, 2]", "must be a JSON object"},
      {"name \"text\"", "must be a JSON object"},
      {R"(name {"a": 1, "b": {"c": 2, "c": 3}})", "duplicate field `c`"},
      {"@wait", "@wait EVENT SECONDS"},
      {"@wait database-initialized", "@wait EVENT SECONDS"},
      {"@wait database-initialized soon", "not a number"},
      {"@wait database-initialized 0", "above 0"},
      {"@wait database-initialized -1", "above 0"},
      {"@wait database-initialized 5 extra", "@wait EVENT SECONDS"},
      {"@sleep", "@sleep MS"},
      {"@sleep 1.5", "@sleep MS"},
      {"@sleep -3", "@sleep MS"},
      {"@advance-clock", "@advance-clock SECONDS"},
      {"@advance-clock 0", "@advance-clock SECONDS"},
      {"@advance-clock 61 more", "@advance-clock SECONDS"},
      {"@wait-file", "@wait-file SECONDS PATH"},
      {"@wait-file 5", "@wait-file SECONDS PATH"},
      {"@wait-file /tmp/go", "@wait-file SECONDS PATH"},
      {"@wait-file 0 /tmp/go", "above 0"},
      {"@pause 10", "unknown directive"},
      {"@poll", "@poll SECONDS CONDITION COMMAND"},
      {"@poll 5", "@poll SECONDS CONDITION COMMAND"},
      {"@poll 5 changed", "@poll SECONDS CONDITION COMMAND"},
      {"@poll soon changed api_get_summary", "not a number"},
      {"@poll 0 changed api_get_summary", "above 0"},
      {"@poll 5 status api_get_summary", "no condition"},
      {"@poll 5 status=PENDING api_get_summary", "not valid JSON"},
      {"@poll 5 status=\"PENDING api_get_summary", "not valid JSON"},
      {"@poll 5 a..b=1 api_get_summary", "no member"},
      {"@poll 5 .status=1 api_get_summary", "no member"},
      {"@poll 5 st$tus=1 api_get_summary", "no member"},
      {"@poll 5 changed @sleep 10", "no command"},
      {"@poll 5 pending<=\"2\" api_get_summary", "compares with a number"},
      {"@poll 5 pending>=null api_get_summary", "compares with a number"},
      {"@poll 5 pending<2 api_get_summary", "no condition"},
      {"@poll 5 pending==2 api_get_summary", "not valid JSON"},
      {"@poll 5 changed api_get_summary [1]", "must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto step = parse_step(c.step);
    // An accepted step has no error to read, so the test has to stop here; the message check below
    // may fail and still let the other rows run.
    ASSERT_FALSE(step) << "accepted: '" << c.step << "'";
    EXPECT_NE(step.error().message().find(c.says), std::string::npos) << "'" << c.step << "': " << step.error();
  }
}

TEST(InvokeSteps, ReadsCommandsWithAndWithoutArguments) {
  auto bare = parse_step("check_first_launch");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<CommandStep>(*bare).name, "check_first_launch");
  // A command without argument text gets an empty object, not null.
  EXPECT_EQ(std::get<CommandStep>(*bare).args, json::object());

  // The name runs to the first blank, so the colon and the bar belong to it. Blanks before the
  // name, between name and JSON and after the JSON are dropped, while those inside the JSON string
  // stay.
  auto with_args = parse_step(R"(  plugin:dialog|ask   {"message": "Delete it?", "n": [1, 2]} )");
  ASSERT_TRUE(with_args);
  EXPECT_EQ(std::get<CommandStep>(*with_args).name, "plugin:dialog|ask");
  EXPECT_EQ(std::get<CommandStep>(*with_args).args, (json{{"message", "Delete it?"}, {"n", {1, 2}}}));
}

TEST(InvokeSteps, ReadsWaitsAndSleeps) {
  // Limits are given in seconds and may have a fraction: 2.5 becomes 2500 ms. @sleep below counts
  // whole milliseconds instead, which is why "@sleep 1.5" is refused above.
  auto wait = parse_step("@wait recording-stopped 2.5");
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::get<WaitStep>(*wait).event, "recording-stopped");
  EXPECT_EQ(std::get<WaitStep>(*wait).limit, 2500ms);

  auto sleep = parse_step("@sleep 250");
  ASSERT_TRUE(sleep);
  EXPECT_EQ(std::get<SleepStep>(*sleep).duration, 250ms);

  // Here the seconds come before the path, the reverse of @wait, so that the path can take the
  // rest of the line, blanks included.
  auto file = parse_step("@wait-file 30 /tmp/pelko run/go");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<WaitFileStep>(*file).path, "/tmp/pelko run/go");
  EXPECT_EQ(std::get<WaitFileStep>(*file).limit, 30000ms);

  auto advance = parse_step("@advance-clock 60.5");
  ASSERT_TRUE(advance);
  EXPECT_EQ(std::get<AdvanceClockStep>(*advance).by, 60500ms);
}

TEST(InvokeSteps, ReadsPollsWithTheirConditionAndCommand) {
  struct Case {
    const char* step;
    PollCondition::Kind kind;
    // The path into the reply, with its parts joined by dots; empty means the reply as a whole.
    const char* member;
    json value;
  };
  // The text after the operator is read as JSON, so a string needs its quotes and null, true or an
  // object work as they stand. In "0.origin" the leading 0 is an index into a list reply.
  // "changed" has neither member nor value, which leaves an empty path and null.
  const Case cases[] = {
      {R"(@poll 30 status!="PENDING" api_get_summary {"meetingId": "m-1"})", PollCondition::Kind::Differs, "status",
       "PENDING"},
      {"@poll 2.5 0.origin=\"mined_llm\" api_list_learned_rules", PollCondition::Kind::Equals, "0.origin",
       "mined_llm"},
      {"@poll 1 =true is_audio_level_monitoring", PollCondition::Kind::Equals, "", true},
      {"@poll 1 items.2.done!=null list_things", PollCondition::Kind::Differs, "items.2.done", nullptr},
      {"@poll 1 a-b={\"c\":[1,2]} list_things", PollCondition::Kind::Equals, "a-b", json{{"c", {1, 2}}}},
      {"@poll 1 changed get_recording_state", PollCondition::Kind::Changed, "", nullptr},
      {"@poll 1 pending_chunks<=2 get_status", PollCondition::Kind::AtMost, "pending_chunks", 2},
      {"@poll 1 done>=1.5 get_status", PollCondition::Kind::AtLeast, "done", 1.5},
  };
  for (const auto& c : cases) {
    auto step = parse_step(c.step);
    // The streamed message is evaluated only when the assertion fails, so step.error() is not
    // touched on a good step.
    ASSERT_TRUE(step) << c.step << ": " << step.error();
    const auto& poll = std::get<PollStep>(*step);
    EXPECT_EQ(poll.until.kind, c.kind) << c.step;
    EXPECT_EQ(poll.until.member, c.member) << c.step;
    EXPECT_EQ(poll.until.value, c.value) << c.step;
  }
  // Taken as a copy: the parsed step is a temporary that is gone at the end of this statement, and
  // a reference into it would dangle.
  auto poll = std::get<PollStep>(*parse_step(R"(@poll 2.5 status!="PENDING" api_get_summary {"meetingId": "m-1"})"));
  EXPECT_EQ(poll.limit, 2500ms);
  EXPECT_EQ(poll.command.name, "api_get_summary");
  EXPECT_EQ(poll.command.args, (json{{"meetingId", "m-1"}}));
  // The condition is also kept as it was written, with the quotes that parsing removes from the
  // value.
  EXPECT_EQ(poll.until.text, "status!=\"PENDING\"");
}

TEST(InvokeSteps, APollEndsOnlyAtAReplyThatMeetsItsCondition) {
  using Reply = PollCondition::Reply;
  // The flag tells a success from an error reply, and the value is the answer or the error itself.
  const Reply pending{true, json{{"status", "PENDING"}, {"items", json::array()}}};
  // The three opening braces make items a list holding one object, so items.0.id is "a"; in the
  // pending reply the list is empty and items.0 does not exist.
  const Reply done{true, json{{"status", "completed"}, {"items", {{{"id", "a"}}}}}};
  const Reply failed{false, "database is locked"};
  struct Case {
    const char* condition;
    Reply reply;
    // The reply that "changed" compares with.
    Reply first;
    bool met;
  };
  // A member that is not there meets no comparison, not even !=, so "missing!=1" stays unmet. An
  // error reply fails ="locked" although its value is equal. "changed" is different: going from an
  // answer to an error, or back, counts as a change. Both bounds include their limit or pass
  // beyond it: 2 meets <=2 and 3 does not, while 3 meets >=2.5 and 2 does not.
  const Case cases[] = {
      {R"(status!="PENDING")", pending, pending, false},
      {R"(status!="PENDING")", done, pending, true},
      // An error reply has no members: the poll goes on.
      {R"(status!="PENDING")", failed, pending, false},
      {"missing!=1", done, pending, false},
      {R"(status="completed")", done, pending, true},
      {R"(status="completed")", pending, pending, false},
      {R"(items.0.id="a")", done, pending, true},
      {R"(items.0.id="a")", pending, pending, false},
      {"items.0!=null", done, pending, true},
      {"items.0!=null", pending, pending, false},
      {"=\"locked\"", Reply{false, "locked"}, pending, false},
      {"items.0.n<=2", Reply{true, json{{"items", {{{"n", 3}}}}}}, pending, false},
      {"items.0.n<=2", Reply{true, json{{"items", {{{"n", 2}}}}}}, pending, true},
      {"items.0.n>=2.5", Reply{true, json{{"items", {{{"n", 2}}}}}}, pending, false},
      {"items.0.n>=2.5", Reply{true, json{{"items", {{{"n", 3}}}}}}, pending, true},
      {"status<=2", done, pending, false},  // no number
      {"changed", pending, pending, false},
      {"changed", done, pending, true},
      {"changed", failed, pending, true},
      {"changed", pending, failed, true},
  };
  for (const auto& c : cases) {
    // The condition goes through the parser, so its text form is tested together with its meaning.
    // The limit and the command are there because the grammar demands them; nothing is run.
    auto step = parse_step(std::string("@poll 1 ") + c.condition + " api_get_summary");
    ASSERT_TRUE(step) << c.condition << ": " << step.error();
    EXPECT_EQ(std::get<PollStep>(*step).until.met_by(c.reply, c.first), c.met)
        << c.condition << " on " << c.reply.value << " after " << c.first.value;
  }
}

TEST(InvokeSteps, WaitLimitsStretchByTheTestsTimeScale) {
  // The factor only stretches: 1.5 turns 2000 ms into 3000 ms, but 0.5 leaves 2000 ms. Unset,
  // empty, negative or partly numeric text such as "2x" changes nothing. 1000 is still taken and
  // gives 2000000 ms, while 1e9 is ignored, not cut down to a largest factor.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {nullptr, 2000ms}, {"", 2000ms},  {"3", 6000ms},   {"1.5", 3000ms}, {"0.5", 2000ms},
      {"-2", 2000ms},    {"x", 2000ms}, {"2x", 2000ms},  {"1e9", 2000ms}, {"1000", 2000000ms},
  };
  for (const auto& [factor, limit] : cases) {
    EXPECT_EQ(scaled_limit(2000ms, factor), limit) << (factor ? factor : "(unset)");
  }
}

TEST(InvokeSteps, ReadsCompletionTokensWithAndWithoutAFolder) {
  auto bare = parse_step("@completion-token");
  ASSERT_TRUE(bare);
  // No folder is nullopt, which stays distinct from an empty path.
  EXPECT_EQ(std::get<CompletionTokenStep>(*bare).folder, std::nullopt);
  // Blanks around the folder are dropped, the one inside its name is kept.
  auto with_folder = parse_step("@completion-token  /rec/Launch sync ");
  ASSERT_TRUE(with_folder);
  EXPECT_EQ(std::get<CompletionTokenStep>(*with_folder).folder, std::optional<std::string>("/rec/Launch sync"));
}

TEST(InvokeReplies, ReplacesWholeReferenceStringsAnywhereInTheArguments) {
  Replies replies;
  replies.record("authorize_recording_start", "ticket-1");
  replies.record("api_get_meeting", json{{"id", "m-1"}, {"tags", {"a", "b"}}, {"owner", {{"name", "Ana"}}}});

  // A string is replaced only if all of it is a reference, at whatever depth it stands. The
  // replacement keeps its JSON type, so "whole" turns from a string into the owner object. List
  // indexes count from zero: tags.1 is "b".
  const json args = {
      {"consent_ticket", "$authorize_recording_start"},
      {"meetingId", "$api_get_meeting.id"},
      {"nested", {{"list", {"$api_get_meeting.tags.1", "$api_get_meeting.owner.name"}}}},
      {"whole", "$api_get_meeting.owner"},
      // Not references: text around a name, a price, a bare dollar sign.
      {"plain", {"costs $5", "$5.00", "$", "$authorize_recording_start and more", "$a..b"}},
      {"number", 3},
  };
  auto resolved = replies.resolve(args);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ((*resolved)["consent_ticket"], "ticket-1");
  EXPECT_EQ((*resolved)["meetingId"], "m-1");
  EXPECT_EQ((*resolved)["nested"]["list"], (json{"b", "Ana"}));
  EXPECT_EQ((*resolved)["whole"], (json{{"name", "Ana"}}));
  // Text that does not have the form of a reference is left as it is and is no error, unlike a
  // well-formed reference to a command that has not answered.
  EXPECT_EQ((*resolved)["plain"], args["plain"]);
  EXPECT_EQ((*resolved)["number"], 3);
}

TEST(InvokeReplies, ALaterSuccessReplacesTheReply) {
  Replies replies;
  replies.record("authorize_recording_start", "ticket-1");
  // Replies are kept by command name, so the second ticket takes the place of the first.
  replies.record("authorize_recording_start", "ticket-2");
  auto resolved = replies.resolve(json{{"t", "$authorize_recording_start"}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["t"], "ticket-2");
}

TEST(InvokeReplies, RefusesReferencesToWhatDidNotAnswer) {
  Replies replies;
  replies.record("api_get_meeting", json{{"id", "m-1"}, {"tags", {"a"}}});
  // Each row breaks at another point: a command without a recorded reply, a key the object lacks,
  // an index past the end of a list of one, and a step down into a plain string. The message names
  // the part of the path that failed, not the whole path.
  const std::pair<const char*, const char*> cases[] = {
      {"$check_first_launch", "has not answered successfully"},
      {"$api_get_meeting.title", "no member 'title'"},
      {"$api_get_meeting.tags.3", "no member '3'"},
      {"$api_get_meeting.id.more", "no member 'more'"},
  };
  for (const auto& [reference, says] : cases) {
    // The reference stands inside a list, so the refusal has to come up from a nested value and
    // fail the whole resolve.
    auto resolved = replies.resolve(json{{"x", {reference}}});
    ASSERT_FALSE(resolved) << reference;
    EXPECT_NE(resolved.error().message().find(says), std::string::npos) << reference << ": " << resolved.error();
  }
}

}  // namespace
}  // namespace pelko::invoke
