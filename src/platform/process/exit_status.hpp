#pragma once
// How a child program ended: it exited with a code, or a signal ended it.

#include <optional>
#include <string>

namespace pelko::process {

class ExitStatus {
 public:
  static ExitStatus with_code(int code) { return ExitStatus(Kind::Exited, code); }
  static ExitStatus by_signal(int signal_number) { return ExitStatus(Kind::Signalled, signal_number); }
  // The end could not be learnt (someone else reaped the program).
  static ExitStatus unknown() { return ExitStatus(Kind::Unknown, 0); }
  // Decodes a status word as waitpid() reports it.
  static ExitStatus from_wait_status(int status);

  bool exited() const { return kind_ == Kind::Exited; }
  bool signalled() const { return kind_ == Kind::Signalled; }
  // Exited with code 0.
  bool success() const { return exited() && value_ == 0; }
  std::optional<int> code() const { return exited() ? std::optional<int>(value_) : std::nullopt; }
  std::optional<int> signal() const { return signalled() ? std::optional<int>(value_) : std::nullopt; }

  // "exit code 3", "signal 9 (Killed)", "unknown exit status".
  std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  enum class Kind { Exited, Signalled, Unknown };
  ExitStatus(Kind kind, int value) : kind_(kind), value_(value) {}
  Kind kind_;
  int value_;
};

}  // namespace pelko::process
