/*
 * Turns one textual argument into a Step and supplies what carrying steps out needs: stretched
 * limits, member paths, poll conditions and substitution of earlier replies. parse_step sends
 * words starting with '@' to parse_directive and other text to parse_command; @poll joins both
 * worlds, reading its condition with parse_condition and its command with parse_command. Malformed
 * text comes back as a failed Result with a message. At run time the shared state is the map in
 * Replies: a reply has to be recorded before resolve meets a reference to it, and both lookup and
 * member_at descend through child.
 */
#include "shell/invoke/steps.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/base/strict_json.hpp"

namespace pelko::invoke {
namespace {

using json = nlohmann::ordered_json;

// Four fixed characters, so the answer depends on no locale and is defined for bytes above 127
// too, which std::isspace does not promise for a plain char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first word and the trimmed rest.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  s = trim(s);
  std::size_t end = 0;
  while (end < s.size() && !is_space(s[end])) ++end;
  return {s.substr(0, end), trim(s.substr(end))};
}

// The text has to be a number from end to end: "5s" stops before the end and is refused, as are
// the empty text and an overflowing "1e999". from_chars also reads "inf" and "nan", hence the
// isfinite test.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool name_char(char c, bool first) {
  if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && c >= '0' && c <= '9';
}

// Declared ahead of its definition because parse_directive needs it for the command inside @poll.
Result<Step> parse_command(std::string_view text);

// Passing false for `first` lets a path segment begin with a digit, which array indexes such as
// "0" need.
bool member_char(char c) { return name_char(c, false) || c == '-'; }

// "status", "items.0.id" or "" (the whole reply).
bool is_member_path(std::string_view path) {
  if (path.empty()) return true;
  // True at the start and after each dot, so an empty segment is caught wherever it stands: ".a",
  // "a..b" and "a.".
  bool segment_start = true;
  for (const char c : path) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
    } else if (member_char(c)) {
      segment_start = false;
    } else {
      return false;
    }
  }
  return !segment_start;
}

Result<PollCondition> parse_condition(std::string_view text) {
  PollCondition condition;
  condition.text = std::string(text);
  // Tested before the operators are searched for; the condition keeps its default kind, Changed,
  // and has no member or value.
  if (text == "changed") return condition;
  // A member path holds none of the operators' characters: the first one starts the operator.
  const std::size_t at = text.find_first_of("!<>=");
  // Right for the two-character operators; "=" sets its own below. For "items.0.id!=3", `at` is 10
  // and the value starts at 12. With no operator found the sum wraps around, but the last branch
  // returns before it is used.
  std::size_t value_at = at + 2;
  if (at != std::string_view::npos && text.substr(at, 1) == "=") {
    condition.kind = PollCondition::Kind::Equals;
    value_at = at + 1;
  } else if (at != std::string_view::npos && text.substr(at, 2) == "!=") {
    condition.kind = PollCondition::Kind::Differs;
  } else if (at != std::string_view::npos && text.substr(at, 2) == "<=") {
    condition.kind = PollCondition::Kind::AtMost;
  } else if (at != std::string_view::npos && text.substr(at, 2) == ">=") {
    condition.kind = PollCondition::Kind::AtLeast;
  } else {
    return fail(fmt::format(
        "'{}' is no condition (expected MEMBER=JSON, MEMBER!=JSON, MEMBER<=NUMBER, MEMBER>=NUMBER or changed)", text));
  }
  // May be empty, as in "=JSON", which is_member_path accepts as the whole reply.
  const std::string_view member = text.substr(0, at);
  if (!is_member_path(member)) {
    return fail(fmt::format("'{}' is no member of a reply (expected a path such as status or items.0.id)", member));
  }
  auto value = strict_json::parse(text.substr(value_at));
  if (!value) {
    return fail(fmt::format("the value of the condition '{}' is not valid JSON ({})", text, value.error().message()));
  }
  // met_by reads this value as a double without a check of its own, and that would throw for a
  // string, so other types have to be refused here.
  const bool ordered_kind = condition.kind == PollCondition::Kind::AtMost || condition.kind == PollCondition::Kind::AtLeast;
  if (ordered_kind && !value->is_number()) {
    return fail(fmt::format("the condition '{}' compares with a number, not {}", text, value->type_name()));
  }
  condition.member = std::string(member);
  condition.value = std::move(*value);
  return condition;
}

