// The application's command table: every subsystem's rows, sorted by name once.
#include <algorithm>
#include <span>
#include <vector>

#include "shell/commands/rows.hpp"
#include "shell/dispatch.hpp"

namespace pelko::commands {
namespace {

std::vector<Command> build_table() {
  std::vector<Command> t;
  for (auto rows : {application_commands, meeting_commands, recording_commands, summary_commands, engine_commands,
                    model_commands, settings_commands, learning_commands, analytics_commands, notification_commands,
                    builtin_ai_commands, diarization_commands}) {
    for (auto& command : rows()) t.push_back(std::move(command));
  }
  // std::sort gives equal names no fixed order, so a name has to be unique across the twelve
  // groups for its row to have a definite place.
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  // Built on the first call, once even with concurrent callers. The returned span points into this
  // static and stays valid until static objects are destroyed.
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace pelko::commands
