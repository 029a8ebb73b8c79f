#pragma once
// The user's notification settings and the file that keeps them,
// notifications.json in a `pelko` folder of the user's configuration folder
// ($XDG_CONFIG_HOME or ~/.config). The same record is the argument of
// set_notification_settings and the answer of get_notification_settings.
//
// The file is always replaced whole (a sibling written, flushed and renamed
// over it), so a crash leaves the old settings or the new ones. The file
// states and what each operation does with them:
//   absent          load() gives the defaults; update() starts from them.
//   undecodable     load() fails (InvalidData, naming line and column or the
//                   missing or repeated key); update() sets the file aside
//                   as notifications.json.unreadable[-N] and starts from the
//                   defaults, so the user's hand-edited file is kept.
//   unreadable      (an input/output error, a folder in its place) load()
//                   and update() fail (Io); nothing is written.
// Writers of this process are serialised with one another, so two updates
// never lose each other's change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::notifications {

using Json = nlohmann::ordered_json;

// Which kinds are shown; the seven flags follow NotificationType's order.
struct NotificationPreferences {
  bool show_recording_started = false;
  bool show_recording_stopped = false;
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;
  bool show_system_errors = true;
  // Reminder lead times in minutes, kept for the interface.
  std::vector<std::uint64_t> meeting_reminder_minutes{15, 5};
  bool operator==(const NotificationPreferences&) const = default;
};

struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  // Recorded from the desktop's answer only (NotificationManager::request_permission).
  bool system_permission_granted = false;
  // Given only by the user.
  bool consent_given = false;
  bool manual_dnd_mode = false;
  NotificationPreferences notification_preferences;
  bool operator==(const NotificationSettings&) const = default;
};

// Reading: an object with every key (others ignored; "missing field `k`"
// names the first one absent) or an array of the members in order (nine and
// eight elements); flags are JSON booleans, minutes JSON integers >= 0.
Result<NotificationSettings> settings_from_json(const Json& value);
Result<NotificationPreferences> preferences_from_json(const Json& value);
// As above from text: one value with white space around it, no key twice,
// no byte-order mark.
Result<NotificationSettings> settings_from_text(std::string_view text);
// The object form, keys in member order.
Json to_json(const NotificationSettings& settings);
// The file's text: two-space indentation, one member (and one minute) a line,
// "[]" for no minutes, "\n" line ends and none after the last brace.
std::string pretty_text(const NotificationSettings& settings);

class SettingsFile {
 public:
  // The `pelko` folder of the user's configuration folder, created when
  // missing. NotFound "Could not find config directory" without a home
  // folder; Io when the folder cannot be made.
  static Result<SettingsFile> in_user_config();
  // notifications.json in `folder`, which is created when missing.
  static Result<SettingsFile> in_folder(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }

  // The stored record; none when the file is absent.
  Result<std::optional<NotificationSettings>> read() const;
  // The stored record, or the defaults when the file is absent.
  Result<NotificationSettings> load() const;
  // The stored record; when the file is absent, the defaults, which are
  // written to it in the same step (a failed write is logged, not returned).
  Result<NotificationSettings> load_or_create() const;
  Status save(const NotificationSettings& settings) const;
  // Loads (see the file states above), applies `change` and saves the whole
  // record; the record as saved.
  Result<NotificationSettings> update(const std::function<void(NotificationSettings&)>& change) const;

 private:
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Writes the whole record; the caller holds the writers' lock.
  Status write(const NotificationSettings& settings) const;
  std::filesystem::path path_;
};

}  // namespace pelko::notifications
