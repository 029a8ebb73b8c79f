// The notification commands.
#include <functional>
#include <string_view>
#include <vector>

#include "shell/commands/rows.hpp"
#include "notifications/commands.hpp"
#include "shell/services.hpp"

namespace pelko::commands {

// The notification commands; a failure shows its cause after the command's own message.
std::vector<Command> notification_commands() {
  namespace n = notifications::commands;
  using Slot = notifications::NotificationSlot;
  // Builds one table row from a name and a body. The wrapper finds the services and phrases
  // failures once for all rows, so a body handles only its own arguments and the slot. Every row
  // made here runs as Mode::Async.
  auto row = [](std::string_view name, std::function<Result<Json>(Call&, Slot&)> body) {
    // The body is moved into the handler because the returned Command outlives both this call and
    // the row lambda. A reference capture would dangle by the time the command is dispatched.
    return Command{name, Mode::Async, [body = std::move(body)](Call& c) -> Reply {
                     PELKO_ARG(services, c.services());
                     auto answer = body(c, *services->notifications);
                     // A body's argument refusals leave by the same path as a failure of the
                     // command itself, so both pass through with_cause_shown. A failed services
                     // lookup is handled earlier and does not.
                     if (!answer) return fail(with_cause_shown(answer.error()));
                     return answer;
                   }};
  };
  // The order of rows carries no meaning, since command_table() sorts the gathered table.
  return {
      row("get_notification_settings", [](Call&, Slot& s) { return n::get_notification_settings(s); }),
      row("set_notification_settings",
          [](Call& c, Slot& s) -> Result<Json> {
            // The value is taken as raw JSON, and settings_from_json decides whether its shape is
            // acceptable.
            PELKO_ARG(value, c.any("settings"));
            auto settings = notifications::settings_from_json(value);
            // Unreadable settings are refused under the argument's own name, and the slot is not
            // touched. Only the reader's message goes into the refusal.
            if (!settings) return std::unexpected(c.invalid("settings", settings.error().message()));
            return n::set_notification_settings(s, *settings);
          }),
      row("get_notification_stats", [](Call&, Slot& s) { return n::get_notification_stats(s); }),
      row("is_notification_system_ready", [](Call&, Slot& s) { return n::is_notification_system_ready(s); }),
      row("set_notification_consent",
          [](Call& c, Slot& s) -> Result<Json> {
            PELKO_ARG(consent, c.boolean("consent"));
            return n::set_notification_consent(s, consent);
          }),
      row("request_notification_permission", [](Call&, Slot& s) { return n::request_notification_permission(s); }),
      row("show_notification",
          [](Call& c, Slot& s) -> Result<Json> {
            PELKO_ARG(value, c.any("notification"));
            auto notification = notifications::notification_from_json(value);
            // The notification must decode completely before anything is shown. The refusal names
            // the argument, as it does for the settings above.
            if (!notification) return std::unexpected(c.invalid("notification", notification.error().message()));
            return n::show_notification(s, *notification);
          }),
      row("show_test_notification", [](Call&, Slot& s) { return n::show_test_notification(s); }),
      row("test_notification_with_auto_consent",
          [](Call&, Slot& s) { return n::test_notification_with_auto_consent(s); }),
      row("clear_notifications", [](Call&, Slot& s) { return n::clear_notifications(s); }),
      row("is_dnd_active", [](Call&, Slot& s) { return n::is_dnd_active(s); }),
      row("get_system_dnd_status", [](Call&, Slot& s) { return n::get_system_dnd_status(s); }),
      row("set_manual_dnd",
          [](Call& c, Slot& s) -> Result<Json> {
            PELKO_ARG(enabled, c.boolean("enabled"));
            return n::set_manual_dnd(s, enabled);
          }),
      row("initialize_notification_manager_manual",
          [](Call&, Slot& s) { return n::initialize_notification_manager_manual(s); }),
  };
}

}  // namespace pelko::commands
