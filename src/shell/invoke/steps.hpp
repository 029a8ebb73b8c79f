#pragma once
// The steps of a pelko-invoke run, read from its arguments, and the
// references a step's arguments make to earlier replies.
//
//   name                 calls the command `name` with {}
//   name {"key": ...}    calls it with that JSON object (read like the page's
//                        arguments: a key given twice is refused, naming it)
//   @wait EVENT SECONDS  waits until EVENT is emitted (at most SECONDS)
//   @sleep MS            waits MS milliseconds
//   @wait-file SECONDS PATH
//                        waits until a file exists at PATH (at most
//                        SECONDS): a test that acts on the system between
//                        steps (stops the sound server, plays audio) tells
//                        the run to go on by creating it
//   @poll SECONDS CONDITION name [{"key": ...}]
//                        calls the command again and again until its reply
//                        meets CONDITION (at most SECONDS): MEMBER=JSON (the
//                        member of the reply at MEMBER, a path as in
//                        references, is JSON), MEMBER!=JSON (the reply has
//                        that member and it is something else),
//                        MEMBER<=NUMBER and MEMBER>=NUMBER (the member is a
//                        number at most or at least NUMBER), =JSON or !=JSON
//                        for the whole reply, or "changed" (the reply
//                        differs from the poll's first one). The JSON is one
//                        word, without spaces.
//
// The SECONDS of @wait, @wait-file and @poll are a quiet machine's: the run
// stretches them by PELKO_TEST_TIME_SCALE, as the tests' own waits are.
//   @completion-token [FOLDER]
//                        issues a recording completion token for the local
//                        user, as a stopped recording would (with FOLDER as
//                        its recording folder), for the save commands to use;
//                        "$completion_token" then stands for it
//   @advance-clock SECONDS  moves the application's monotonic clock (the one
//                        consent tickets expire on) SECONDS forward
//
// A string value "$NAME" in a command's arguments stands for the last
// successful reply of command NAME in this run, and "$NAME.key" (or
// "$NAME.key.inner", "$NAME.items.0") for a member of it; after "@wait EVENT",
// "$EVENT" stands for the payload of the occurrence the wait took. Only a
// whole string of that form is a reference; any other text is left as it is.

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::invoke {

struct CommandStep {
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
};

struct WaitStep {
  std::string event;
  std::chrono::milliseconds limit{0};
};

struct SleepStep {
  std::chrono::milliseconds duration{0};
};

struct WaitFileStep {
  std::string path;
  std::chrono::milliseconds limit{0};
};

// Test-only: no recording is made, only the token its stop would issue.
struct CompletionTokenStep {
  std::optional<std::string> folder;
};

// The name under which an issued completion token is recorded as a reply.
inline constexpr const char* kCompletionTokenReply = "completion_token";


struct AdvanceClockStep {
  std::chrono::milliseconds by{0};
};

// What ends a poll. A condition on a member is met only by a successful
// reply that has the member (an error reply or a shorter list keeps the poll
// going); "changed" is met by the first reply, success or error, that is not
// the poll's first reply.
struct PollCondition {
  enum class Kind { Equals, Differs, AtMost, AtLeast, Changed };
  Kind kind = Kind::Changed;
  std::string member;  // a path ("status", "items.0.id"); empty: the whole reply
  nlohmann::ordered_json value;
  // One reply of the command: whether it succeeded and what it said.
  // As written in the step, for messages.
  std::string text;

  // One reply of the command: whether it succeeded and what it said.
  struct Reply {
    bool ok = false;
    nlohmann::ordered_json value;
    bool operator==(const Reply&) const = default;
  };
  bool met_by(const Reply& reply, const Reply& first) const;
};

struct PollStep {
  CommandStep command;
  PollCondition until;
  std::chrono::milliseconds limit{0};
};

using Step =
    std::variant<CommandStep, WaitStep, SleepStep, WaitFileStep, CompletionTokenStep, AdvanceClockStep, PollStep>;

// One argument as a step, or what is wrong with it.
Result<Step> parse_step(std::string_view text);

// `limit` stretched by the factor PELKO_TEST_TIME_SCALE gives (`factor`, its
// text; none, empty, not a number, below 1 or above 1000: 1), the same
// factor the tests' harness stretches its waits by.
std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit, const char* factor);

// The member of `value` at `path` ("key.inner", "items.0"; empty: `value`
// itself), or null when it has none.
const nlohmann::ordered_json* member_at(const nlohmann::ordered_json& value, std::string_view path);

// A whole, non-negative number of milliseconds ("250"), as @sleep and the
// options take them; none for anything else.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text);

// The successful replies of this run, by command name.
class Replies {
 public:
  // A later success of the same command replaces the earlier reply; a failure
  // is not recorded, so references keep the last success.
  void record(const std::string& command, nlohmann::ordered_json reply);

  // `args` with every reference replaced by the value it names; an error for
  // a reference to a command without a successful reply, or to a member the
  // reply does not have.
  Result<nlohmann::ordered_json> resolve(const nlohmann::ordered_json& args) const;

 private:
  Result<nlohmann::ordered_json> lookup(std::string_view reference) const;
  std::map<std::string, nlohmann::ordered_json, std::less<>> replies_;
};

}  // namespace pelko::invoke
