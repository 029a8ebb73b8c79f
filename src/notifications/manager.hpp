#pragma once
// The notification manager: the in-memory copy of the settings every decision
// reads, the show-or-skip rule, and the hand-over of accepted notifications to
// the desktop's notification service. Every call may block on the settings
// file or on the session bus: call it from a task, never the main thread.
//
// The copy is taken when the manager is made; each change writes the file
// first and the copy second, so a failed write changes nothing. Consent is
// only ever the user's (set_consent, update_settings); the permission only
// ever the desktop's answer (request_permission).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "notifications/notification.hpp"
#include "notifications/settings.hpp"
#include "platform/notify/notifier.hpp"

namespace pelko::notifications {

// Whether the user's do-not-disturb is on. The desktop's own state is never
// asked for (no portable query exists), so respect_do_not_disturb changes
// nothing.
bool dnd_in_effect(const NotificationSettings& settings);
// The show-or-skip rule: consent and permission both given; under
// do-not-disturb only Critical notifications pass; then the show flag of the
// notification's kind decides (a test notification has none and passes).
bool should_show(const NotificationSettings& settings, const Notification& notification);

// Hands a title and body to the desktop, with the log lines (counts only,
// never the texts). Error: "Failed to show notification" over the service's
// own error.
Status show_on_desktop(const notify::Notifier& desktop, const std::string& title, const std::string& body);

// What get_notification_stats answers, read from one copy of the settings.
struct NotificationStats {
  bool consent_given = false;
  bool system_permission_granted = false;
  bool manual_dnd_active = false;
  bool system_dnd_active = false;
  // The show flags of recording-started and meeting-reminder notifications.
  bool recording_notifications_enabled = false;
  bool meeting_reminders_enabled = false;
  Json to_json() const;
};

inline constexpr std::uint64_t kMaxReminderMinutes = 1440;

class NotificationManager {
 public:
  // Reads the file (the defaults when it is absent, and then writes them, so
  // the file exists after the first start; the defaults in memory, the file
  // untouched, when it cannot be read) and initialises the manager. Errors:
  // those of initialize().
  static Result<std::shared_ptr<NotificationManager>> create(SettingsFile file,
                                                             std::shared_ptr<const notify::Notifier> desktop);

  // Once per manager (later calls return at once): asks the desktop for its
  // permission unless the file records it granted. Error: the permission
  // could not be recorded; the manager then stays uninitialised.
  Status initialize();
  bool is_ready() const;

  NotificationSettings settings() const;
  // The user's whole record, except the permission, which stays the desktop's
  // answer. InvalidData "Meeting reminder cannot be more than 24 hours (1440
  // minutes)" for a longer reminder; nothing changes on any error.
  Status update_settings(NotificationSettings settings);
  Status set_consent(bool consent);
  // Asks the desktop (a notification server that answers permits) and
  // records its answer, which is returned.
  Result<bool> request_permission();
  Status set_manual_dnd(bool enabled);
  bool is_dnd_active() const;
  bool system_dnd_active() const { return false; }
  NotificationStats stats() const;

  bool should_show(const Notification& notification) const;
  // Initialises first when needed; a skipped notification is a success.
  // Error: "Failed to show notification" over the cause.
  Status show(const Notification& notification);
  // The test notification, shown whatever the settings say.
  Status show_test();
  // Withdraws nothing: shown notifications stay in the desktop's list.
  void clear_notifications() const;

  // The recording notifications, each skipped when its show flag is off.
  Status show_recording_started(const std::optional<std::string>& meeting_title);
  Status show_recording_stopped();

  NotificationManager(SettingsFile file, std::shared_ptr<const notify::Notifier> desktop,
                      NotificationSettings initial);

 private:
  SettingsFile file_;
  std::shared_ptr<const notify::Notifier> desktop_;
  mutable std::shared_mutex cache_mu_;
  NotificationSettings cache_;
  mutable std::mutex init_mu_;
  std::atomic<bool> initialized_{false};
};

}  // namespace pelko::notifications
