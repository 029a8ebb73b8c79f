#pragma once
// The command dispatcher: one table maps each command name of the interface to
// its handler. Synchronous commands answer on the calling thread; every other
// command runs as its own task on the runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/result.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/ipc.hpp"
#include "platform/framework/wire.hpp"

#include "common/context.hpp"

namespace pelko::shell {
class Services;
}

namespace pelko::database {
struct AppState;
}

namespace pelko::sql {
class Pool;
}

namespace pelko::commands {

using Json = framework::Json;
// A handler's answer: a JSON value, or the error the dispatch reports (see
// failure_text).
using Reply = Result<Json>;
template <class T>
using Arg = Result<T>;

// Reads one call's arguments by key and JSON type, and its injected state.
// Every failure is an InvalidData error whose message is the text the
// interface receives.
class Call {
 public:
  explicit Call(const framework::Invocation& invocation) : inv_(invocation) {}

  const std::string& command() const { return inv_.command; }
  const framework::AppHandle& app() const { return inv_.app; }

  // A text; a title, name, model name, language, device name or search
  // longer than its bound ("The meeting title is too long: at most 500
  // characters"), or one of them holding a NUL character, is refused.
  Arg<std::string> text(std::string_view key) const;
  // The same, and refused when empty or only white space ("The model name is
  // empty"): for names that must name something.
  Arg<std::string> name(std::string_view key) const;
  // An integer that may not be negative (a limit, an offset, a size):
  // "The limit cannot be negative" with `what` as the subject.
  Arg<std::int64_t> count(std::string_view key, std::string_view what) const;
  Arg<std::optional<std::int64_t>> optional_count(std::string_view key, std::string_view what) const;
  Arg<std::optional<std::int32_t>> optional_count32(std::string_view key, std::string_view what) const;
  // The bound of `key` applied to a value the handler took from inside an
  // argument of its own (a device name in a preferences record).
  Status within_bound(std::string_view key, std::string_view value) const;
  Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  Arg<bool> boolean(std::string_view key) const;
  Arg<std::optional<bool>> optional_boolean(std::string_view key) const;
  Arg<double> number(std::string_view key) const;
  Arg<std::optional<double>> optional_number(std::string_view key) const;
  Arg<float> f32(std::string_view key) const;
  Arg<std::optional<float>> optional_f32(std::string_view key) const;
  Arg<std::int64_t> i64(std::string_view key) const;
  Arg<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  Arg<std::int32_t> i32(std::string_view key) const;
  Arg<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
  Arg<std::uint64_t> u64(std::string_view key) const;
  Arg<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Arg<std::uint32_t> u32(std::string_view key) const;
  Arg<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Arg<std::vector<std::string>> text_array(std::string_view key) const;
  Arg<std::vector<float>> f32_array(std::string_view key) const;
  Arg<Json> json_array(std::string_view key) const;
  Arg<Json> any(std::string_view key) const;
  Arg<std::map<std::string, std::string>> text_object(std::string_view key) const;
  Arg<std::optional<std::map<std::string, std::string>>> optional_text_object(std::string_view key) const;
  // A named object type; the handler converts the members itself.
  Arg<Json> object(std::string_view key) const;
  // The argument error of `key` with the handler's own description of what
  // is wrong with it (for a value the handler decodes itself).
  Error invalid(std::string_view key, std::string_view description) const;

  // The application's services (shell/services.hpp).
  Arg<std::shared_ptr<shell::Services>> services() const;

  // The database and the workspace a command works in.
  struct Workspace {
    // The shared AppState, held for the call.
    std::shared_ptr<database::AppState> state;
    // Its database's pool.
    sql::Pool& pool;
    // The context of this request (resolve_auth_context).
    AuthContext context;
  };
  // The workspace of this call, or the error of a missing AppState (as
  // `state<database::AppState>("state")` gives it).
  Arg<Workspace> workspace() const;

  // An injected shared state object; `field` names it in the error text.
  template <class T>
  Arg<std::shared_ptr<T>> state(std::string_view field) const {
    std::shared_ptr<T> value = inv_.app ? inv_.app->state().template try_get<T>() : nullptr;
    if (!value) return std::unexpected(state_missing(field));
    return value;
  }

 private:
  // The member for `key`, null when absent; an error for a bytes payload.
  Arg<const Json*> lookup(std::string_view key, bool optional) const;
  Error state_missing(std::string_view field) const;

  const framework::Invocation& inv_;
};

enum class Mode { Sync, Async };

struct Command {
  std::string_view name;
  Mode mode;
  std::function<Reply(Call&)> handler;
};

// Names are 11 to 43 bytes long; anything else is unknown without a look.
inline constexpr std::size_t kMinNameLength = 11;
inline constexpr std::size_t kMaxNameLength = 43;

// The text the interface receives for a failed command: the error's own
// message (a command that shows a cause builds its error with
// with_cause_shown). The whole chain goes to the log, here and only here.
std::string failure_text(std::string_view command, const Error& error);

// `error` as one level whose message is its whole chain ("Failed to list
// audio devices: cause: root"), for the commands whose interface text has
// always named the cause. Kind, SQLite codes and errno are kept.
Error with_cause_shown(const Error& error);

// Dispatches one call against `table` (sorted by name). True when the name is
// in the table; the call is then answered, now or by its task.
bool dispatch(std::span<const Command> table, framework::Invocation& invocation);

// The application's table (shell/commands/table.cpp), sorted by name.
std::span<const Command> command_table();

// The framework's invoke handler for the application's table.
bool invoke_handler(framework::Invocation& invocation);

}  // namespace pelko::commands

// Unwraps an argument or returns its error from the handler.
#define PELKO_ARG(var, expr)                                     \
  auto var##_arg_ = (expr);                                      \
  if (!var##_arg_) return std::unexpected(var##_arg_.error());   \
  auto var = std::move(*var##_arg_)
