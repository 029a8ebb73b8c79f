#pragma once
// The notifications about a recording, raised by its start and its stop.
// With a manager they go through its rule (manager.hpp). Without one (no
// manager could be made) the start's notification falls back to a toast
// straight to the desktop, gated by the same rule on the stored settings, so
// consent, permission and do-not-disturb hold there too; the stop never
// makes a manager and falls back the same way. Errors are for the recording
// to log: a notification never changes a recording's outcome.

#include <optional>
#include <string>

#include "notifications/slot.hpp"

namespace pelko::notifications {

// "Recording started for meeting: <title>" or the reminder to tell the other
// participants. Makes and stores the manager when the slot is empty.
Status show_recording_started_notification(NotificationSlot& slot, const std::optional<std::string>& meeting_title);
// "Recording has been stopped and saved" (the fall-back: "Recording has
// stopped").
Status show_recording_stopped_notification(NotificationSlot& slot);

}  // namespace pelko::notifications
