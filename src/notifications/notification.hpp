#pragma once
// One desktop notification as the back end builds it or the interface sends
// it (the `notification` argument of show_notification). Only the title and
// the body reach the desktop; the type and the priority decide whether it is
// shown (manager.hpp). Records are read from JSON, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::notifications {

using Json = nlohmann::ordered_json;

// The kinds, in this order: the first seven match the seven show flags of
// NotificationPreferences one to one (settings.hpp); a test notification has
// no flag.
struct RecordingStarted {};
struct RecordingStopped {};
struct RecordingPaused {};
struct RecordingResumed {};
struct TranscriptionComplete {};
struct MeetingReminder {
  std::uint64_t minutes = 0;
};
struct SystemError {
  std::string text;
};
struct TestNotification {};
using NotificationType = std::variant<RecordingStarted, RecordingStopped, RecordingPaused, RecordingResumed,
                                      TranscriptionComplete, MeetingReminder, SystemError, TestNotification>;

enum class NotificationPriority { Low, Normal, High, Critical };

struct TimeoutNever {};
struct TimeoutSeconds {
  std::uint64_t seconds = 0;
};
struct TimeoutDefault {};
using NotificationTimeout = std::variant<TimeoutNever, TimeoutSeconds, TimeoutDefault>;

enum class NotificationActionType { Button, Reply };

struct NotificationAction {
  std::string id;
  std::string title;
  NotificationActionType action_type = NotificationActionType::Button;
  bool operator==(const NotificationAction&) const = default;
};

struct Notification {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  NotificationTimeout timeout;
  std::optional<std::string> icon;
  bool sound = true;
  std::vector<NotificationAction> actions;

  bool operator==(const Notification&) const;

  // Titled with the product name, Normal priority, the desktop's default
  // time, with sound, no actions, no id, no icon.
  static Notification make(std::string body, NotificationType type);
  // "Recording has started. Please inform others in the meeting that you
  // are recording." or, with a meeting title (an empty one included),
  // "Recording started for meeting: <title>"; High priority, 5 seconds.
  static Notification recording_started(const std::optional<std::string>& meeting_title);
  // "Recording has been stopped and saved"; Normal priority, 3 seconds.
  static Notification recording_stopped();
};

inline constexpr std::string_view kProductName = "Pelko";

// Reading from JSON. An enumeration is its variant's name as a string (a
// variant without payload) or an object with that one key whose value is the
// payload (null for none); names are case-sensitive. A record is an object
// (unknown keys ignored; `id` and `icon` may be left out or null, every other
// member is required) or an array of its members in order. Errors are
// InvalidData and name what was expected; they never quote the texts.
Result<NotificationType> notification_type_from_json(const Json& value);
Result<NotificationPriority> notification_priority_from_json(const Json& value);
Result<NotificationTimeout> notification_timeout_from_json(const Json& value);
Result<NotificationActionType> notification_action_type_from_json(const Json& value);
Result<NotificationAction> notification_action_from_json(const Json& value);
Result<Notification> notification_from_json(const Json& value);

// The number of characters (not bytes) of UTF-8 text, for log lines that must
// not carry the text itself.
std::size_t char_count(std::string_view text);

}  // namespace pelko::notifications
