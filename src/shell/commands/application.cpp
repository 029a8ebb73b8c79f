// The application's own commands: the workspace, the log console, the database's folder
// and state.
#include <vector>

#include "shell/commands/rows.hpp"
#include "common/context.hpp"
#include "database/commands.hpp"
#include "shell/database_folder.hpp"
#include "shell/database_setup.hpp"
#include "shell/services.hpp"
#include "shell/shell_commands.hpp"

namespace pelko::commands {

// The workspace of the call, the log console, and the database's folder and state.
std::vector<Command> application_commands() {
  // Each row ties a command name to a mode and a handler that turns a Call into a Reply. The
  // handlers capture nothing, so the application handle, services and state are looked up in the
  // Call each time. The workspace id and the console commands run as Sync, the folder and database
  // commands as Async.
  return {
      {"api_get_current_workspace_id", Mode::Sync, [](Call&) -> Reply { return resolve_auth_context().tenant_id; }},
      {"hide_console", Mode::Sync,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(shell::hide_console(*services->console));
       }},
      {"show_console", Mode::Sync,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(shell::show_console(*services->console));
       }},
      {"toggle_console", Mode::Sync,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(shell::toggle_console(*services->console));
       }},
      {"check_first_launch", Mode::Async,
       [](Call& c) -> Reply {
         // The handle is a pointer that may be null, so it is tested before the next line
         // dereferences it. This text starts in lower case and has no suffix, unlike that of
         // get_database_directory, so code that matches on the message can't treat the two alike.
         if (!c.app()) return fail("failed to get app data dir");
         auto folder = shell::app_data_folder(*c.app());
         // The folder's error is moved into the wrapper, so `folder` must not be read again on
         // this path.
         if (!folder) return fail(with_cause_shown(Error::wrap(std::move(folder.error()), "failed to get app data dir")));
         auto first = database::check_first_launch(*folder);
         if (!first) return fail(with_cause_shown(first.error()));
         return *first;
       }},
      {"get_database_directory", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return fail("Failed to get app data dir: no application handle");
         auto folder = shell::app_data_folder(*c.app());
         if (!folder) return fail(with_cause_shown(Error::wrap(std::move(folder.error()), "Failed to get app data dir")));
         return database::get_database_directory(*folder);
       }},
      {"get_db_encryption_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, c.state<database::AppState>("state"));
         return database::get_db_encryption_status(*state);
       }},
      {"initialize_fresh_database", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         database::FreshDatabaseOptions fresh;
         // Only a raw pointer is handed over. The services keep ownership of the credentials,
         // which must stay alive while the database is being set up.
         fresh.manager.credentials = services->credentials.get();
         // The handle goes in as a pointer, without the null test used by the neighbouring folder
         // commands, so a call without an application reaches the setup function as null.
         if (auto r = shell::initialize_fresh_database(c.app(), fresh); !r) return fail(with_cause_shown(r.error()));
         // nullptr stands for success with nothing to report.
         return nullptr;
       }},
      {"open_database_folder", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return fail("Failed to get app data dir: no application handle");
         if (auto r = shell::open_database_folder(*c.app()); !r) return fail(with_cause_shown(r.error()));
         return nullptr;
       }},
  };
}

}  // namespace pelko::commands
