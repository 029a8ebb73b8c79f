// Every command the interface can call, one row per name.
#include <algorithm>
#include <vector>

#include "context.hpp"
#include "dispatch.hpp"
#include "shell_commands.hpp"

namespace pelko::commands {
namespace {

// The list can be written in any order, since the sort at the end puts the rows in order by name.
std::vector<Command> build_table() {
  std::vector<Command> t = {
      {"api_get_current_workspace_id", Mode::Sync, [](Call&) -> Reply { return resolve_auth_context().tenant_id; }},
      {"hide_console", Mode::Sync, [](Call&) -> Reply { return shell::hide_console(); }},
      {"show_console", Mode::Sync, [](Call&) -> Reply { return shell::show_console(); }},
      {"toggle_console", Mode::Sync, [](Call&) -> Reply { return shell::toggle_console(); }},
      {"set_language_preference", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(language, c.text("language"));
         // A failure is handed back as the reply's error; success has no value of its own to
         // report, so the reply is null.
         if (auto r = shell::set_language_preference(std::move(language)); !r) return std::unexpected(r.error());
         return nullptr;
       }},
  };
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  // Built on the first call and kept until the program ends, so the returned span stays valid
  // between calls.
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace pelko::commands
