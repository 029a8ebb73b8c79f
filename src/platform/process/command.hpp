#pragma once
// What to start: a program with an argument vector (never a shell line), its
// working folder, its environment and where its standard streams go.
//
//   auto out = process::run(process::Command("ffmpeg").args({"-i", input, output}),
//                           std::chrono::minutes(5));

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::process {

enum class InputMode {
  Inherit,  // the caller's own standard input
  Null,     // /dev/null
  Bytes,    // a byte string written by us, then closed
  Pipe,     // a pipe the caller writes with Child::write_stdin()
};

enum class OutputMode {
  Inherit,  // the caller's own stream
  Null,     // /dev/null
  Capture,  // read by us, kept in memory or handed to a sink
};

// Receives captured output as it arrives, in chunks of any size, on the
// child's reading thread. It must not block for long and must not throw.
using OutputSink = std::function<void(std::string_view chunk)>;
// Told once, on the same thread, that a sink's stream has ended: the program
// (and whatever inherited the stream) closed it, or the Child stopped reading
// it (its release). Nothing reaches the sink afterwards.
using StreamEnd = std::function<void()>;

class Command {
 public:
  // An absolute or relative path (anything with a '/'), or a name looked up on
  // the PATH the program will see.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(std::initializer_list<std::string_view> values);
  template <class Range>
  Command& args(const Range& values) {
    for (const auto& v : values) args_.emplace_back(v);
    return *this;
  }

  // The folder the program starts in; unset, it is ours.
  Command& current_dir(std::filesystem::path dir);

  // The program inherits our environment with these changes; the last change
  // to a name wins.
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  // Starts from an empty environment; env() still adds to it.
  Command& env_clear();

  Command& stdin_null();
  Command& stdin_inherit();
  Command& stdin_bytes(std::string bytes);
  Command& stdin_pipe();

  Command& stdout_to(OutputMode mode);
  Command& stderr_to(OutputMode mode);
  // Captures the stream and hands it to `sink` as it arrives; nothing is kept.
  Command& stdout_to(OutputSink sink);
  Command& stderr_to(OutputSink sink);
  // The same, and `end` is told when the stream ends.
  Command& stdout_to(OutputSink sink, StreamEnd end);

  // Puts the program in a process group of its own; terminate(), kill() and
  // time-outs then signal the whole group, so helpers it started go as well.
  Command& new_process_group(bool enabled = true);

  // Starts the program `increment` steps nicer than we are (at most 19), so
  // that long background work yields to the desktop. The program has that
  // priority from its start, before exec: every thread and child it starts
  // has it too.
  Command& lower_priority(int increment);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return dir_; }
  InputMode input() const { return input_; }
  const std::string& input_bytes() const { return input_bytes_; }
  // Unset streams take the default of whoever starts the command: spawn()
  // inherits them, run() captures them.
  std::optional<OutputMode> stdout_mode() const { return stdout_; }
  std::optional<OutputMode> stderr_mode() const { return stderr_; }
  const OutputSink& stdout_sink() const { return stdout_sink_; }
  const OutputSink& stderr_sink() const { return stderr_sink_; }
  const StreamEnd& stdout_end() const { return stdout_end_; }
  bool process_group() const { return process_group_; }
  int priority_increment() const { return nice_; }

  // The value `name` will have in the program's environment.
  std::optional<std::string> env_value(std::string_view name) const;
  // The program's whole environment as "NAME=value" entries.
  std::vector<std::string> environment() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> dir_;
  bool env_cleared_ = false;
  std::map<std::string, std::optional<std::string>, std::less<>> env_changes_;
  InputMode input_ = InputMode::Null;
  std::string input_bytes_;
  std::optional<OutputMode> stdout_;
  std::optional<OutputMode> stderr_;
  OutputSink stdout_sink_;
  OutputSink stderr_sink_;
  StreamEnd stdout_end_;
  bool process_group_ = false;
  int nice_ = 0;
};

}  // namespace pelko::process
