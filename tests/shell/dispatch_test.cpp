/*
 * Follows a command name and its JSON arguments through dispatch to a handler, and the reply or
 * error back through a responder. Small tables built here have handlers that echo what they read,
 * so argument checks, error texts and log lines can be compared exactly. The application's own
 * table is then checked for order, name lengths and agreement with a text list. Further tests
 * cover the identity and request ids from resolve_auth_context. The last test gives dispatch an
 * application, so that asynchronous handlers run on its runtime and must overlap while a
 * synchronous one answers at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sstream>
#include <map>
#include <fstream>
#include <filesystem>
#include <optional>

#include "common/context.hpp"
#include "platform/base/log.hpp"
#include "shell/dispatch.hpp"

namespace pelko::commands {
namespace {

// What one dispatch led to. `ok` and `value` mean something only when `answered` is set: a false
// `ok` alone could be a failed command or one that was not answered. After a failure `value` holds
// the error text as a JSON string.
struct Outcome {
  bool taken = false;
  bool answered = false;
  bool ok = false;
  Json value;
};

// Dispatches inline (no application, so asynchronous rows run on the caller).
Outcome call(std::span<const Command> table, const std::string& name, Json args, bool bytes = false) {
  Outcome out;
  framework::Invocation inv;
  inv.command = name;
  inv.args = std::move(args);
  inv.bytes_payload = bytes;
  // The callback writes to the local `out` by reference, so the answer has to come before this
  // function returns. That holds because no application is set and handlers run inline; a call
  // with an application needs storage that outlives the dispatch, as in the concurrency test
  // below.
  inv.responder = std::make_shared<framework::Responder>([&](bool ok, const Json& v) {
    out.answered = true;
    out.ok = ok;
    out.value = v;
  });
  out.taken = dispatch(table, inv);
  inv.responder.reset();
  return out;
}

// A small table whose handlers echo what they read.
std::vector<Command> test_table() {
  std::vector<Command> t = {
      {"api_get_meeting_transcripts", Mode::Async,
       [](Call& c) -> Reply {
         // Arguments are read in the order written, and the first one that cannot be read decides
         // the error. With an array in place of the arguments object all three are missing, yet
         // the reply names only meetingId.
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(limit, c.i64("limit"));
         PELKO_ARG(offset, c.i64("offset"));
         return Json{{"id", id}, {"limit", limit}, {"offset", offset}};
       }},
      {"api_list_approved_action_items", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(limit, c.optional_u32("limit"));
         // A default Json is null, so an absent limit and an explicit null both echo as null,
         // while a limit of 0 would echo as 0.
         return Json{{"limit", limit ? Json(*limit) : Json()}};
       }},
      {"api_process_transcript", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(size, c.optional_i32("chunkSize"));
         return Json(size.value_or(-1));
       }},
      {"start_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(mic, c.optional_text("mic_device_name"));
         PELKO_ARG(ticket, c.text("consent_ticket"));
         return Json{{"mic", mic ? Json(*mic) : Json()}, {"ticket", ticket}};
       }},
      {"stop_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(args, c.object("args"));
         return args;
       }},
      {"track_event", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("eventName"));
         PELKO_ARG(props, c.optional_text_object("properties"));
         return Json{{"name", name}, {"props", props ? props->size() : 0}};
       }},
      {"api_save_meeting_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(summary, c.any("summary"));
         return summary;
       }},
      {"needs_database_state", Mode::Async,
       [](Call& c) -> Reply {
         // The calls through this table have no application, so there is no managed int to find
         // and the reply is the error about missing state. The dereference below is reached only
         // when a state was found.
         PELKO_ARG(state, c.state<int>("state"));
         return Json(*state);
       }},
      {"failing_command_x", Mode::Sync, [](Call&) -> Reply { return fail("Meeting not found"); }},
  };
  // The rows above are written in no particular order. Sorting gives them the order by name that
  // the application's own table is checked for below.
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

TEST(Dispatch, UnknownNamesAreNotTaken) {
  auto table = test_table();
  // The first three names are near misses of real rows: a capital letter, a trailing space, and a
  // cut-off stop_recording. The others match nothing, at lengths of 1, 10 and 44 characters.
  for (const char* name : {"Start_recording", "start_recording ", "stop_record", "x", "abcdefghij",
                           "abcdefghijabcdefghijabcdefghijabcdefghijabcd"}) {
    auto out = call(table, name, Json::object());
    EXPECT_FALSE(out.taken) << name;
  }
}

TEST(Dispatch, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  auto table = test_table();
  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::string expect;  // the error text, or the JSON reply dumped
  };
  // Numbers are neither rounded nor wrapped: 1.5 is refused as an i64, -1 as a u32, and 3000000000
  // as an i32, whose largest value is 2147483647. Optional arguments may be absent or null, and
  // unknown keys such as `extra` are ignored. Key names must match exactly, so consentTicket does
  // not stand in for consent_ticket.
  const Case cases[] = {
      {"api_get_meeting_transcripts", {{"meetingId", "m1"}, {"limit", 100}, {"offset", 0}}, true,
       R"({"id":"m1","limit":100,"offset":0})"},
      {"api_get_meeting_transcripts", {{"meetingId", "m1"}, {"limit", 1.5}, {"offset", 0}}, false,
       "invalid args `limit` for command `api_get_meeting_transcripts`: invalid type: floating point `1.5`, expected i64"},
      {"api_get_meeting_transcripts", {{"limit", 1}, {"offset", 0}}, false,
       "invalid args `meetingId` for command `api_get_meeting_transcripts`: command api_get_meeting_transcripts "
       "missing required key meetingId"},
      {"api_get_meeting_transcripts", Json::array(), false,
       "invalid args `meetingId` for command `api_get_meeting_transcripts`: command api_get_meeting_transcripts "
       "missing required key meetingId"},
      {"api_list_approved_action_items", {{"limit", -1}}, false,
       "invalid args `limit` for command `api_list_approved_action_items`: invalid value: integer `-1`, expected u32"},
      {"api_list_approved_action_items", Json::object(), true, R"({"limit":null})"},
      {"api_list_approved_action_items", {{"limit", nullptr}, {"extra", 1}}, true, R"({"limit":null})"},
      {"api_process_transcript", {{"chunkSize", 3000000000LL}}, false,
       "invalid args `chunkSize` for command `api_process_transcript`: invalid value: integer `3000000000`, expected i32"},
      {"start_recording", {{"consent_ticket", "t"}, {"mic_device_name", nullptr}}, true, R"({"mic":null,"ticket":"t"})"},
      {"start_recording", {{"consentTicket", "t"}}, false,
       "invalid args `consent_ticket` for command `start_recording`: command start_recording missing required key "
       "consent_ticket"},
      {"stop_recording", {{"args", {{"save_path", "/tmp/x"}}}}, true, R"({"save_path":"/tmp/x"})"},
      {"stop_recording", {{"save_path", "/tmp/x"}}, false,
       "invalid args `args` for command `stop_recording`: command stop_recording missing required key args"},
      {"track_event", {{"eventName", "e"}}, true, R"({"name":"e","props":0})"},
      {"track_event", {{"eventName", "e"}, {"properties", {{"a", "b"}}}}, true, R"({"name":"e","props":1})"},
      {"track_event", {{"eventName", "e"}, {"properties", {{"a", 1}}}}, false,
       "invalid args `properties` for command `track_event`: invalid type: integer `1`, expected a string"},
      {"api_save_meeting_summary", {{"summary", "plain text"}}, true, R"("plain text")"},
      {"api_save_meeting_summary", {{"summary", {{"a", 1}}}}, true, R"({"a":1})"},
      {"needs_database_state", Json::object(), false,
       "state not managed for field `state` on command `needs_database_state`. You must call `.manage()` before "
       "using this command"},
      {"failing_command_x", Json::object(), false, "Meeting not found"},
  };
  for (const auto& c : cases) {
    auto out = call(table, c.command, c.args);
    ASSERT_TRUE(out.taken) << c.command;
    ASSERT_TRUE(out.answered) << c.command;
    EXPECT_EQ(out.ok, c.ok) << c.command << " " << c.args.dump();
    // A successful reply is compared as dumped JSON, so text keeps its quotes. An error is taken
    // out of its JSON string first and compared without them.
    EXPECT_EQ(c.ok ? out.value.dump() : out.value.get<std::string>(), c.expect) << c.command << " " << c.args.dump();
  }
}

// A failed command: the interface receives the error's own message, and the
// log its whole chain, once, whichever way the command built the error.
TEST(Dispatch, AFailureShowsItsMessageAndLogsItsWholeCauseOnce) {
  // `text` is what the caller receives and `logged` what the log line ends with. For "disk full"
  // wrapped in "Failed to save the store", the caller sees only the outer message and the log adds
  // the cause. with_cause_shown makes the two equal, here through two levels of wrapping.
  const struct {
    Error error;
    const char* text;
    const char* logged;
  } cases[] = {
      {Error("Meeting not found", ErrorKind::NotFound), "Meeting not found", "Meeting not found"},
      {Error::wrap(Error("disk full", ErrorKind::Io), "Failed to save the store"), "Failed to save the store",
       "Failed to save the store: disk full"},
      {with_cause_shown(Error::wrap(Error::wrap(Error("refused"), "no sound server"), "Failed to list audio devices")),
       "Failed to list audio devices: no sound server: refused", "Failed to list audio devices: no sound server: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Command> table = {
        {"failing_command_x", Mode::Sync, [&](Call&) -> Reply { return std::unexpected(c.error); }}};
    // The capture has to exist before the call, and a new one for each case keeps the lines of
    // earlier cases out of the count.
    log::Capture capture(log::Level::Trace);
    auto out = call(table, "failing_command_x", Json::object());
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, c.text);
    const auto lines = capture.lines();
    const auto logged = std::string("WARN app_lib::commands: failing_command_x failed: ") + c.logged;
    // Whole lines are compared, so a line with a shortened chain does not count, and a failure
    // logged twice gives 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), logged), 1) << ::testing::PrintToString(lines);
  }
}

TEST(Dispatch, BytesPayloadIsRefusedWithTheKeyNamed) {
  auto table = test_table();
  // The handler reads eventName before properties, so eventName is the key that the refusal names.
  auto out = call(table, "track_event", Json(), /*bytes=*/true);
  ASSERT_TRUE(out.answered);
  EXPECT_EQ(out.value.get<std::string>(),
            "command track_event expected a value for key eventName but the IPC call used a bytes payload");
}

