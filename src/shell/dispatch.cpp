/*
 * Takes one interface call from its command name to its reply. dispatch finds the command in a
 * sorted table, and run_handler gives its handler a Call, on the calling thread or as a task on
 * the runtime; answer then resolves or rejects the responder. The readers of Call share one path:
 * lookup finds the member, a converter checks its JSON type, and invalid adds the key and the
 * command to a conversion error. Texts whose key has a row in kTextBounds are checked for length
 * and NUL as well.
 */
#include "shell/dispatch.hpp"

#include "shell/services.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "common/text.hpp"
#include "database/manager.hpp"
#include "platform/base/log.hpp"

namespace pelko::commands {
namespace {

const log::Logger kLog("app_lib::commands");

// Only the first 64 bytes of a string are quoted, so that a huge argument does not come back whole
// in its own error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>().substr(0, 64));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// An integer value within [lo, hi], or the reason it is not one.
template <class T>
Result<T> integer(const Json& v, std::string_view expected) {
  // The JSON library counts unsigned values as integers too, so this test has to come before
  // is_number_integer: a value above the int64 maximum would otherwise be read as int64 and come
  // out negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For T = int32_t, 3000000000 exceeds 2147483647 and is refused here; for uint64_t the test
    // cannot be true.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return failf(ErrorKind::InvalidData, "invalid value: integer `{}`, expected {}", u, expected);
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast below: -1 cast to uint64_t is 18446744073709551615,
      // which would pass the upper bound when T is uint64_t.
      if (i < 0) return failf(ErrorKind::InvalidData, "invalid value: integer `{}`, expected {}", i, expected);
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return failf(ErrorKind::InvalidData, "invalid value: integer `{}`, expected {}", i, expected);
      }
    } else {
      // Both limits are widened to int64_t, so a narrower T is compared without truncating i
      // first. For int64_t itself neither side can be true.
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return failf(ErrorKind::InvalidData, "invalid value: integer `{}`, expected {}", i, expected);
      }
    }
    return static_cast<T>(i);
  }
  // Floats end here even when they are whole: 5.0 is stored as a float and is refused, not
  // converted to 5.
  return fail(mismatch(v, expected), ErrorKind::InvalidData);
}

}  // namespace

// Gives one of three results: an error, a null pointer (an optional key that is absent or null),
// or a pointer into inv_.args, which is valid only as long as the invocation and its arguments are
// left alone.
Arg<const Json*> Call::lookup(std::string_view key, bool optional) const {
  if (inv_.bytes_payload) {
    return failf(ErrorKind::InvalidData, "command {} expected a value for key {} but the IPC call used a bytes payload",
                 inv_.command, key);
  }
  const Json* found = nullptr;
  // Arguments that are not an object count as having no keys: a required key is reported missing,
  // an optional one is absent.
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(key);
    if (it != inv_.args.end()) found = &*it;
  }
  if (found == nullptr && !optional) {
    return fail(invalid(key, fmt::format("command {} missing required key {}", inv_.command, key)));
  }
  // An optional key holding null means "no value"; a required one holding null
  // fails the type check of its reader.
  if (found != nullptr && found->is_null() && optional) return nullptr;
  return found;
}

Error Call::invalid(std::string_view key, std::string_view description) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, description),
               ErrorKind::InvalidData);
}

Arg<std::shared_ptr<shell::Services>> Call::services() const { return state<shell::Services>("services"); }

Arg<Call::Workspace> Call::workspace() const {
  auto app_state = state<database::AppState>("state");
  if (!app_state) return fail(app_state.error());
  // Bound before the return statement on purpose: the initializers there run in order, and the
  // first one moves the pointer out of app_state, so reading the pool after it would go through an
  // empty pointer.
  sql::Pool& pool = *(*app_state)->db_manager->pool();
  return Workspace{.state = std::move(*app_state), .pool = pool, .context = resolve_auth_context()};
}

Error Call::state_missing(std::string_view field) const {
  return Error(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                           "this command",
                           field, inv_.command));
}

// Each reader: look the key up, then check and convert the value.
#define PELKO_READ(optional_flag, convert)                                \
  auto found = lookup(key, optional_flag);                                \
  if (!found) return fail(found.error());                                 \
  if (*found == nullptr) return {};                                       \
  const Json& v = **found;                                                \
  auto converted = convert;                                               \
  if (!converted) return fail(invalid(key, converted.error().message())); \
  return std::move(*converted)

