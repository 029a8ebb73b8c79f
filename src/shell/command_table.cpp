// Every command the interface can call, one row per name.
#include <algorithm>
#include <vector>

#include "shell/context.hpp"
#include "database/commands.hpp"
#include "shell/database_folder.hpp"
#include "shell/dispatch.hpp"
#include "shell/shell_commands.hpp"

namespace pelko::commands {
namespace {

std::vector<Command> build_table() {
  std::vector<Command> t = {
      {"api_get_current_workspace_id", Mode::Sync, [](Call&) -> Reply { return resolve_auth_context().tenant_id; }},
      {"hide_console", Mode::Sync, [](Call&) -> Reply { return shell::hide_console(); }},
      {"show_console", Mode::Sync, [](Call&) -> Reply { return shell::show_console(); }},
      {"toggle_console", Mode::Sync, [](Call&) -> Reply { return shell::toggle_console(); }},
      {"set_language_preference", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(language, c.text("language"));
         if (auto r = shell::set_language_preference(std::move(language)); !r) return std::unexpected(r.error());
         return nullptr;
       }},
      {"check_first_launch", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return std::unexpected(std::string("failed to get app data dir"));
         auto first = database::check_first_launch(*c.app());
         if (!first) return std::unexpected(first.error().long_form());
         return *first;
       }},
      {"get_database_directory", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return std::unexpected(std::string("Failed to get app data dir: no application handle"));
         auto folder = database::get_database_directory(*c.app());
         if (!folder) return std::unexpected(folder.error().long_form());
         return *folder;
       }},
      {"get_db_encryption_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, c.state<database::AppState>("state"));
         return database::get_db_encryption_status(*state);
       }},
      {"initialize_fresh_database", Mode::Async,
       [](Call& c) -> Reply {
         if (auto r = database::initialize_fresh_database(c.app()); !r) return std::unexpected(r.error().long_form());
         return nullptr;
       }},
      {"open_database_folder", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return std::unexpected(std::string("Failed to get app data dir: no application handle"));
         if (auto r = shell::open_database_folder(*c.app()); !r) return std::unexpected(r.error().long_form());
         return nullptr;
       }},
  };
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace pelko::commands
