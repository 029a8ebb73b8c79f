/*
 * Turns each request of the interface into one call on the NotificationManager kept in the slot,
 * and its outcome into JSON or an error. The commands that need an existing manager fetch it
 * through held, which makes an empty slot an Unavailable error. Those that only change or trigger
 * something pass the manager's Status to null_or, so success reads as JSON null.
 * initialize_notification_manager_manual fills the slot, and the automatic-consent test calls it
 * first when the slot is empty.
 */
#include "notifications/commands.hpp"

#include "platform/base/log.hpp"

namespace pelko::notifications::commands {
namespace {

const log::Logger kLog("app_lib::notifications::commands");

// Hands out a shared pointer rather than a reference, so the manager stays alive for the whole
// command whatever happens to the slot meanwhile.
Result<std::shared_ptr<NotificationManager>> held(const NotificationSlot& slot) {
  if (auto m = slot.manager()) return m;
  return fail("Notification manager not initialized", ErrorKind::Unavailable);
}

std::unexpected<Error> failed(const Error& cause, std::string message) {
  return std::unexpected(Error::wrap(cause, std::move(message)));
}

// Answers null, or the command's message over the failure.
Result<Json> null_or(Status done, std::string message) {
  // The message is used only on failure; the nullptr below converts to a JSON null, which is a
  // success without a value.
  if (!done) return failed(done.error(), std::move(message));
  return nullptr;
}

}  // namespace

Result<Json> get_notification_settings(const NotificationSlot& slot) {
  kLog.info("Getting notification settings");
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  // Answers from the manager's copy in memory, so no settings file is read here.
  return to_json((*m)->settings());
}

Result<Json> set_notification_settings(const NotificationSlot& slot, const NotificationSettings& settings) {
  kLog.info("Setting notification settings");
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  // The permission inside the given record has no effect: update_settings puts the manager's
  // current one in its place.
  return null_or((*m)->update_settings(settings), "Failed to update settings");
}

Result<Json> get_notification_stats(const NotificationSlot& slot) {
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  return (*m)->stats().to_json();
}

Result<Json> is_notification_system_ready(const NotificationSlot& slot) {
  auto m = slot.manager();
  // The null test must come first; an empty slot then answers false instead of failing.
  return m && m->is_ready();
}

Result<Json> set_notification_consent(const NotificationSlot& slot, bool consent) {
  kLog.info("Setting notification consent: {}", consent);
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  return null_or((*m)->set_consent(consent), "Failed to set consent");
}

Result<Json> request_notification_permission(const NotificationSlot& slot) {
  kLog.info("Requesting notification permission");
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  auto granted = (*m)->request_permission();
  // Only a failure to record the answer ends here. A desktop without a notification service is a
  // successful false.
  if (!granted) return failed(granted.error(), "Failed to request permission");
  return *granted;
}

Result<Json> show_notification(const NotificationSlot& slot, const Notification& notification) {
  // Only the character counts are logged, since titles and bodies can hold the user's own words.
  kLog.info("Showing custom notification (title_chars={}, body_chars={})", char_count(notification.title),
            char_count(notification.body));
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  // The manager's error already reads "Failed to show notification: ...".
  if (auto shown = (*m)->show(notification); !shown) return std::unexpected(shown.error());
  // Null does not prove that something appeared: the manager also reports success when the
  // settings made it skip the notification.
  return nullptr;
}

Result<Json> show_test_notification(const NotificationSlot& slot) {
  kLog.info("Showing test notification");
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  return null_or((*m)->show_test(), "Failed to show test notification");
}

Result<Json> test_notification_with_auto_consent(NotificationSlot& slot) {
  kLog.info("Testing notification with automatic consent");
  if (!slot.manager()) {
    if (auto made = initialize_notification_manager_manual(slot); !made) {
      return failed(made.error(), "Failed to initialize manager");
    }
  }
  // Fetched again because the branch above may just have filled the slot.
  auto m = slot.manager();
  if (!m) return fail("Manager still not initialized", ErrorKind::Unavailable);
  // A failure of this step or the next is only logged. show_test looks at neither consent nor
  // permission, so the test can still be shown.
  if (auto consent = m->set_consent(true); !consent) kLog.error("Failed to set consent: {}", consent.error().long_form());
  if (auto asked = m->request_permission(); !asked) kLog.error("Failed to request permission: {}", asked.error().long_form());
  return null_or(m->show_test(), "Failed to show test notification");
}

Result<Json> clear_notifications(const NotificationSlot& slot) {
  kLog.info("Clearing all notifications");
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  (*m)->clear_notifications();
  return nullptr;
}

Result<Json> is_dnd_active(const NotificationSlot& slot) {
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  return (*m)->is_dnd_active();
}

Result<Json> get_system_dnd_status(const NotificationSlot& slot) {
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  return (*m)->system_dnd_active();
}

Result<Json> set_manual_dnd(const NotificationSlot& slot, bool enabled) {
  kLog.info("Setting manual DND mode: {}", enabled);
  auto m = held(slot);
  if (!m) return std::unexpected(m.error());
  return null_or((*m)->set_manual_dnd(enabled), "Failed to set manual DND");
}

Result<Json> initialize_notification_manager_manual(NotificationSlot& slot) {
  kLog.info("Manual initialization of notification manager requested");
  // An existing manager is kept, with its cached settings; repeating the command is therefore
  // harmless.
  if (slot.manager()) return nullptr;
  auto made = slot.make_manager();
  if (!made) {
    kLog.error("Failed to initialize notification manager manually: {}", made.error().long_form());
    return failed(made.error(), "Failed to initialize notification manager");
  }
  // Reached only once a manager was made, so a failed attempt stores nothing and the command can
  // be tried again.
  slot.fill(std::move(*made));
  kLog.info("Notification manager initialized successfully via manual command");
  return nullptr;
}

}  // namespace pelko::notifications::commands
