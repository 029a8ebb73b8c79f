// Routing of page calls, the responder's answer-once rule and the state registry.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "platform/framework/builder.hpp"
#include "platform/framework/dispatch.hpp"

namespace pelko::framework {
namespace {

using json = Json;

// A count of zero tells a call nobody answered from one that was rejected, since both leave ok
// false; ok and value hold the latest answer.
struct Answer {
  int count = 0;
  bool ok = false;
  json value;
};

// Resolves with the argument it was asked about, so an answer shows both that the plugin ran and
// which arguments reached it.
class Store : public Plugin {
 public:
  std::string name() const override { return "store"; }
  bool on_command(const AppHandle&, const std::string& command, const json& args,
                  const std::shared_ptr<Responder>& r) override {
    if (command == "load") {
      r->resolve(args.value("path", ""));
      return true;
    }
    // Returning false without touching the responder hands the call back to the dispatcher, which
    // then rejects it: `plugin:store|keys` ends as "not found".
    if (command != "get") return false;
    r->resolve(args.value("key", ""));
    return true;
  }
};

// Wider than the application's own capability, so that routing to the core
// groups and to plugins can be seen; the store's load is scoped as in the
// application.
Capability routing_capability() {
  // Only the window `main` is covered, which is why the same store call from `settings` is
  // refused. Dialog has no permission here at all, so its refusal comes from the ACL, while
  // notification is permitted but has no plugin and ends as "not found".
  return Capability{.identifier = "routing", .description = "", .windows = {"main"}, .local = true,
                    .remote_urls = {},
                    .permissions = {"store:default", "notification:default", "core:app:default", "core:window:default"},
                    .scopes = {{"plugin:store|load", "path", {"preferences.json"}}}};
}

class DispatchTest : public ::testing::Test {
 protected:
  // The result of resolving the capability is dereferenced unchecked, so the permissions named
  // above must exist in the catalogue. The first callback stands for the application's handler,
  // the second for the core groups; each returns true when it has taken the command.
  DispatchTest()
      : dispatcher_(*Acl::resolve({routing_capability()}, permission_catalogue()), {std::make_shared<Store>()},
                    [this](Invocation& call) {
                      // Counted before the command is looked at, so unknown and throwing commands
                      // count as runs too. Zero therefore means the call was stopped before it got
                      // here.
                      ++handler_runs_;
                      if (call.command == "echo") {
                        call.responder->resolve(call.args);
                        return true;
                      }
                      if (call.command == "greet") {
                        call.responder->resolve("hello " + call.args.value("name", ""));
                        return true;
                      }
                      // The exception must not leave the dispatcher: the caller gets a rejection
                      // carrying its text, "Command explode failed: bad state".
                      if (call.command == "explode") throw std::runtime_error("bad state");
                      if (call.command == "later") return true;  // dropped without an answer
                      return false;
                    },
                    [](std::string_view group, std::string_view command, Invocation& call) {
                      // The name arrives already split: `plugin:app|name` comes in as group `app`
                      // and command `name`.
                      if (group == "app" && command == "name") {
                        call.responder->resolve("Pelko");
                        return true;
                      }
                      return false;
                    }) {}

  // Sends one call through the dispatcher and returns what its responder reported. The defaults
  // describe a page of the application in the main window; when args_text is given, the arguments
  // are read from that text instead of args.
  Answer call(const std::string& name, json args = json::object(), const std::string& window = "main",
              bool own_origin = true, std::optional<std::string> args_text = std::nullopt) {
    // Shared with the callback, so an answer given after this method has returned would still
    // write to live memory.
    auto answer = std::make_shared<Answer>();
    Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.args_text = std::move(args_text);
    inv.window_label = window;
    inv.responder = std::make_shared<Responder>([answer](bool ok, const json& v) {
      ++answer->count;
      answer->ok = ok;
      answer->value = v;
    });
    dispatcher_.dispatch(inv, own_origin);
    // Lets go of this side's reference before the answer is copied. For `later` it is this release
    // that triggers the rejection; without it the copy would be taken first and show a count of 0.
    inv.responder.reset();
    return *answer;
  }