namespace {
// Names, titles and settings the user types are bounded where they enter: a
// title of megabytes would be stored, copied into every action item and sent
// back with every call that lists them. The bound is looked up by the
// argument's key, so every command that takes such a value refuses it alike.
struct TextBound {
  // Compared exactly, case included, with the argument key.
  std::string_view key;
  // In characters, not bytes; within_bound counts them.
  std::size_t max_chars;
  // The subject of the refusal, as in "The language is too long: at most 64 characters".
  std::string_view what;
};

constexpr std::size_t kTitleChars = 500;
constexpr std::size_t kNameChars = 256;
constexpr std::size_t kLanguageChars = 64;
constexpr std::size_t kDeviceChars = 1024;
constexpr std::size_t kQueryChars = 1000;

// One row for each spelling of a key, since the match is exact. An argument under a new key has no
// bound until it gets a row here.
constexpr TextBound kTextBounds[] = {
    {"title", kTitleChars, "The meeting title"},
    {"meetingTitle", kTitleChars, "The meeting title"},
    {"meeting_name", kTitleChars, "The meeting name"},
    {"model", kNameChars, "The model name"},
    {"modelName", kNameChars, "The model name"},
    {"whisperModel", kNameChars, "The model name"},
    {"transcriptionModel", kNameChars, "The model name"},
    {"summaryModel", kNameChars, "The model name"},
    {"oldModel", kNameChars, "The model name"},
    {"newModel", kNameChars, "The model name"},
    {"provider", kNameChars, "The provider name"},
    {"modelProvider", kNameChars, "The provider name"},
    {"summaryProvider", kNameChars, "The provider name"},
    {"transcriptionProvider", kNameChars, "The provider name"},
    {"oldProvider", kNameChars, "The provider name"},
    {"newProvider", kNameChars, "The provider name"},
    {"language", kLanguageChars, "The language"},
    {"summaryLanguage", kLanguageChars, "The language"},
    {"detectedSummaryLanguage", kLanguageChars, "The language"},
    {"deviceName", kDeviceChars, "The device name"},
    {"mic_device_name", kDeviceChars, "The device name"},
    {"system_device_name", kDeviceChars, "The device name"},
    {"query", kQueryChars, "The search"},
};

// Null means that the key has no bound. The pointer leads into the constant table, so it stays
// valid for the whole run.
const TextBound* text_bound(std::string_view key) {
  for (const auto& b : kTextBounds) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

// The converters know neither key nor command; they only describe the value. A 5 under "title"
// gives "invalid type: integer `5`, expected a string", and the reader puts "invalid args `title`
// for command ..." before it.
Result<std::string> as_text(const Json& v) {
  if (!v.is_string()) return fail(mismatch(v, "a string"), ErrorKind::InvalidData);
  return v.get<std::string>();
}
Result<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return fail(mismatch(v, "a boolean"), ErrorKind::InvalidData);
  return v.get<bool>();
}
// Integers are accepted too and become doubles, so those beyond 2^53 may be rounded.
Result<double> as_number(const Json& v) {
  if (!v.is_number()) return fail(mismatch(v, "f64"), ErrorKind::InvalidData);
  return v.get<double>();
}
Result<float> as_f32(const Json& v) {
  if (!v.is_number()) return fail(mismatch(v, "f32"), ErrorKind::InvalidData);
  return static_cast<float>(v.get<double>());
}
// One element of another type refuses the whole array; the message describes that element but does
// not give its position. An empty array is a valid, empty result.
Result<std::vector<std::string>> as_text_array(const Json& v) {
  if (!v.is_array()) return fail(mismatch(v, "a sequence"), ErrorKind::InvalidData);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(mismatch(e, "a string"), ErrorKind::InvalidData);
    out.push_back(e.get<std::string>());
  }
  return out;
}
Result<std::vector<float>> as_f32_array(const Json& v) {
  if (!v.is_array()) return fail(mismatch(v, "a sequence"), ErrorKind::InvalidData);
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number()) return fail(mismatch(e, "f32"), ErrorKind::InvalidData);
    out.push_back(static_cast<float>(e.get<double>()));
  }
  return out;
}
// Only the outer type is checked. The elements are copied as they are, and the handler has to
// check them.
Result<Json> as_array(const Json& v) {
  if (!v.is_array()) return fail(mismatch(v, "a sequence"), ErrorKind::InvalidData);
  return v;
}
Result<Json> as_object(const Json& v) {
  if (!v.is_object()) return fail(mismatch(v, "struct"), ErrorKind::InvalidData);
  return v;
}
// The result is ordered by key, whatever the order in the JSON object. One value that is not a
// string refuses the whole object.
Result<std::map<std::string, std::string>> as_text_object(const Json& v) {
  if (!v.is_object()) return fail(mismatch(v, "a map"), ErrorKind::InvalidData);
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return fail(mismatch(e, "a string"), ErrorKind::InvalidData);
    out.emplace(k, e.get<std::string>());
  }
  return out;
}
}  // namespace

