#pragma once
// One process logger. Every module logs under its own target
// ("app_lib::database::manager"); lines carry key-value fields. The filter comes
// from PELKO_LOG ("warn", or "warn,app_lib::database=debug"), the style from
// PELKO_LOG_STYLE ("auto", "always", "never": colours on standard error).
// User-entered text is never logged, only its length.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelko::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view to_string(Level level);

// `text` with every control character written as an escape ("\n", "\r",
// "\t", "\x1b", "\u009b" for the C1 controls) and every byte that is not
// valid UTF-8 as "\xNN", so that text from outside cannot start a new log line
// or drive the terminal. Everything else is kept as it is.
std::string escape_control(std::string_view text);

// Text that comes from outside the program (a page, a file, another process)
// in a log message: formatted through escape_control().
struct Untrusted {
  std::string_view text;
};
inline Untrusted untrusted(std::string_view text) { return Untrusted{text}; }

struct Field {
  std::string key;
  std::string value;
  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // "LEVEL target: message key=value ..." without a time stamp.
  std::string format() const;
};

// A parsed filter: a default level and per-target levels; the longest matching
// target prefix (at a "::" boundary) decides.
class Filter {
 public:
  // Items that cannot be read ("target=nonsense", "=info") are skipped and,
  // when `unreadable` is given, added to it as written.
  static Filter parse(std::string_view directives, std::vector<std::string>* unreadable = nullptr);
  bool enabled(Level level, std::string_view target) const;
  Level level_for(std::string_view target) const;
  std::string to_string() const;

 private:
  Level default_ = Level::Warn;
  std::vector<std::pair<std::string, Level>> targets_;
};

// What is wrong with a PELKO_LOG / PELKO_LOG_STYLE pair (either may be
// unset): one line per problem, empty when both can be read.
std::vector<std::string> environment_problems(const char* filter, const char* style);
// Reads PELKO_LOG and PELKO_LOG_STYLE once at start; a value that cannot be
// read is said once on standard error and the default takes its place.
void init_from_env();
// Replaces the filter while the process runs (never touches the environment).
void set_filter(std::string_view directives);
std::string current_filter();
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Listeners see every record at or below their own level, whatever the filter
// (the console window and tests use them). The callback must not log.
using Listener = std::function<void(const Record&)>;
std::uint64_t add_listener(Level max_level, Listener listener);
void remove_listener(std::uint64_t id);

// Collects records while it lives; for tests.
class Capture {
 public:
  explicit Capture(Level max_level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t id_;
};

class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}
  const std::string& target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_) || has_listeners(level); }

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const {
    if (enabled(level)) emit(level, target_, message, fields);
  }
  template <class... A>
  void logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (enabled(level)) emit(level, target_, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { logf(Level::Error, f, std::forward<A>(a)...); }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const { logf(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { logf(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { logf(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void trace(fmt::format_string<A...> f, A&&... a) const { logf(Level::Trace, f, std::forward<A>(a)...); }

 private:
  static bool has_listeners(Level level);
  std::string target_;
};

}  // namespace pelko::log

template <>
struct fmt::formatter<pelko::log::Untrusted> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const pelko::log::Untrusted& u, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(pelko::log::escape_control(u.text), ctx);
  }
};