  int handler_runs_ = 0;
  Dispatcher dispatcher_;
};

TEST_F(DispatchTest, EveryCallIsAnsweredExactlyOnceWithTheRightOutcome) {
  const struct {
    const char* command;
    const char* window;
    bool own_origin;
    bool ok;
    json value;
  } cases[] = {
      {"greet", "main", true, true, "hello Ada"},
      {"missing_command", "main", true, false, "Command missing_command not found"},
      {"explode", "main", true, false, "Command explode failed: bad state"},
      {"later", "main", true, false, "command dropped without an answer"},
      {"plugin:store|get", "main", true, true, "k"},
      {"plugin:store|load", "main", true, true, "preferences.json"},
      {"plugin:store|keys", "main", true, false, "Command plugin:store|keys not found"},
      {"plugin:notification|notify", "main", true, false, "Command plugin:notification|notify not found"},
      {"plugin:app|name", "main", true, true, "Pelko"},
      {"plugin:app|version", "main", true, false, "Command plugin:app|version not found"},
      {"plugin:window|close", "main", true, false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:dialog|message", "main", true, false, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:store|get", "settings", true, false, "Command plugin:store|get not allowed by ACL"},
      {"plugin:store", "main", true, false, "Command plugin:store not allowed by ACL"},
      {"greet", "main", false, false,
       "Command greet not allowed: the page is not of the application's origin"},
      {"plugin:store|get", "main", false, false,
       "Command plugin:store|get not allowed: the page is not of the application's origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Every case gets the same three arguments and each command picks its own: greet reads name,
    // the store's get reads key and its load reads path, which here is the one value the scope
    // admits.
    const Answer a =
        call(c.command, {{"name", "Ada"}, {"key", "k"}, {"path", "preferences.json"}}, c.window, c.own_origin);
    // Exactly one catches a call left hanging as well as one answered twice.
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.value);
  }
}

TEST_F(DispatchTest, AScopedCommandOutsideItsScopeIsRefusedBeforeThePluginRuns) {
  // Another file, a parent step to the permitted name, a path that is no string, no path at all,
  // and null instead of an object: a scoped argument that is absent or of the wrong type refuses
  // the call just as a wrong value does.
  for (const json& args : {json{{"path", "settings.json"}}, json{{"path", "../preferences.json"}},
                           json{{"path", 1}}, json::object(), json()}) {
    SCOPED_TRACE(args.dump());
    const Answer a = call("plugin:store|load", args);
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.ok);
    // The wording shows which stage refused: had the plugin run, `settings.json` would have come
    // back as a resolved value.
    EXPECT_EQ(a.value, "Command plugin:store|load not allowed by ACL");
  }
}

// The page sends its arguments as text. The text is read with the strict
// reader before any handler or plugin runs: a key given twice, at any depth,
// refuses the call by name; the members keep the order the page wrote them.
TEST_F(DispatchTest, ArgumentTextIsReadStrictlyBeforeAnythingRuns) {
  // An object of one key more than a call may have, nested in another; and
  // a text one byte over the size a call may have (a string member).
  std::string keys_text = R"({"outer": {)";
  // The loop includes the limit itself, so with a limit of 1000 it writes k0 to k1000, 1001
  // members. The outer object has a single key, so only a check made on nested objects can refuse
  // this text.
  for (std::size_t i = 0; i <= kMaxArgumentKeys; ++i) keys_text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
  keys_text += "}}";
  std::string oversized_text = R"({"s": ")";
  // The opening is 7 bytes and the closing quote and brace are 2, so the filler is the limit plus
  // 1 minus 9. For 64 MiB that is 67108856 bytes of x and 67108865 in all.
  oversized_text += std::string(kMaxArgumentBytes + 1 - oversized_text.size() - 2, 'x');
  oversized_text += "\"}";
  const struct {
    const char* command;
    // Points into the strings built above for the last two cases, so those must stay unchanged
    // while the table is in use.
    const char* text;
    bool ok;
    json value;
    int runs;  // of the application's handler
  } cases[] = {
      {"echo", R"({"zeta": 1, "alpha": {"y": 2, "x": 3}})", true, json{{"zeta", 1}, {"alpha", {{"y", 2}, {"x", 3}}}}, 1},
      {"echo", "null", true, json::object(), 1},
      {"greet", R"({"name": "Ada", "name": "Eve"})", false,
       "invalid args for command `greet`: duplicate field `name`", 0},
      {"echo", R"({"outer": {"k": 1, "k": 2}})", false, "invalid args for command `echo`: duplicate field `k`", 0},
      {"plugin:store|get", R"({"key": "a", "key": "b"})", false,
       "invalid args for command `plugin:store|get`: duplicate field `key`", 0},
      // Bounded before they are read.
      {"echo", keys_text.c_str(), false, "invalid args for command `echo`: an object with more than 1000 keys", 0},
      {"echo", oversized_text.c_str(), false, "invalid args for command `echo`: the arguments are larger than 64 MiB",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text).substr(0, 200));  // one case is 64 MiB long
    handler_runs_ = 0;
    // The parsed arguments passed along are empty, so the members echo returns in the first case
    // can only come from the text. A text of `null` ends up as an empty object.
    const Answer a = call(c.command, json::object(), "main", true, c.text);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.value);  // ordered: the members' order counts
    EXPECT_EQ(handler_runs_, c.runs);
  }
  handler_runs_ = 0;
  // A second value after a complete object makes the whole text unreadable. Only the start of the
  // message is compared, as the rest depends on the reader.
  const Answer unreadable = call("echo", json::object(), "main", true, R"({"a": 1} {"b": 2})");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(unreadable.value.get<std::string>().starts_with("invalid args for command `echo`: ")) << unreadable.value;
  EXPECT_EQ(handler_runs_, 0);
}

