/*
 * Decides whether a notification is shown and hands the accepted ones to the desktop's notifier.
 * create loads the settings file into a cached copy and runs initialize, which asks for the
 * permission if the file does not record it. Setters write through file_ and then change cache_
 * under cache_mu_, while readers take a snapshot of cache_ and judge by that. show initialises on
 * demand, applies should_show to a snapshot and ends in show_on_desktop; show_test goes straight
 * to the last step.
 */
#include "notifications/manager.hpp"

#include <algorithm>

#include "platform/base/log.hpp"

namespace pelko::notifications {
namespace {

const log::Logger kManagerLog("app_lib::notifications::manager");
const log::Logger kSystemLog("app_lib::notifications::system");
const log::Logger kSettingsLog("app_lib::notifications::settings");

// The show flag of each kind, in NotificationType's order; none for a test.
std::optional<bool> show_flag(const NotificationPreferences& p, const NotificationType& type) {
  // The numbers are positions in the variant, so inserting or moving an alternative of
  // NotificationType means renumbering these cases. An alternative added at the end without a case
  // falls to the default and counts as having no flag.
  switch (type.index()) {
    case 0: return p.show_recording_started;
    case 1: return p.show_recording_stopped;
    case 2: return p.show_recording_paused;
    case 3: return p.show_recording_resumed;
    case 4: return p.show_transcription_complete;
    case 5: return p.show_meeting_reminders;
    case 6: return p.show_system_errors;
    default: return std::nullopt;
  }
}

}  // namespace

bool dnd_in_effect(const NotificationSettings& settings) { return settings.manual_dnd_mode; }

bool should_show(const NotificationSettings& settings, const Notification& notification) {
  // Comes before the priority test, so even a Critical notification is held back without consent
  // or permission.
  if (!settings.consent_given || !settings.system_permission_granted) return false;
  if (dnd_in_effect(settings) && notification.priority != NotificationPriority::Critical) return false;
  // A kind without a flag passes. Critical priority skips only do-not-disturb, not this flag: a
  // Critical system error stays hidden while show_system_errors is off.
  return show_flag(settings.notification_preferences, notification.notification_type).value_or(true);
}

Status show_on_desktop(const notify::Notifier& desktop, const std::string& title, const std::string& body) {
  // Counted once for both log lines, which must not contain the texts themselves.
  const auto title_chars = char_count(title), body_chars = char_count(body);
  kSystemLog.info("Attempting to show notification (title_chars={}, body_chars={})", title_chars, body_chars);
  kSystemLog.info("Handing the notification to the desktop's notification service (title_chars={}, body_chars={})",
                  title_chars, body_chars);
  if (auto shown = desktop.show({title, body, ""}); !shown) {
    kSystemLog.error("The desktop's notification service did not show the notification: {}", shown.error().message());
    // The fixed text goes on top and the service's own error stays beneath it as the cause.
    return std::unexpected(Error::wrap(shown.error(), "Failed to show notification"));
  }
  kSystemLog.info("The desktop's notification service showed the notification");
  return {};
}

Json NotificationStats::to_json() const {
  return Json{{"consent_given", consent_given},
              {"system_permission_granted", system_permission_granted},
              {"manual_dnd_active", manual_dnd_active},
              {"system_dnd_active", system_dnd_active},
              {"recording_notifications_enabled", recording_notifications_enabled},
              {"meeting_reminders_enabled", meeting_reminders_enabled}};
}

// Does no input or output and leaves the manager uninitialised; create calls initialize
// afterwards, and show does so when it finds the manager not ready.
NotificationManager::NotificationManager(SettingsFile file, std::shared_ptr<const notify::Notifier> desktop,
                                         NotificationSettings initial)
    : file_(std::move(file)), desktop_(std::move(desktop)), cache_(std::move(initial)) {}

Result<std::shared_ptr<NotificationManager>> NotificationManager::create(
    SettingsFile file, std::shared_ptr<const notify::Notifier> desktop) {
  NotificationSettings initial;
  // The file has to be loaded before it is moved into the manager below.
  if (auto stored = file.load_or_create(); !stored) {
    // Left as it is: an update sets it aside before anything replaces it.
    kManagerLog.warn("Notification settings could not be read; the defaults apply until they are changed: {}",
                     stored.error().long_form());
  } else {
    initial = std::move(*stored);
  }
  auto manager = std::make_shared<NotificationManager>(std::move(file), std::move(desktop), std::move(initial));
  kManagerLog.info("NotificationManager created successfully");
  // A manager that cannot initialise is dropped here, so the caller gets either a ready one or an
  // error.
  if (auto ready = manager->initialize(); !ready) return std::unexpected(ready.error());
  return manager;
}

Status NotificationManager::initialize() {
  // Held through the file access and the desktop's answer, so simultaneous first callers wait and
  // then leave by the check below. request_permission takes cache_mu_ while this lock is held;
  // never call initialize with cache_mu_ held, or the two orders can deadlock.
  std::lock_guard lock(init_mu_);
  if (initialized_) return {};
  kManagerLog.info("Initializing notification system...");
  // Reads the file rather than the cache, and an unreadable file counts as recording neither
  // consent nor permission.
  const auto stored = file_.load();
  if (!stored || !stored->consent_given) {
    kManagerLog.info("First launch detected, notification consent will be requested by UI");
  }
  if (!stored || !stored->system_permission_granted) {
    auto granted = request_permission();
    // Only an answer that could not be recorded stops initialisation. An answer of false goes on,
    // and the manager becomes ready with the permission off.
    if (!granted) return std::unexpected(granted.error());
    if (*granted) kManagerLog.info("System notification permission granted");
  }
  // Set last, so any failure above leaves the flag false and the next call repeats the whole
  // sequence.
  initialized_ = true;
  kManagerLog.info("Notification system initialized successfully");
  return {};
}

// Reads the atomic without init_mu_, so it does not wait for an initialisation in progress and
// answers false until that has finished.
bool NotificationManager::is_ready() const { return initialized_; }

// Returns a copy made under the shared lock, so a caller judges one consistent record and holds no
// lock afterwards.
NotificationSettings NotificationManager::settings() const {
  std::shared_lock lock(cache_mu_);
  return cache_;
}

Status NotificationManager::update_settings(NotificationSettings settings) {
  const auto& p = settings.notification_preferences;
  kManagerLog.info("📝 Updating notification settings:");
  kManagerLog.info("   show_recording_started: {}", p.show_recording_started);
  kManagerLog.info("   show_recording_stopped: {}", p.show_recording_stopped);
  // Checked before anything is written: 1440 passes, 1441 refuses the whole record, and an empty
  // list passes.
  if (std::ranges::any_of(p.meeting_reminder_minutes, [](auto m) { return m > kMaxReminderMinutes; })) {
    return fail("Meeting reminder cannot be more than 24 hours (1440 minutes)", ErrorKind::InvalidData);
  }
  // Overrides whatever permission the caller sent. The this-> is required because the parameter
  // hides the member function of the same name.
  settings.system_permission_granted = this->settings().system_permission_granted;
  // Replaces the whole stored record. It copies rather than moves, because the same settings go
  // into the cache below.
  auto saved = file_.update([&settings](NotificationSettings& stored) { stored = settings; });
  if (!saved) return std::unexpected(saved.error());
  kManagerLog.info("💾 Settings saved to disk");
  // Locked only after the file is written, so readers of the cache do not wait for the disk.
  std::unique_lock lock(cache_mu_);
  cache_ = std::move(settings);
  kManagerLog.info("✅ Notification settings updated successfully");
  return {};
}

Status NotificationManager::set_consent(bool consent) {
  // Changes this one member of the stored record and leaves the others as the file has them; the
  // cache below is treated the same way.
  auto saved = file_.update([consent](NotificationSettings& s) { s.consent_given = consent; });
  if (!saved) return std::unexpected(saved.error());
  kSettingsLog.info("Updated notification consent: {}", consent);
  std::unique_lock lock(cache_mu_);
  cache_.consent_given = consent;
  kManagerLog.info("User consent set to: {}", consent);
  return {};
}

Result<bool> NotificationManager::request_permission() {
  kSystemLog.info("Requesting notification permission");
  // The permission is simply whether a server answers. No answer is a valid result, logged as a
  // warning, and not an error of this method.
  const auto server = desktop_->server();
  if (server) {
    kSystemLog.log(log::Level::Info, "The desktop's notification service answers: notifications are permitted",
                   {{"server", server->name}, {"version", server->version}});
  } else {
    kSystemLog.warn("No desktop notification service answers, so notifications cannot be shown: {}",
                    server.error().message());
  }
  const bool granted = server.has_value();
  // A false is recorded too, so a permission granted earlier is withdrawn when no service answers
  // now. should_show then refuses everything until a later request succeeds.
  auto saved = file_.update([granted](NotificationSettings& s) { s.system_permission_granted = granted; });
  if (!saved) return std::unexpected(saved.error());
  kSettingsLog.info("Updated system notification permission: {}", granted);
  std::unique_lock lock(cache_mu_);
  cache_.system_permission_granted = granted;
  // Returned only after both the file and the cache hold it; when the write fails the caller gets
  // the error instead of the answer.
  return granted;
}

Status NotificationManager::set_manual_dnd(bool enabled) {
  auto saved = file_.update([enabled](NotificationSettings& s) { s.manual_dnd_mode = enabled; });
  if (!saved) return std::unexpected(saved.error());
  kSettingsLog.info("Set manual DND mode: {}", enabled);
  std::unique_lock lock(cache_mu_);
  // Takes effect with the next snapshot; a show that has already passed should_show still goes to
  // the desktop.
  cache_.manual_dnd_mode = enabled;
  kManagerLog.info("Manual DND mode set to: {}", enabled);
  return {};
}

bool NotificationManager::is_dnd_active() const { return dnd_in_effect(settings()); }

NotificationStats NotificationManager::stats() const {
  // One snapshot feeds all the fields, so a change made meanwhile cannot mix old and new values.
  const NotificationSettings s = settings();
  return NotificationStats{.consent_given = s.consent_given,
                           .system_permission_granted = s.system_permission_granted,
                           .manual_dnd_active = s.manual_dnd_mode,
                           .system_dnd_active = system_dnd_active(),
                           .recording_notifications_enabled = s.notification_preferences.show_recording_started,
                           .meeting_reminders_enabled = s.notification_preferences.show_meeting_reminders};
}

bool NotificationManager::should_show(const Notification& notification) const {
  // The qualification is needed: inside the class the plain name finds this member, which takes
  // one argument and hides the free function.
  return notifications::should_show(settings(), notification);
}

Status NotificationManager::show(const Notification& notification) {
  if (!is_ready()) {
    // Gives this failure the same heading that show_on_desktop gives its own, so callers can pass
    // on either error without adding one.
    if (auto ready = initialize(); !ready) return std::unexpected(Error::wrap(ready.error(), "Failed to show notification"));
  }
  const auto title_chars = char_count(notification.title), body_chars = char_count(notification.body);
  if (!should_show(notification)) {
    kManagerLog.info("Skipping notification due to settings (title_chars={}, body_chars={})", title_chars, body_chars);
    // Skipping by the user's choice is a success, and only the log tells it from a notification
    // that was shown.
    return {};
  }
  kManagerLog.info("Showing notification (title_chars={}, body_chars={})", title_chars, body_chars);
  return show_on_desktop(*desktop_, notification.title, notification.body);
}

Status NotificationManager::show_test() {
  Notification test = Notification::make("This is a test notification to verify the system is working correctly",
                                         TestNotification{});
  test.timeout = TimeoutSeconds{5};
  // Bypasses should_show and initialize, so it works without consent, under do-not-disturb and
  // before the manager is ready. It can still fail when the desktop does not show it.
  return show_on_desktop(*desktop_, test.title, test.body);
}

void NotificationManager::clear_notifications() const { kSystemLog.info("Clearing all notifications"); }

Status NotificationManager::show_recording_started(const std::optional<std::string>& meeting_title) {
  // Tested here so that the log names the flag and a disabled notification ends before show could
  // initialise anything. show then takes a fresh snapshot and applies consent, permission and
  // do-not-disturb as well.
  const bool enabled = settings().notification_preferences.show_recording_started;
  kManagerLog.info("🔔 Checking notification settings - show_recording_started: {}", enabled);
  if (!enabled) {
    kManagerLog.info("🚫 Recording started notification is disabled, skipping");
    return {};
  }
  kManagerLog.info("✅ Recording started notification is enabled, showing notification");
  return show(Notification::recording_started(meeting_title));
}

Status NotificationManager::show_recording_stopped() {
  // Off means success without touching the desktop; when on, show still applies the full rule.
  if (!settings().notification_preferences.show_recording_stopped) return {};
  return show(Notification::recording_stopped());
}

}  // namespace pelko::notifications
