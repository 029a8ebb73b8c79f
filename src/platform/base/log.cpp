/*
 * Writes structured log records to a coloured stderr logger and hands them to registered
 * listeners. One process-wide state holds the filter, the sink and the listeners, guarded by its
 * mutex. The main path is emit, which decides under the lock who gets the record, then prints and
 * calls listeners after releasing it. The filter governs printing only; each listener has its own
 * maximum level. Capture is built on the listener functions and collects records in memory.
 */
#include "platform/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace pelko::log {
namespace {

struct ListenerEntry {
  Level max_level;
  Listener fn;
};

// Shared by every function that logs or configures logging. All members are guarded by mu except
// max_listener_level, which is written under the lock but may be read without it.
struct State {
  std::mutex mu;
  // In force until init_from_env or set_filter replaces it.
  Filter filter = Filter::parse("warn");
  std::map<std::uint64_t, ListenerEntry> listeners;
  std::uint64_t next_id = 1;
  std::shared_ptr<spdlog::logger> sink;
  // The highest max_level among the listeners as an integer, 0 when there are none.
  std::atomic<int> max_listener_level{0};
};

State& state() {
  static State* s = new State();  // lives for the whole process, also during exit
  return *s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  // The cast to unsigned char matters: tolower on a negative char is undefined behaviour.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Any style other than "always" or "never" leaves colour to spdlog's terminal detection.
std::shared_ptr<spdlog::logger> make_sink(std::string_view style) {
  auto mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("pelko", sink);
  // The pattern ends the time in a literal Z, so it must be paired with the UTC time type.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%v%$", spdlog::pattern_time_type::utc);
  // The sink lets everything through because emit has already applied the filter; a higher level
  // here would drop records the filter allows.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The caller must hold s.mu. Recomputing from scratch lets the maximum fall again when the most
// verbose listener is removed.
void recompute_listener_level(State& s) {
  int m = 0;
  for (auto& [id, e] : s.listeners) m = std::max(m, static_cast<int>(e.max_level));
  s.max_listener_level = m;
}

}  // namespace

// Declared ahead of its definition because needs_quotes uses it, and outside the unnamed namespace
// so that both name the same function.
std::string escape_control(std::string_view text);

namespace {

// An empty value is quoted so that it stays visible as key="".
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '"' || c == '=' || c == '\\'; }) ||
         escape_control(v) != v;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // The text must not be empty, since its first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) n = 2, min = 0x80;
  else if (b0 >= 0xe0 && b0 <= 0xef) n = 3, min = 0x800;
  else if (b0 >= 0xf0 && b0 <= 0xf4) n = 4, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  // The shift keeps just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
  std::uint32_t cp = b0 & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects what the lead byte alone cannot: overlong forms (E0 80 80 gives 0, below 0x800),
  // surrogates (ED A0 80 gives 0xD800) and values past the Unicode range (F4 90 80 80 gives
  // 0x110000).
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    const std::size_t n = utf8_sequence(text);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", b);
      text.remove_prefix(1);
      continue;
    }
    if (n == 1 && (b < 0x20 || b == 0x7f)) {
      if (b == '\n') out += "\\n";
      else if (b == '\r') out += "\\r";
      else if (b == '\t') out += "\\t";
      else out += fmt::format("\\x{:02x}", b);
    } else if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
      // U+0080..U+009F, the C1 controls (CSI among them).
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string Record::format() const {
  std::string out = fmt::format("{} {}: {}", to_string(level), target, message);
  for (const auto& f : fields) {
    if (needs_quotes(f.value)) {
      std::string esc;
      for (char c : f.value) {
        // Backslashes are doubled before escape_control adds its own, so a real newline prints as
        // \n and a literal backslash followed by n as \\n.
        if (c == '"' || c == '\\') esc += '\\';
        esc += c;
      }
      out += fmt::format(" {}=\"{}\"", f.key, escape_control(esc));
    } else {
      out += fmt::format(" {}={}", f.key, f.value);
    }
  }
  return out;
}

// Reads comma-separated items: "info,app_lib::audio=debug" sets the default to info and one target
// to debug. A later bare level replaces an earlier one. Items with an unknown level or an empty
// target are skipped and, if requested, collected in unreadable.
Filter Filter::parse(std::string_view directives, std::vector<std::string>* unreadable) {
  Filter f;
  std::string_view rest = directives;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) {
        f.default_ = *l;
      } else {
        // A bare target name enables everything for it, as in "app_lib::audio".
        f.targets_.emplace_back(std::string(item), Level::Trace);
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    if (auto l = parse_level(trim(item.substr(eq + 1))); l && !target.empty()) {
      f.targets_.emplace_back(std::string(target), *l);
    } else if (unreadable != nullptr) {
      unreadable->emplace_back(item);
    }
  }
  // Longest prefix first.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

