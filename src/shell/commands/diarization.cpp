// The speaker diarization commands.
#include <vector>

#include "shell/commands/rows.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "diarization/commands.hpp"
#include "platform/base/log.hpp"
#include "shell/database_setup.hpp"
#include "shell/services.hpp"

namespace pelko::commands {
namespace {

// The diarization service of the running application, over its data folder.
Arg<diarization::DiarizationService*> diarization_service(const Call& c) {
  // The helper returns an Arg, so that handlers can bind its result with PELKO_ARG just as they
  // bind a text argument or the workspace.
  PELKO_ARG(services, c.services());
  // This test must come before the folder lookup, which dereferences the handle.
  if (!c.app()) return fail("resolve app data directory: no application");
  auto dir = shell::app_data_folder(*c.app());
  if (!dir) return fail(with_cause_shown(Error::wrap(dir.error(), "resolve app data directory")));
  // The address is that of an object held behind services->diarization. Callers borrow it: they
  // must not delete it or keep it longer than the services live.
  return &services->diarization->service(*dir);
}

}  // namespace

// Speaker diarization: what a meeting can offer, the models, runs and their turns.
std::vector<Command> diarization_commands() {
  // The logger is static so that the handlers can use it without capturing it. They run after this
  // function has returned, when an ordinary local would be gone.
  static const log::Logger log("app_lib::diarization::commands");
  namespace d = diarization::commands;
  // Rows that work on a meeting bind its id first, then the workspace, then the service.
  // Downloading models concerns no meeting, so it needs the service alone.
  return {
      {"api_diarization_availability", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(service, diarization_service(c));
         auto r = d::api_diarization_availability(*service, ws.pool, ws.context, id);
         if (!r) return fail(with_cause_shown(r.error()));
         // The result is moved out rather than copied, so `r` must not be used after this.
         return std::move(*r);
       }},
      {"api_diarization_download_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(service, diarization_service(c));
         if (auto r = d::api_diarization_download_models(*service); !r) return fail(with_cause_shown(r.error()));
         return nullptr;
       }},
      {"api_diarize_meeting", Mode::Async,
       [](Call& c) -> Reply {
         log.info("api_diarize_meeting called");
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(service, diarization_service(c));
         auto r = d::api_diarize_meeting(*service, ws.pool, ws.context, id);
         if (!r) return fail(with_cause_shown(r.error()));
         return Json(*r);
       }},
      {"api_get_speaker_turns", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         // Stored turns are read with just the pool, the context and the meeting id. This row
         // doesn't ask for the diarization service, so it doesn't resolve the data folder through
         // the helper above.
         auto r = d::api_get_speaker_turns(ws.pool, ws.context, id);
         if (!r) return fail(with_cause_shown(r.error()));
         return std::move(*r);
       }},
  };
}

}  // namespace pelko::commands
