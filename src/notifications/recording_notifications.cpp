/*
 * Delivers a recording's start and stop notifications through the slot's manager when there is
 * one, and otherwise through a shared fall-back that loads the settings, asks should_show and
 * calls the desktop itself. A notification held back by the settings in the fall-back counts as
 * success, so an error means that a step failed and not that the user had it switched off.
 */
#include "notifications/recording_notifications.hpp"

#include "platform/base/log.hpp"

namespace pelko::notifications {
namespace {

const log::Logger kLog("app_lib::notifications::commands");

// A toast straight to the desktop when no manager exists, if the stored
// settings let `notification` through.
Status fall_back(NotificationSlot& slot, const Notification& notification, std::string_view disabled_line) {
  auto file = slot.settings_file();
  // Without a settings file to ask, nothing is shown and the error is returned. A file that exists
  // but fails to load is treated differently: the defaults decide.
  if (!file) return std::unexpected(file.error());
  auto stored = file->load();
  if (!stored) kLog.warn("Notification settings could not be read; using the defaults: {}", stored.error().long_form());
  if (!should_show(stored.value_or(NotificationSettings{}), notification)) {
    kLog.info("{}", disabled_line);
    return {};
  }
  kLog.info("Showing the notification straight through the desktop's service (title_chars={}, body_chars={})",
            char_count(notification.title), char_count(notification.body));
  if (auto shown = show_on_desktop(slot.desktop(), notification.title, notification.body); !shown) {
    kLog.error("Failed to show fallback notification: {}", shown.error().long_form());
    return shown;
  }
  kLog.info("Successfully showed fallback notification");
  return {};
}

}  // namespace

Status show_recording_started_notification(NotificationSlot& slot, const std::optional<std::string>& meeting_title) {
  kLog.info("Attempting to show recording started notification (meeting_title_present={}, meeting_title_chars={})",
            meeting_title.has_value(), meeting_title ? char_count(*meeting_title) : 0);
  if (auto held = slot.manager()) {
    kLog.info("Notification manager found, showing recording started notification");
    return held->show_recording_started(meeting_title);
  }
  kLog.info("Notification manager not initialized, initializing now...");
  auto made = slot.make_manager();
  if (made) {
    // The new manager has been moved into the slot, so the notification goes through what fill()
    // returns and not through `made`.
    auto held = slot.fill(std::move(*made));
    kLog.info("Notification manager initialized, showing notification...");
    return held->show_recording_started(meeting_title);
  }
  // The failure to make a manager is only logged; the caller receives the result of the fall-back.
  kLog.error("Failed to initialize notification manager: {}", made.error().long_form());
  return fall_back(slot, Notification::recording_started(meeting_title),
                   "Recording started notification is disabled in settings, skipping fallback");
}

Status show_recording_stopped_notification(NotificationSlot& slot) {
  if (auto held = slot.manager()) return held->show_recording_stopped();
  kLog.info("Notification manager not initialized for stop notification, using fallback...");
  Notification stopped = Notification::recording_stopped();
  // Only the wording changes. The type stays RecordingStopped, so should_show judges the same kind
  // of notification.
  stopped.body = "Recording has stopped";
  return fall_back(slot, stopped, "Recording stopped notification is disabled in settings, skipping fallback");
}

}  // namespace pelko::notifications
