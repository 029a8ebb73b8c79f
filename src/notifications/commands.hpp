#pragma once
// The notification commands of the interface, on the application's slot.
// Every command but is_notification_system_ready,
// initialize_notification_manager_manual and
// test_notification_with_auto_consent fails with "Notification manager not
// initialized" while the slot is empty. A failure's message is the command's
// own ("Failed to update settings", ...) over the cause; the dispatch shows
// the two together.

#include "notifications/notification.hpp"
#include "notifications/settings.hpp"
#include "notifications/slot.hpp"

namespace pelko::notifications::commands {

Result<Json> get_notification_settings(const NotificationSlot& slot);
Result<Json> set_notification_settings(const NotificationSlot& slot, const NotificationSettings& settings);
Result<Json> get_notification_stats(const NotificationSlot& slot);
Result<Json> is_notification_system_ready(const NotificationSlot& slot);
Result<Json> set_notification_consent(const NotificationSlot& slot, bool consent);
Result<Json> request_notification_permission(const NotificationSlot& slot);
Result<Json> show_notification(const NotificationSlot& slot, const Notification& notification);
Result<Json> show_test_notification(const NotificationSlot& slot);
// Makes the manager when needed, records the user's consent (this command is
// the user's request for notifications), asks for the permission and shows
// the test notification; only the last step's failure fails the command.
Result<Json> test_notification_with_auto_consent(NotificationSlot& slot);
Result<Json> clear_notifications(const NotificationSlot& slot);
Result<Json> is_dnd_active(const NotificationSlot& slot);
Result<Json> get_system_dnd_status(const NotificationSlot& slot);
Result<Json> set_manual_dnd(const NotificationSlot& slot, bool enabled);
// Makes and stores a manager when the slot is empty; nothing otherwise.
Result<Json> initialize_notification_manager_manual(NotificationSlot& slot);

}  // namespace pelko::notifications::commands