Result<Step> parse_directive(std::string_view word, std::string_view rest) {
  if (word == "@wait") {
    auto [event, tail] = split_word(rest);
    auto [seconds_text, extra] = split_word(tail);
    if (event.empty() || seconds_text.empty() || !extra.empty()) {
      return fail(std::string("expected '@wait EVENT SECONDS'"));
    }
    auto seconds = parse_number(seconds_text);
    // The order matters: an empty optional must not be dereferenced. The cap of 86400 seconds also
    // keeps the conversion to milliseconds far inside the range of long long.
    if (!seconds || *seconds <= 0 || *seconds > 24 * 3600) {
      return fail(fmt::format("'{}' is not a number of seconds above 0 (at most a day)", seconds_text));
    }
    // Rounded up so that a tiny positive limit does not become zero: 0.0004 seconds is 0.4 ms and
    // gives 1 ms.
    return WaitStep{std::string(event), std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)))};
  }
  if (word == "@sleep") {
    auto [ms_text, extra] = split_word(rest);
    // Empty text yields no value, so a bare "@sleep" ends in the error below; 0 is accepted.
    const auto ms = parse_milliseconds(ms_text);
    if (!ms || !extra.empty()) {
      return fail(std::string("expected '@sleep MS' with a whole number of milliseconds"));
    }
    return SleepStep{*ms};
  }
  if (word == "@wait-file") {
    // The path is everything after the number, so spaces inside it are kept and only those around
    // it are trimmed.
    auto [seconds_text, path] = split_word(rest);
    auto seconds = parse_number(seconds_text);
    if (seconds_text.empty() || path.empty()) return fail(std::string("expected '@wait-file SECONDS PATH'"));
    if (!seconds || *seconds <= 0 || *seconds > 24 * 3600) {
      return fail(fmt::format("'{}' is not a number of seconds above 0 (at most a day)", seconds_text));
    }
    return WaitFileStep{std::string(path), std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)))};
  }
  if (word == "@poll") {
    constexpr const char* kForm = "expected '@poll SECONDS CONDITION COMMAND [ARGS]'";
    auto [seconds_text, after_seconds] = split_word(rest);
    // The condition ends at the first whitespace: JSON containing a space would be cut there and
    // its remainder taken for the command.
    auto [condition_text, command_text] = split_word(after_seconds);
    if (seconds_text.empty() || condition_text.empty() || command_text.empty()) return fail(std::string(kForm));
    auto seconds = parse_number(seconds_text);
    if (!seconds || *seconds <= 0 || *seconds > 24 * 3600) {
      return fail(fmt::format("'{}' is not a number of seconds above 0 (at most a day)", seconds_text));
    }
    auto condition = parse_condition(condition_text);
    if (!condition) return fail(condition.error());
    // parse_command does not look for directives and would take "@wait" as a command name, so
    // nesting one has to be stopped here.
    if (command_text.front() == '@') return fail(fmt::format("{}: {} is no command", kForm, command_text));
    auto command = parse_command(command_text);
    if (!command) return fail(command.error());
    // std::get cannot throw here, since a successful parse_command holds a CommandStep.
    return PollStep{std::get<CommandStep>(std::move(*command)), std::move(*condition),
                    std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)))};
  }
  if (word == "@completion-token") {
    if (rest.empty()) return CompletionTokenStep{};
    return CompletionTokenStep{std::string(rest)};
  }
  if (word == "@advance-clock") {
    auto [seconds_text, extra] = split_word(rest);
    auto seconds = parse_number(seconds_text);
    if (seconds_text.empty() || !extra.empty() || !seconds || *seconds <= 0 || *seconds > 24 * 3600) {
      return fail(std::string("expected '@advance-clock SECONDS' with a number of seconds above 0 (at most a day)"));
    }
    return AdvanceClockStep{std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)))};
  }
  return fail(fmt::format(
      "unknown directive '{}' (expected @wait, @sleep, @wait-file, @poll, @completion-token or @advance-clock)", word));
}

// Only whitespace ends the name, so the arguments must be separated from it. Without arguments the
// step keeps its default, an empty object.
Result<Step> parse_command(std::string_view text) {
  auto [word, rest] = split_word(text);
  CommandStep step{std::string(word)};
  if (rest.empty()) return step;
  auto args = strict_json::parse(rest);
  if (!args) {
    return fail(fmt::format("the arguments of {} are not valid JSON ({}): {}", word, args.error().message(), rest));
  }
  if (!args->is_object()) {
    return fail(fmt::format("the arguments of {} must be a JSON object, not {}", word, args->type_name()));
  }
  step.args = std::move(*args);
  return step;
}

// The member `key` of an object, or the item of an array at the index `key`.
const json* child(const json& value, const std::string& key) {
  // On an object the key is always a name, even "0"; only an array reads it as an index. There the
  // whole key must be digits within the size, so "-1" and "1x" find nothing, and neither does any
  // key on a scalar. The pointer leads into `value` and lasts no longer than it.
  if (value.is_object()) {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
  if (value.is_array() && ec == std::errc() && end == key.data() + key.size() && index < value.size()) {
    return &value[index];
  }
  return nullptr;
}

// "$NAME" or "$NAME.path": the text after '$' when the string is a reference.
std::optional<std::string_view> reference_of(const std::string& text) {
  // The name must start with a letter or underscore, so "$5" and a lone "$" remain ordinary text.
  // The returned view points into `text`, which has to outlive it.
  if (text.size() < 2 || text[0] != '$' || !name_char(text[1], true)) return std::nullopt;
  std::string_view ref(text);
  ref.remove_prefix(1);
  bool segment_start = true;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == '.') {
      if (segment_start) return std::nullopt;
      segment_start = true;
      continue;
    }
    if (!name_char(c, false) && c != '-') return std::nullopt;
    segment_start = false;
  }
  if (segment_start) return std::nullopt;
  return ref;
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
  long long ms = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be consumed, which refuses "1.5" and "250ms"; a number too large for long
  // long sets `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