TEST(CommandTable, IsSortedUniqueAndAnswersTheWorkspace) {
  auto table = command_table();
  // A strict comparison of neighbours proves both order and uniqueness, since two equal names
  // would end up side by side. Starting at 1 also keeps an empty table from being indexed.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].name, table[i].name);
  for (const auto& c : table) {
    // The two length constants must enclose the name of each command, so adding a shorter or
    // longer name means changing them as well.
    EXPECT_GE(c.name.size(), kMinNameLength) << c.name;
    EXPECT_LE(c.name.size(), kMaxNameLength) << c.name;
  }
  auto out = call(table, "api_get_current_workspace_id", Json::object());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, "local");
}

// The table holds exactly the commands of the list beside this test, each
// called the way the list says.
TEST(CommandTable, HoldsExactlyTheListedCommandsEachCalledAsListed) {
  std::ifstream in(std::filesystem::path(PELKO_SOURCE_DIR) / "tests/shell/dispatch_commands.txt");
  ASSERT_TRUE(in) << "the list of commands is missing";
  std::map<std::string, std::string> listed;
  for (std::string line; std::getline(in, line);) {
    // Each remaining line holds a name and then the word sync or async. If the second word is
    // missing, `call` stays empty and the check below stops the test with that line.
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string name, call;
    fields >> name >> call;
    ASSERT_TRUE(call == "sync" || call == "async") << line;
    EXPECT_TRUE(listed.emplace(name, call).second) << "listed twice: " << name;
  }
  std::map<std::string, std::string> table;
  // emplace would silently drop a repeated name here; the strict order checked in the test above
  // is what rules out duplicates in the table.
  for (const auto& c : command_table()) table.emplace(std::string(c.name), c.mode == Mode::Sync ? "sync" : "async");
  // The maps are compared in both directions: this loop finds listed commands that the table lacks
  // or calls differently, and the last loop finds commands in the table that were not listed.
  for (const auto& [name, call] : listed) {
    auto it = table.find(name);
    if (it == table.end()) {
      // Records the failure without ending the test, so one run reports all the differences, and
      // keeps the end iterator from being dereferenced.
      ADD_FAILURE() << "not in the table: " << name;
    } else {
      EXPECT_EQ(it->second, call) << name;
    }
  }
  for (const auto& [name, call] : table) EXPECT_TRUE(listed.contains(name)) << "not listed: " << name;
}

