// The built-in models' commands.
#include <vector>

#include "shell/commands/rows.hpp"
#include "builtin_ai/builtin_ai.hpp"
#include "whisper_engine/parallel_commands.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace pelko::commands {

// The built-in models: list, inspect, pick, recommend, download, cancel, delete.
std::vector<Command> builtin_ai_commands() {
  using namespace builtin_ai;
  // The model name is read before the built-in AI service is looked up. The recommendation is the
  // one row that needs neither: it depends only on the machine's memory, which it takes from the
  // parallel processing state.
  return {
      {"builtin_ai_cancel_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         // Cancelling gets the call's emitter just as downloading does, so both can send events to
         // the window. Deleting a model gets none, and its outcome is known only from the reply.
         return reply_of(builtin_ai_cancel_download(*builtin->models, emitter_of(c), name));
       }},
      {"builtin_ai_delete_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_delete_model(*builtin->models, name));
       }},
      {"builtin_ai_download_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_download_model(*builtin->models, emitter_of(c), name));
       }},
      {"builtin_ai_get_available_summary_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_get_available_summary_model(*builtin->models));
       }},
      {"builtin_ai_get_model_info", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_get_model_info(*builtin->models, name));
       }},
      {"builtin_ai_get_recommended_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         // The monitor is asked on each call, so the advice follows the figure it gives at that
         // moment. That figure is in MB, and the shift by 20 below turns it into bytes: 14336 MB
         // becomes 15032385536 bytes, exactly 14 GiB.
         auto resources = state->system_monitor->get_system_resources();
         // The error is passed on as it is, without the added text that
         // fail(with_cause_shown(...)) gives elsewhere. The figure below may be read only after
         // this test.
         if (!resources) return std::unexpected(resources.error());
         // Whole MB lose nothing here: the 14 GiB threshold is a whole number of them.
         return reply_of(builtin_ai_get_recommended_model(resources->total_memory_mb << 20));
       }},
      {"builtin_ai_is_model_ready", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         // The flag stays optional here and is settled in the call below, where an absent
         // `refresh` counts as false. A caller has to ask for a refresh explicitly.
         PELKO_ARG(refresh, c.optional_boolean("refresh"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_is_model_ready(*builtin->models, name, refresh.value_or(false)));
       }},
      {"builtin_ai_list_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_list_models(*builtin->models));
       }},
  };
}

}  // namespace pelko::commands