TEST(Responder, TheFirstAnswerWinsAndADroppedResponderRejects) {
  std::vector<std::pair<bool, json>> seen;
  {
    // The callback holds a reference to `seen` and may run from the responder's destructor, so
    // `seen` has to outlive the responder.
    Responder r([&](bool ok, const json& v) { seen.emplace_back(ok, v); });
    EXPECT_FALSE(r.answered());
    r.resolve(1);
    r.reject("too late");
    r.resolve(2);
    EXPECT_TRUE(r.answered());
  }
  // Checked after the block has closed, so it also proves that destroying an answered responder
  // adds no rejection.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(true, json(1)));

  seen.clear();
  { Responder dropped([&](bool ok, const json& v) { seen.emplace_back(ok, v); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(false, json("command dropped without an answer")));
}

struct Settings {
  int level = 0;
};

TEST(StateRegistry, OneValuePerTypeReachableByType) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<Settings>(), nullptr);
  auto first = std::make_shared<Settings>(Settings{3});
  EXPECT_TRUE(registry.try_manage(first));
  EXPECT_FALSE(registry.try_manage(std::make_shared<Settings>(Settings{4})));
  // Compares pointers: the refused second value has not replaced the first object.
  EXPECT_EQ(registry.try_get<Settings>(), first);
  EXPECT_EQ(registry.try_get<int>(), nullptr);
}

// The two values are separate objects, so it is the type that clashes. The statement runs in a
// child process, whose error output must contain the given text.
TEST(StateRegistryDeathTest, ManagingATypeTwiceOnTheBuilderStopsTheProcess) {
  EXPECT_DEATH(
      {
        Builder builder;
        builder.manage(std::make_shared<Settings>());
        builder.manage(std::make_shared<Settings>());
      },
      "already managed");
}

}  // namespace
}  // namespace pelko::framework