TEST(AuthContext, EachResolutionIsLocalWithAFreshTimeOrderedId) {
  auto a = resolve_auth_context();
  auto b = resolve_auth_context();
  EXPECT_EQ(a.tenant_id, "local");
  EXPECT_EQ(a.user_id, "local-user");
  EXPECT_EQ(a.roles, std::vector<Role>{Role::Owner});
  EXPECT_EQ(a.tenant_id, b.tenant_id);
  EXPECT_NE(a.request_id, b.request_id);
  // Ids are compared as text, so plain string order has to follow the order in which they were
  // drawn.
  EXPECT_LT(a.request_id, b.request_id);
  // The text form of a version 7 UUID: 32 lower-case hexadecimal digits and four dashes make 36
  // characters, and the version digit stands right after the second dash.
  ASSERT_EQ(a.request_id.size(), 36u);
  for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.request_id[pos], '-');
  EXPECT_EQ(a.request_id[14], '7');
  EXPECT_EQ(a.request_id.find_first_of("ABCDEF"), std::string::npos);
  // Many ids within the same millisecond still sort in drawing order.
  std::string prev = b.request_id;
  // This many draws in a tight loop share milliseconds, so a timestamp followed only by random
  // bits would soon break the strict order.
  for (int i = 0; i < 10000; ++i) {
    auto next = resolve_auth_context().request_id;
    ASSERT_LT(prev, next);
    prev = next;
  }
}

