// The meeting commands: reads, search and maintenance.
#include <vector>

#include "shell/commands/rows.hpp"
#include "api/external_link.hpp"
#include "api/maintenance_commands.hpp"
#include "api/meeting_commands.hpp"
#include "api/search_commands.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "recording/files/managed_folders.hpp"
#include "shell/services.hpp"

namespace pelko::commands {

// The meeting read, search and maintenance commands.
std::vector<Command> meeting_commands() {
  // Most rows bind their arguments first and the workspace after them, then pass its pool and
  // context to the api function. Opening an external address is the exception, as it concerns no
  // workspace.
  return {
      {"api_get_meetings", Mode::Async,
       [](Call& c) -> Reply {
         // Only whether a token was given is passed on, through has_value(); its text goes no
         // further than this handler. The other rows that take authToken do the same.
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_get_meetings(ws.pool, ws.context, token.has_value()));
       }},
      {"api_get_meeting", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(
             api::api_get_meeting(ws.pool, ws.context, id, token.has_value()));
       }},
      {"api_get_meeting_metadata", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_get_meeting_metadata(ws.pool, ws.context, id));
       }},
      {"api_get_meeting_transcripts", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(limit, c.count("limit", "The limit"));
         PELKO_ARG(offset, c.count("offset", "The offset"));
         // The cursor `after` is optional and travels together with the limit and the offset. This
         // handler doesn't choose between them, so api_get_meeting_transcripts settles which one
         // counts.
         PELKO_ARG(after, c.optional_text("after"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_get_meeting_transcripts(ws.pool, ws.context, id,
                                                          limit, offset, after));
       }},
      {"api_search_transcripts", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(query, c.text("query"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(
             api::api_search_transcripts(ws.pool, ws.context, query, token.has_value()));
       }},
      {"api_search_evidence", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(query, c.text("query"));
         PELKO_ARG(ws, c.workspace());
         // The services are needed here for evidence_searches, which is lent to the search as a
         // raw pointer and stays owned by them.
         PELKO_ARG(services, c.services());
         return reply_of(api::api_search_evidence(ws.pool, ws.context, query,
                                                  services->evidence_searches.get()));
       }},
      {"api_save_meeting_title", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(title, c.text("title"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_save_meeting_title(ws.pool, ws.context, id, title,
                                                     token.has_value()));
       }},
      {"api_delete_meeting", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         database::DeletionOptions options;
         // The runtime is set only when there is an application; otherwise the option keeps its
         // default. It is a borrowed pointer into the application, which must outlive the
         // deletion.
         if (c.app()) options.runtime = &c.app()->runtime();
         // Deletion gets the database manager itself, where the other meeting rows get only its
         // pool. The braces make a list with one entry, the default recordings folder, and
         // open_meeting_folder passes the same list, so a change of folder has to be made in both.
         return reply_of(api::api_delete_meeting(*ws.state->db_manager, ws.context, id, token.has_value(),
                                                 {recording::default_recordings_folder()}, options));
       }},
      {"open_meeting_folder", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         // The caller names a meeting, not a path, and the folder is found from that id within the
         // workspace. xdg-open then shows it in the desktop's own file manager.
         return reply_of(api::open_meeting_folder(ws.pool, ws.context, id,
                                                  {recording::default_recordings_folder()},
                                                  process::program_launcher("xdg-open")));
       }},
      {"open_external_url", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(url, c.text("url"));
         // The launcher is passed in beside the address, so api::open_external_url decides whether
         // and how to use it. xdg-open hands an address to the program the desktop has set for it.
         return reply_of(api::open_external_url(url, process::program_launcher("xdg-open")));
       }},
  };
}

}  // namespace pelko::commands
