/*
 * Collects the settings for starting a program; nothing is started here. The setters change the
 * object and return it, so calls can be chained, and a later call for the same stream or variable
 * replaces the earlier one. Environment changes are kept apart from the inherited environment and
 * merged only when env_value() or environment() is called, so both see the process environment as
 * it is at that moment.
 */
#include "platform/process/command.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace pelko::process {

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) args_.emplace_back(v);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  // An entry without a value marks a removal; erasing the entry instead would let the inherited
  // variable through.
  env_changes_.insert_or_assign(std::move(name), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  env_cleared_ = true;
  // Drops earlier env() and env_remove() calls too, so only changes made after this one count.
  env_changes_.clear();
  return *this;
}

Command& Command::stdin_null() {
  input_ = InputMode::Null;
  // Bytes from an earlier stdin_bytes() must not linger once another mode is chosen.
  input_bytes_.clear();
  return *this;
}

Command& Command::stdin_inherit() {
  input_ = InputMode::Inherit;
  input_bytes_.clear();
  return *this;
}

Command& Command::stdin_bytes(std::string bytes) {
  input_ = InputMode::Bytes;
  input_bytes_ = std::move(bytes);
  return *this;
}

Command& Command::stdin_pipe() {
  input_ = InputMode::Pipe;
  input_bytes_.clear();
  return *this;
}

Command& Command::stdout_to(OutputMode mode) {
  stdout_ = mode;
  // A sink belongs to the earlier choice; with Capture and no sink, the output is kept in memory.
  stdout_sink_ = nullptr;
  stdout_end_ = nullptr;
  return *this;
}

Command& Command::stderr_to(OutputMode mode) {
  stderr_ = mode;
  stderr_sink_ = nullptr;
  return *this;
}

Command& Command::stdout_to(OutputSink sink) {
  stdout_ = OutputMode::Capture;
  stdout_sink_ = std::move(sink);
  // Forgets the end callback of an earlier call, which belonged to the sink being replaced.
  stdout_end_ = nullptr;
  return *this;
}

Command& Command::stdout_to(OutputSink sink, StreamEnd end) {
  stdout_ = OutputMode::Capture;
  stdout_sink_ = std::move(sink);
  stdout_end_ = std::move(end);
  return *this;
}

Command& Command::stderr_to(OutputSink sink) {
  stderr_ = OutputMode::Capture;
  stderr_sink_ = std::move(sink);
  return *this;
}

Command& Command::new_process_group(bool enabled) {
  process_group_ = enabled;
  return *this;
}

Command& Command::lower_priority(int increment) {
  // A negative increment would ask for a higher priority, so it becomes 0.
  nice_ = increment < 0 ? 0 : increment;
  return *this;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  // A removed name is found here with no value, so the lookup ends without asking our own
  // environment.
  if (auto it = env_changes_.find(name); it != env_changes_.end()) return it->second;
  if (env_cleared_) return std::nullopt;
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  if (!env_cleared_) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      // Changed names are skipped here and added below, so a name never appears both inherited and
      // changed: after env("LANG", "C"), an inherited LANG=de is left out and LANG=C follows.
      if (env_changes_.contains(name)) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env_changes_) {
    // Removals have no value and add nothing.
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace pelko::process