Result<Step> parse_step(std::string_view text) {
  auto [word, rest] = split_word(text);
  if (word.empty()) return fail(std::string("the step is empty"));
  if (word.front() == '@') return parse_directive(word, rest);
  // Gets the full text, as parse_command splits off the name itself.
  return parse_command(text);
}

std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit, const char* factor) {
  double scale = 1.0;
  if (factor != nullptr && *factor != '\0') {
    char* end = nullptr;
    // strtod reports where it stopped: at the start when it read no number, before the terminator
    // when text follows. Either leaves the scale at 1, and so does NaN, which fails both range
    // comparisons.
    const double read = std::strtod(factor, &end);
    // A factor below 1 would make a quiet machine's limits tighter still.
    if (end != factor && *end == '\0' && read >= 1.0 && read <= 1000.0) scale = read;
  }
  // Rounds up, so a limit is never cut short: 1001 ms at 1.5 is 1501.5 and becomes 1502.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(static_cast<double>(limit.count()) * scale)));
}

const json* member_at(const json& value, std::string_view path) {
  const json* at = &value;
  // Takes one segment per turn: "items.0.id" looks up "items", then "0", then "id". A missing
  // member makes `at` null and ends the walk before it is dereferenced.
  while (at != nullptr && !path.empty()) {
    const std::size_t next = path.find('.');
    at = child(*at, std::string(path.substr(0, next)));
    path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
  }
  return at;
}

bool PollCondition::met_by(const Reply& reply, const Reply& first) const {
  // Decided before the success test, because an error reply may also count as a change. Given the
  // first reply itself it is not met, so this kind needs a second one.
  if (kind == Kind::Changed) return !(reply == first);
  if (!reply.ok) return false;
  const json* at = member_at(reply.value, member);
  if (at == nullptr) return false;
  switch (kind) {
    // JSON equality: 1 equals 1.0, but objects of this ordered type must also have their keys in
    // the same order.
    case Kind::Equals: return *at == value;
    case Kind::Differs: return *at != value;
    // The type test comes first because get<double> throws for a member that is not a number.
    case Kind::AtMost: return at->is_number() && at->get<double>() <= value.get<double>();
    case Kind::AtLeast: return at->is_number() && at->get<double>() >= value.get<double>();
    case Kind::Changed: break;
  }
  return false;
}

// Stores whatever it is given, so the caller decides what counts as a success. A name containing a
// dot could not be referred to, as lookup ends the name at the first one.
void Replies::record(const std::string& command, json reply) { replies_[command] = std::move(reply); }

Result<json> Replies::lookup(std::string_view reference) const {
  // For "status.items.0" the dot is at 6, the command is "status" and the path "items.0". Without
  // a dot the path is empty and the whole reply is returned.
  const std::size_t dot = reference.find('.');
  const std::string_view command = reference.substr(0, dot);
  auto it = replies_.find(command);
  if (it == replies_.end()) {
    return fail(fmt::format("${} refers to {}, which has not answered successfully in this run", reference, command));
  }
  const json* value = &it->second;
  std::string_view path = dot == std::string_view::npos ? std::string_view() : reference.substr(dot + 1);
  // Walks as member_at does, but keeps each key so that the error can name the one that was not
  // found.
  while (!path.empty()) {
    const std::size_t next = path.find('.');
    const std::string key(path.substr(0, next));
    path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
    value = child(*value, key);
    if (value == nullptr) {
      return fail(fmt::format("${}: the reply of {} has no member '{}'", reference, command, key));
    }
  }
  return *value;
}

Result<json> Replies::resolve(const json& args) const {
  if (args.is_string()) {
    // The string gives way to the JSON value itself, which may be an object or array. That value
    // is not resolved again, so a "$NAME" string inside a reply stays text.
    if (auto ref = reference_of(args.get_ref<const std::string&>())) return lookup(*ref);
    return args;
  }
  if (!args.is_structured()) return args;
  json out = args.is_object() ? json::object() : json::array();
  for (auto it = args.begin(); it != args.end(); ++it) {
    // Recurses into each element and gives up at the first failure. Only values are resolved;
    // object keys are copied unchanged and keep their order.
    auto value = resolve(*it);
    if (!value) return value;
    if (args.is_object()) out[it.key()] = std::move(*value);
    else out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace pelko::invoke