TEST(AuthContext, PermissionTests) {
  AuthContext viewer{"local", "u", {Role::Viewer}, "r"};
  // Having no role at all grants nothing, not even reading.
  AuthContext none{"local", "u", {}, "r"};
  EXPECT_TRUE(viewer.may_read());
  EXPECT_FALSE(viewer.may_change());
  EXPECT_FALSE(none.may_read());
  EXPECT_FALSE(none.may_change());
  EXPECT_TRUE(AuthContext::local().may_change());
}

TEST(AuthContext, TraceLineOnlyWhenEnabled) {
  // Created before the call so that it catches the line, which must carry the same request id as
  // the returned context.
  pelko::log::Capture capture(pelko::log::Level::Trace);
  auto ctx = resolve_auth_context();
  ASSERT_TRUE(capture.contains("resolved local AuthContext tenant_id=local request_id=" + ctx.request_id));
}

}  // namespace
}  // namespace pelko::commands

#include <future>
#include <latch>

#include "support/fake_app.hpp"

namespace pelko::commands {
namespace {

// Two slow asynchronous calls run at the same time on the runtime, and a
// synchronous call answers on the spot while they are still running.
TEST(Dispatch, AsyncCallsRunConcurrentlyAndSyncCallsAnswerAtOnce) {
  auto app = test::FakeApp::create();
  // Each slow handler counts down once and then waits for the other. Run one after the other, the
  // first would never get past this point, so passing it proves that they overlap.
  std::latch both_running(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<Command> table = {
      {"slow_command_a", Mode::Async,
       [&](Call&) -> Reply {
         both_running.arrive_and_wait();
         released.wait();
         return "a";
       }},
      {"slow_command_b", Mode::Async,
       [&](Call&) -> Reply {
         both_running.arrive_and_wait();
         released.wait();
         return "b";
       }},
      {"sync_command_c", Mode::Sync, [](Call&) -> Reply { return "c"; }},
  };
  std::sort(table.begin(), table.end(), [](const Command& x, const Command& y) { return x.name < y.name; });

  // Guards `answers`, which the responders fill from the runtime's threads while the test reads
  // it.
  std::mutex mu;
  std::map<std::string, Json> answers;
  std::condition_variable cv;
  auto invoke = [&](const std::string& name) {
    framework::Invocation inv;
    inv.command = name;
    inv.app = app;
    // `name` is captured by value because an asynchronous reply can come after invoke has
    // returned, when the string passed to it is gone.
    inv.responder = std::make_shared<framework::Responder>([&, name](bool, const Json& v) {
      std::lock_guard lock(mu);
      answers[name] = v;
      cv.notify_all();
    });
    ASSERT_TRUE(dispatch(table, inv));
  };
  invoke("slow_command_a");
  invoke("slow_command_b");
  invoke("sync_command_c");
  {
    std::lock_guard lock(mu);
    // The synchronous call was answered before dispatch returned.
    EXPECT_EQ(answers["sync_command_c"], "c");
    // count looks without inserting. Reading answers["slow_command_a"] here would add an empty
    // entry, and the wait for three answers below could then end too early.
    EXPECT_EQ(answers.count("slow_command_a"), 0u);
  }
  // Both slow calls reach the latch together; one alone would wait forever.
  both_running.wait();
  // Released only after the check above, so the slow calls cannot have answered before it.
  release.set_value();
  std::unique_lock lock(mu);
  // The time limit turns a lost reply into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 3; }));
  EXPECT_EQ(answers["slow_command_a"], "a");
  EXPECT_EQ(answers["slow_command_b"], "b");
}

}  // namespace
}  // namespace pelko::commands