Status Call::within_bound(std::string_view key, std::string_view value) const {
  const TextBound* bound = text_bound(key);
  // A key without a row is not checked at all, neither for length nor for NUL.
  if (bound == nullptr) return {};
  // A NUL ends the text for every C interface it reaches (file names, device
  // lookups, the log), so what was stored would not be what was used.
  if (value.find('\0') != std::string_view::npos) {
    return fail(Error(fmt::format("{} holds a NUL character", bound->what), ErrorKind::InvalidData));
  }
  // A character takes at least one byte, so a text this short in bytes needs no count. A title of
  // 300 two-byte characters has 600 bytes, fails this test, and is then accepted by the count of
  // 300 against 500.
  if (value.size() <= bound->max_chars) return {};
  if (common::char_count(value) <= bound->max_chars) return {};
  return fail(Error(fmt::format("{} is too long: at most {} characters", bound->what, bound->max_chars),
                    ErrorKind::InvalidData));
}

Arg<std::string> Call::name(std::string_view key) const {
  auto value = text(key);
  if (!value) return value;
  // Also true for an empty text. Only these four characters count as white space, and the value is
  // returned untrimmed: " a " keeps its spaces.
  if (value->find_first_not_of(" \t\r\n") == std::string::npos) {
    const TextBound* bound = text_bound(key);
    return fail(
        Error(fmt::format("{} is empty", bound ? bound->what : std::string_view("The name")), ErrorKind::InvalidData));
  }
  return value;
}

namespace {
// T is a plain integer or an optional one. A failed read passes through unchanged, so a wrong type
// or range is reported before the sign. The refusal is the bare sentence, without the "invalid
// args" prefix.
template <class T>
Arg<T> not_negative(Arg<T> value, std::string_view what) {
  if (!value) return value;
  bool negative = false;
  if constexpr (std::is_integral_v<T>) {
    negative = *value < 0;
  } else {
    // has_value comes first because an absent value is allowed. Comparing the optional itself with
    // 0 would not do: an empty optional orders below every value and would be refused as negative.
    negative = value->has_value() && **value < 0;
  }
  if (negative) return fail(Error(fmt::format("{} cannot be negative", what), ErrorKind::InvalidData));
  return value;
}
}  // namespace

Arg<std::int64_t> Call::count(std::string_view key, std::string_view what) const {
  return not_negative(i64(key), what);
}
Arg<std::optional<std::int64_t>> Call::optional_count(std::string_view key, std::string_view what) const {
  return not_negative(optional_i64(key), what);
}
// The int32 range is checked first: 3000000000 fails as an invalid value, -1 only at the sign
// test.
Arg<std::optional<std::int32_t>> Call::optional_count32(std::string_view key, std::string_view what) const {
  return not_negative(optional_i32(key), what);
}

Arg<std::string> Call::text(std::string_view key) const {
  // PELKO_READ returns from the function it stands in. The lambda catches that return, so that the
  // bound can still be applied to the value.
  auto value = [&]() -> Arg<std::string> { PELKO_READ(false, as_text(v)); }();
  if (value) {
    if (auto refused = within_bound(key, *value); !refused) return fail(std::move(refused.error()));
  }
  return value;
}
Arg<std::optional<std::string>> Call::optional_text(std::string_view key) const {
  auto value = [&]() -> Arg<std::optional<std::string>> { PELKO_READ(true, as_text(v)); }();
  // The outer test is for a successful read, the inner one for a value that is present; an absent
  // or null argument has nothing to bound.
  if (value && *value) {
    if (auto refused = within_bound(key, **value); !refused) return fail(std::move(refused.error()));
  }
  return value;
}
// With false, lookup reports a missing key as an error and never gives a null pointer, so the
// macro's empty return, which would be a plain false here, is not reached. With true, that return
// is the empty optional.
Arg<bool> Call::boolean(std::string_view key) const { PELKO_READ(false, as_bool(v)); }
Arg<std::optional<bool>> Call::optional_boolean(std::string_view key) const { PELKO_READ(true, as_bool(v)); }
Arg<double> Call::number(std::string_view key) const { PELKO_READ(false, as_number(v)); }
Arg<std::optional<double>> Call::optional_number(std::string_view key) const { PELKO_READ(true, as_number(v)); }
Arg<float> Call::f32(std::string_view key) const { PELKO_READ(false, as_f32(v)); }
Arg<std::optional<float>> Call::optional_f32(std::string_view key) const { PELKO_READ(true, as_f32(v)); }
Arg<std::int64_t> Call::i64(std::string_view key) const { PELKO_READ(false, integer<std::int64_t>(v, "i64")); }
Arg<std::optional<std::int64_t>> Call::optional_i64(std::string_view key) const {
  PELKO_READ(true, integer<std::int64_t>(v, "i64"));
}
Arg<std::int32_t> Call::i32(std::string_view key) const { PELKO_READ(false, integer<std::int32_t>(v, "i32")); }
Arg<std::optional<std::int32_t>> Call::optional_i32(std::string_view key) const {
  PELKO_READ(true, integer<std::int32_t>(v, "i32"));
}
Arg<std::uint64_t> Call::u64(std::string_view key) const { PELKO_READ(false, integer<std::uint64_t>(v, "u64")); }
Arg<std::optional<std::uint64_t>> Call::optional_u64(std::string_view key) const {
  PELKO_READ(true, integer<std::uint64_t>(v, "u64"));
}
Arg<std::uint32_t> Call::u32(std::string_view key) const { PELKO_READ(false, integer<std::uint32_t>(v, "u32")); }
Arg<std::optional<std::uint32_t>> Call::optional_u32(std::string_view key) const {
  PELKO_READ(true, integer<std::uint32_t>(v, "u32"));
}
Arg<std::vector<std::string>> Call::text_array(std::string_view key) const { PELKO_READ(false, as_text_array(v)); }
Arg<std::vector<float>> Call::f32_array(std::string_view key) const { PELKO_READ(false, as_f32_array(v)); }
Arg<Json> Call::json_array(std::string_view key) const { PELKO_READ(false, as_array(v)); }
// Accepts every JSON type but null, and copies the value. Both branches are spelled as
// Result<Json> because the conditional needs one common type.
Arg<Json> Call::any(std::string_view key) const {
  PELKO_READ(false, (v.is_null() ? Result<Json>(fail(mismatch(v, "any valid JSON value"), ErrorKind::InvalidData))
                                 : Result<Json>(v)));
}
Arg<std::map<std::string, std::string>> Call::text_object(std::string_view key) const {
  PELKO_READ(false, as_text_object(v));
}
Arg<std::optional<std::map<std::string, std::string>>> Call::optional_text_object(std::string_view key) const {
  PELKO_READ(true, as_text_object(v));
}
Arg<Json> Call::object(std::string_view key) const { PELKO_READ(false, as_object(v)); }