// The first match is the most specific, because parse sorts longer prefixes first. A prefix must
// end at a "::" boundary: "app_lib::audio" covers "app_lib::audio::x" but not "app_lib::audiox".
// For a repeated target, the stable sort makes the first entry win.
Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : targets_) {
    if (target.starts_with(prefix) &&
        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
      return level;
    }
  }
  return default_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Relies on Level's numeric values rising with verbosity: a filter at info passes warn and holds
  // back debug.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

std::string Filter::to_string() const {
  std::string out(log::to_string(default_));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    std::string l(log::to_string(it->second));
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    out += fmt::format(",{}={}", it->first, l);
  }
  return out;
}

// Takes the variables' values rather than reading them; null means unset and is no problem.
std::vector<std::string> environment_problems(const char* filter, const char* style) {
  std::vector<std::string> problems;
  if (filter != nullptr) {
    std::vector<std::string> unreadable;
    (void)Filter::parse(filter, &unreadable);
    for (const auto& item : unreadable) {
      problems.push_back(fmt::format("PELKO_LOG: \"{}\" is not a level or target=level; it is ignored", item));
    }
  }
  if (style != nullptr) {
    const std::string_view s = style;
    if (s != "auto" && s != "always" && s != "never") {
      problems.push_back(
          fmt::format("PELKO_LOG_STYLE: \"{}\" is not auto, always or never; auto is used", s));
    }
  }
  return problems;
}

void init_from_env() {
  const char* filter = std::getenv("PELKO_LOG");
  const char* style = std::getenv("PELKO_LOG_STYLE");
  // Printed directly to stderr, so the filter being installed cannot hide them.
  for (const auto& problem : environment_problems(filter, style)) std::fprintf(stderr, "%s\n", problem.c_str());
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = Filter::parse(filter != nullptr ? filter : "warn");
  s.sink = make_sink(style != nullptr ? style : "auto");
}

void set_filter(std::string_view directives) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = Filter::parse(directives);
}

std::string current_filter() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.filter.to_string();
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.filter.enabled(level, target);
}

bool Logger::has_listeners(Level level) {
  // Reads the atomic without the lock, so a listener being added on another thread may be missed
  // for a moment.
  return static_cast<int>(level) <= state().max_listener_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level == Level::Off) return;
  Record rec{level, std::string(target), std::string(message), std::vector<Field>(fields)};
  auto& s = state();
  // Listeners are copied here and called after the lock is released, so a listener may itself log
  // or add and remove listeners without deadlocking on mu.
  std::vector<Listener> to_call;
  std::shared_ptr<spdlog::logger> sink;
  bool print = false;
  {
    std::lock_guard lock(s.mu);
    print = s.filter.enabled(level, target);
    if (print) {
      // Covers logging before init_from_env has created a sink.
      if (!s.sink) s.sink = make_sink("auto");
      sink = s.sink;
    }
    for (auto& [id, e] : s.listeners) {
      if (static_cast<int>(level) <= static_cast<int>(e.max_level)) to_call.push_back(e.fn);
    }
  }
  if (print) {
    // The text is passed as an argument, so braces in a message are not read as format
    // placeholders.
    sink->log(to_spd(level), "{}", rec.format());
  }
  for (auto& fn : to_call) fn(rec);
}

std::uint64_t add_listener(Level max_level, Listener listener) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto id = s.next_id++;
  s.listeners.emplace(id, ListenerEntry{max_level, std::move(listener)});
  recompute_listener_level(s);
  return id;
}

// An emit on another thread that has already copied the listener may still call it after this
// returns.
void remove_listener(std::uint64_t id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.listeners.erase(id);
  recompute_listener_level(s);
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture(Level max_level) : state_(std::make_shared<State>()) {
  // The listener holds a weak reference, so a late call after the Capture is destroyed finds
  // nothing to lock and does nothing.
  std::weak_ptr<State> weak = state_;
  id_ = add_listener(max_level, [weak](const Record& r) {
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      st->records.push_back(r);
    }
  });
}

Capture::~Capture() { remove_listener(id_); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

// Works on the copy that records() returns, so formatting does not hold up threads that are
// logging.
std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.format());
  return out;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& l : lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelko::log
