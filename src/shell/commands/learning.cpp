// The learning commands: learned rules, mining, the correction burden and the learning policy.
#include <vector>

#include "shell/commands/rows.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "learning/commands.hpp"

namespace pelko::commands {

// The learned rules the user reviews, mining on demand, the correction
// burden, the evidence behind a rule and the workspace's learning policy.
std::vector<Command> learning_commands() {
  // Builds a handler for a command that takes the pool, the context and a rule id, such as
  // api_dismiss_learned_rule. `command` is captured by value because the handler runs long after
  // this parameter is gone.
  auto on_rule = [](auto command) {
    return [command](Call& c) -> Reply {
      PELKO_ARG(rule_id, c.text("ruleId"));
      PELKO_ARG(ws, c.workspace());
      return reply_of(command(ws.pool, ws.context, rule_id));
    };
  };
  // The same for commands that need nothing but the workspace, such as mining or the statistics. A
  // command with any further argument doesn't fit and needs a handler of its own.
  auto on_workspace = [](auto command) {
    return [command](Call& c) -> Reply {
      PELKO_ARG(ws, c.workspace());
      return reply_of(command(ws.pool, ws.context));
    };
  };
  // Creating and editing a rule and setting the policy have handlers written out, since they take
  // more than the two helpers supply. The helpers run while this table is being built, the
  // handlers they return only when a command is called.
  return {
      {"api_list_learned_rules", Mode::Async, on_workspace(learning::api_list_learned_rules)},
      {"api_create_learned_rule", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(text, c.text("ruleText"));
         // The scope is passed on still optional, so what an absent scope means is decided by
         // api_create_learned_rule.
         PELKO_ARG(scope, c.optional_text("scope"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(learning::api_create_learned_rule(ws.pool, ws.context, text,
                                                           scope));
       }},
      {"api_edit_learned_rule", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(rule_id, c.text("ruleId"));
         PELKO_ARG(text, c.text("ruleText"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(learning::api_edit_learned_rule(ws.pool, ws.context, rule_id,
                                                         text));
       }},
      {"api_activate_learned_rule", Mode::Async, on_rule(learning::api_activate_learned_rule)},
      {"api_dismiss_learned_rule", Mode::Async, on_rule(learning::api_dismiss_learned_rule)},
      {"api_delete_learned_rule", Mode::Async, on_rule(learning::api_delete_learned_rule)},
      {"api_mine_learned_rules", Mode::Async, on_workspace(learning::api_mine_learned_rules)},
      {"api_get_learning_stats", Mode::Async, on_workspace(learning::api_get_learning_stats)},
      {"api_get_rule_evidence", Mode::Async, on_rule(learning::api_get_rule_evidence)},
      {"api_get_learning_config", Mode::Async, on_workspace(learning::api_get_learning_config)},
      {"api_set_learning_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(value, c.any("config"));
         // The raw JSON is turned into a typed config before the workspace is asked for, and the
         // setter sees only the decoded form. The name "config" is given again so that the
         // decoding step knows which argument it deals with.
         PELKO_ARG(config, decoded(c, "config", database::repositories::learning_config_from_json(value)));
         PELKO_ARG(ws, c.workspace());
         return reply_of(learning::api_set_learning_config(ws.pool, ws.context, config));
       }},
  };
}

}  // namespace pelko::commands