#undef PELKO_READ

namespace {

// Without a responder the reply is dropped, and a failure is not logged either, since the logging
// happens in failure_text.
void answer(const framework::Invocation& inv, const Reply& reply) {
  if (!inv.responder) return;
  if (reply) {
    inv.responder->resolve(*reply);
  } else {
    inv.responder->reject(failure_text(inv.command, reply.error()));
  }
}

// An exception derived from std::exception becomes an error reply, so the call is still answered
// when a handler throws. The Call refers to inv and ends with this function; a handler must not
// keep it for later work.
Reply run_handler(const Command& cmd, framework::Invocation& inv) {
  Call call(inv);
  try {
    return cmd.handler(call);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Wording the reply also writes the log line, so calling this twice for one failure logs it twice.
std::string failure_text(std::string_view command, const Error& error) {
  kLog.warn("{} failed: {}", command, log::untrusted(error.long_form()));
  return error.message();
}

Error with_cause_shown(const Error& error) {
  // The new error starts with only the message and the kind; the SQLite codes and errno have to be
  // copied over one by one.
  Error shown(error.long_form(), error.kind());
  if (const auto codes = error.sqlite_codes()) shown.with_sqlite_codes(*codes);
  if (const int errno_value = error.os_error(); errno_value != 0) shown.with_os_error(errno_value);
  return shown;
}

// When the result is false, inv has not been touched and the caller can still use it. After true
// it may have been moved from.
bool dispatch(std::span<const Command> table, framework::Invocation& inv) {
  const std::string_view name = inv.command;
  // A table entry with a name outside these lengths could never be reached, so the limits must be
  // widened along with the table.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return false;
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name that is not less than the wanted one, which may be a
  // different name or the end of the table.
  if (it == table.end() || it->name != name) return false;
  const Command& cmd = *it;
  // Without an application there is no runtime to spawn on, so even an Async command runs here.
  if (cmd.mode == Mode::Sync || !inv.app) {
    answer(inv, run_handler(cmd, inv));
    return true;
  }
  // The caller's invocation may be gone before the task runs, so the task needs its own. From here
  // on inv is moved from, and name, a view of its command, must not be used.
  auto owned = std::make_shared<framework::Invocation>(std::move(inv));
  auto app = owned->app;
  try {
    // cmd is captured by reference: the table has to outlive every task started from it.
    app->runtime().spawn([owned, &cmd] { answer(*owned, run_handler(cmd, *owned)); });
  } catch (const std::exception& e) {
    // The task could not be started, so the call is answered here; owned still holds the
    // responder, whatever became of the closure.
    answer(*owned, fail(e.what()));
  }
  return true;
}

bool invoke_handler(framework::Invocation& invocation) { return dispatch(command_table(), invocation); }

}  // namespace pelko::commands
