// The manager's show-or-skip rule, consent and permission, the settings
// change and its refusal, and the recording notifications with and without a
// manager, against a desktop service double and real settings files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "notifications/commands.hpp"
#include "notifications/manager.hpp"
#include "notifications/recording_notifications.hpp"
#include "notifications/slot.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"

namespace pelko::notifications {
namespace {

namespace fs = std::filesystem;
using test::FakeNotifier;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so a wrong path shows up as a mismatch and not as an error of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The defaults with the two gates opened. The flags for recording started and stopped stay off, as
// they are by default, so a test that wants those kinds shown must also switch them on.
NotificationSettings permitted() {
  NotificationSettings s;
  s.consent_given = true;
  s.system_permission_granted = true;
  return s;
}

// The priority is set after make(), so whatever make() chose for the kind does not affect the
// outcome; a case that names no priority is tested as Normal.
Notification of(NotificationType type, NotificationPriority priority = NotificationPriority::Normal) {
  Notification n = Notification::make("body", std::move(type));
  n.priority = priority;
  return n;
}

TEST(ShowOrSkip, ConsentPermissionDoNotDisturbAndTheKindsFlag) {
  // Each variant starts from a fresh permitted() and differs from it just by its own change, so a
  // wrong answer in the table points at one setting.
  auto with = [](auto change) {
    NotificationSettings s = permitted();
    change(s);
    return s;
  };
  const auto no_consent = with([](auto& s) { s.consent_given = false; });
  const auto no_permission = with([](auto& s) { s.system_permission_granted = false; });
  const auto dnd = with([](auto& s) { s.manual_dnd_mode = true; });
  // Manual do-not-disturb is on while the setting to respect it is off. The table expects a High
  // notification to be held back all the same, so the manual switch is enough by itself.
  const auto dnd_ignored = with([](auto& s) { s.manual_dnd_mode = true; s.respect_do_not_disturb = false; });
  const auto no_master_switch = with([](auto& s) { s.recording_notifications = false; });
  const auto paused_off = with([](auto& s) { s.notification_preferences.show_recording_paused = false; });
  const auto started_on = with([](auto& s) { s.notification_preferences.show_recording_started = true; });
  using P = NotificationPriority;
  // Consent and permission hold back even Critical notifications, and consent holds back even a
  // test. Do-not-disturb lets Critical through, but the kind's own flag must still be on: a
  // Critical RecordingPaused under do-not-disturb is shown with show_recording_paused on and
  // skipped with it off.
  struct Case {
    const char* what;
    NotificationSettings settings;
    Notification notification;
    bool shown;
  } cases[] = {
      {"defaults: recording started is off", permitted(), of(RecordingStarted{}), false},
      {"defaults: recording stopped is off", permitted(), of(RecordingStopped{}), false},
      {"defaults: paused is on", permitted(), of(RecordingPaused{}), true},
      {"switched on", started_on, of(RecordingStarted{}, P::High), true},
      {"each kind has its flag", permitted(), of(MeetingReminder{15}), true},
      {"system errors", permitted(), of(SystemError{"disk"}), true},
      {"no consent", no_consent, of(RecordingPaused{}, P::Critical), false},
      {"no permission", no_permission, of(RecordingPaused{}, P::Critical), false},
      {"no consent, even a test", no_consent, of(TestNotification{}), false},
      {"do-not-disturb holds High back", dnd, of(RecordingPaused{}, P::High), false},
      {"Critical passes do-not-disturb", dnd, of(RecordingPaused{}, P::Critical), true},
      {"but not its kind's flag", with([](auto& s) { s.manual_dnd_mode = true; s.notification_preferences.show_recording_paused = false; }),
       of(RecordingPaused{}, P::Critical), false},
      {"respect_do_not_disturb changes nothing", dnd_ignored, of(RecordingPaused{}, P::High), false},
      {"recording_notifications is not consulted", no_master_switch, of(RecordingPaused{}), true},
      {"paused off", paused_off, of(RecordingPaused{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_show(c.settings, c.notification), c.shown) << c.what;
}

// The tests look at three places: the manager's copy in memory, the file on disk and the toasts
// the double has recorded. The folder is new for each test, so no settings file exists until a
// test stores one or a manager writes it.
class ManagerTest : public ::testing::Test {
 protected:
  // Replaces desktop_, so the toasts counted afterwards belong to the newest manager alone. A
  // fatal ASSERT cannot be used in a function that returns a value; a failed creation therefore
  // gives null, and callers check the pointer before using it.
  std::shared_ptr<NotificationManager> make(FakeNotifier::Service service = FakeNotifier::Service::Present) {
    desktop_ = std::make_shared<FakeNotifier>(service);
    auto made = NotificationManager::create(file(), desktop_);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
  // Built anew on each call, so a check through file() goes to the disk and not to anything the
  // manager holds.
  SettingsFile file() const { return SettingsFile::in_folder(dir_.path()).value(); }
  // The ASSERT leaves this helper and not the calling test, which runs on after a failed save.
  void store(const NotificationSettings& s) const { ASSERT_TRUE(file().save(s)); }

  pelko::testing::TempDir dir_{"pelko-notification-manager"};
  std::shared_ptr<FakeNotifier> desktop_;
};

TEST_F(ManagerTest, ConsentIsNeverGivenForTheUserAndPermissionIsTheDesktopsAnswer) {
  for (auto service : {FakeNotifier::Service::Present, FakeNotifier::Service::Absent}) {
    // The previous round left consent in the file; removing it makes the second service start from
    // the defaults too.
    fs::remove(file().path());
    auto manager = make(service);
    ASSERT_TRUE(manager);
    const bool answered = service == FakeNotifier::Service::Present;
    EXPECT_TRUE(manager->is_ready());
    EXPECT_EQ(manager->settings().system_permission_granted, answered) << "the copy follows the file";
    EXPECT_EQ(file().load()->system_permission_granted, answered);
    EXPECT_FALSE(manager->settings().consent_given);
    EXPECT_FALSE(file().load()->consent_given);
    // A skipped notification counts as success, so the empty list on the next line is what proves
    // that nothing was shown.
    ASSERT_TRUE(manager->show(of(RecordingPaused{})));
    EXPECT_TRUE(desktop_->shown().empty()) << "without consent nothing is shown";
    ASSERT_TRUE(manager->set_consent(true));
    EXPECT_TRUE(file().load()->consent_given);
    // The doubled braces are fmt's way of writing single ones. The comparison is on text, so it
    // fixes the order of the members as well. The recording member is false here although the
    // stored recording_notifications is true by default, so it is not a plain copy of that switch.
    EXPECT_EQ(manager->stats().to_json().dump(),
              fmt::format(R"({{"consent_given":true,"system_permission_granted":{},"manual_dnd_active":false,)"
                          R"("system_dnd_active":false,"recording_notifications_enabled":false,)"
                          R"("meeting_reminders_enabled":true}})",
                          answered));
    // The same notification as before, now with consent. RecordingPaused is on by default, so the
    // desktop's permission is the one thing left to decide, and the single toast counted below
    // shows that the earlier attempt was not kept for later.
    auto shown = manager->show(of(RecordingPaused{}));
    if (answered) {
      ASSERT_TRUE(shown) << shown.error();
      EXPECT_EQ(desktop_->shown().size(), 1u);
    } else {
      EXPECT_TRUE(shown) << "no permission: skipped, which is no error";
    }
  }
}

TEST_F(ManagerTest, AnUndecodableFileIsSetAsideNeverOverwritten) {
  const fs::path path = file().path();
  // The closing brace is left out to make the text undecodable. The temporary stream is closed at
  // the end of the statement, so the manager made next finds all the bytes on disk.
  std::ofstream(path) << "{\"consent_given\": true";
  auto manager = make();
  ASSERT_TRUE(manager);
  // The consent legible in the broken text is not picked out of it; it counts as not given.
  EXPECT_FALSE(manager->settings().consent_given) << "the defaults in memory";
  EXPECT_EQ(slurp(path.string() + ".unreadable"), "{\"consent_given\": true")
      << "the permission's write set the user's file aside";
}

TEST_F(ManagerTest, ALongReminderIsRefusedWithNothingChanged) {
  store(permitted());
  auto manager = make();
  ASSERT_TRUE(manager);
  // Taken after the manager was made, since making one can write the desktop's answer to the file.
  const auto before_file = slurp(file().path());
  const auto before = manager->settings();

  // One acceptable change and one bad reminder are sent together. The do-not-disturb switch must
  // not get through either, which shows that the check comes before anything is applied.
  NotificationSettings sent = before;
  sent.manual_dnd_mode = true;
  sent.notification_preferences.meeting_reminder_minutes = {15, 1441};
  auto refused = manager->update_settings(sent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Meeting reminder cannot be more than 24 hours (1440 minutes)");
  EXPECT_EQ(slurp(file().path()), before_file);
  EXPECT_EQ(manager->settings(), before);

  // The limit itself is allowed: 1440 passes where 1441 was refused. The list is checked by its
  // members, so {15, 1441} failed on its second entry, and the empty list sent further down has
  // nothing to refuse.
  sent.notification_preferences.meeting_reminder_minutes = {1440};
  sent.system_permission_granted = false;
  ASSERT_TRUE(manager->update_settings(sent));
  // The permission was sent as false but must come back as true, so the expected value is put
  // right here before the whole settings are compared.
  sent.system_permission_granted = true;
  EXPECT_EQ(manager->settings(), sent) << "the permission stays the desktop's answer";
  EXPECT_EQ(file().load().value(), sent);
  sent.notification_preferences.meeting_reminder_minutes.clear();
  EXPECT_TRUE(manager->update_settings(sent));

  // The do-not-disturb switch is written from the file, not from the copy.
  std::ofstream(file().path()) << "not json";
  ASSERT_TRUE(manager->set_manual_dnd(false));
  // The broken file counts as the defaults, and switching do-not-disturb off leaves those
  // unchanged, so the file now says no consent and no permission. The manager's copy keeps the
  // consent it had, and the two differ from here on.
  NotificationSettings expected;
  EXPECT_EQ(file().load().value(), expected);
  EXPECT_FALSE(manager->settings().manual_dnd_mode);
  EXPECT_TRUE(manager->settings().consent_given) << "the copy changes only in the switch";
}

TEST_F(ManagerTest, RecordingNotificationsThroughTheManagerAndTheFallBack) {
  NotificationSettings on = permitted();
  on.notification_preferences.show_recording_started = true;
  on.notification_preferences.show_recording_stopped = true;
  // Copies the fully switched-on settings and then takes one thing away, so each empty list in the
  // table has a single cause.
  const auto off = [&](auto change) {
    NotificationSettings s = on;
    change(s);
    return s;
  };
  const auto no_toast = std::vector<std::string>{};
  // The stop with an empty slot never makes a manager: the stored settings
  // decide, by the manager's own rule.
  struct Case {
    // The body tells which path was taken: the fall-back says "Recording has stopped", the manager
    // "Recording has been stopped and saved". With no file the defaults apply, and they have
    // neither consent nor the flag for this kind.
    const char* what;
    std::optional<NotificationSettings> stored;
    std::vector<std::string> bodies;
  } stop_cases[] = {
      {"switched on", on, {"Recording has stopped"}},
      {"no consent", off([](auto& s) { s.consent_given = false; }), no_toast},
      {"do-not-disturb", off([](auto& s) { s.manual_dnd_mode = true; }), no_toast},
      {"its flag off", off([](auto& s) { s.notification_preferences.show_recording_stopped = false; }), no_toast},
      {"no file", std::nullopt, no_toast},
  };
  for (const auto& c : stop_cases) {
    // A case without stored settings must not find the file of the case before it.
    fs::remove(file().path());
    if (c.stored) store(*c.stored);
    auto desktop = std::make_shared<FakeNotifier>();
    // The slot gets a function that finds the settings file and not the file itself, so failing to
    // find it surfaces when a notification or a manager is asked for, as with the homeless slot
    // below.
    NotificationSlot slot([this] { return file(); }, desktop);
    ASSERT_TRUE(show_recording_stopped_notification(slot)) << c.what;
    EXPECT_FALSE(slot.manager()) << c.what;
    std::vector<std::string> bodies;
    for (const auto& t : desktop->shown()) bodies.push_back(t.body);
    EXPECT_EQ(bodies, c.bodies) << c.what;
  }

  // The start makes and keeps the manager, and the stop then uses it.
  store(on);
  auto desktop = std::make_shared<FakeNotifier>();
  NotificationSlot slot([this] { return file(); }, desktop);
  ASSERT_TRUE(show_recording_started_notification(slot, "Weekly sync"));
  const auto manager = slot.manager();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(show_recording_stopped_notification(slot));
  // The same pointer, so the stop reused the manager that the start had stored.
  EXPECT_EQ(slot.manager(), manager);
  ASSERT_EQ(desktop->shown().size(), 2u);
  EXPECT_EQ(desktop->shown()[0].title, "Pelko");
  EXPECT_EQ(desktop->shown()[0].body, "Recording started for meeting: Weekly sync");
  EXPECT_EQ(desktop->shown()[1].body, "Recording has been stopped and saved");

  // A failing service is the recording's to log; without a settings folder
  // the fall-back has nothing to read.
  NotificationSlot failing([this] { return file(); }, std::make_shared<FakeNotifier>(FakeNotifier::Service::Failing));
  // This slot is empty, but the settings stored above switch the stop on, so the fall-back does
  // reach the desktop and passes its refusal on. The long form holds the context first and then
  // the cause.
  auto failed = show_recording_stopped_notification(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().long_form(), "Failed to show notification: the server refused the notification");
  // The return type is written out because the lambda returns just the failure, from which the
  // Result could not be deduced.
  NotificationSlot homeless([]() -> Result<SettingsFile> { return fail("Could not find config directory"); }, desktop);
  // The start needs a manager and so fails with the folder's own error; the slot stays empty, and
  // a later attempt is not blocked by a half-made one.
  EXPECT_EQ(show_recording_started_notification(homeless, std::nullopt).error().message(),
            "Could not find config directory");
  EXPECT_FALSE(homeless.manager());
}

TEST_F(ManagerTest, CommandsOnAnEmptySlotAndTheManagerFirstStored) {
  NotificationSlot slot([this] { return file(); }, std::make_shared<FakeNotifier>());
  // Asking for readiness is an ordinary question with the answer false, whereas the stats and the
  // do-not-disturb switch need a manager and fail without one.
  EXPECT_EQ(commands::is_notification_system_ready(slot).value(), false);
  EXPECT_EQ(commands::get_notification_stats(slot).error().message(), "Notification manager not initialized");
  EXPECT_EQ(commands::set_manual_dnd(slot, true).error().message(), "Notification manager not initialized");
  EXPECT_FALSE(fs::exists(file().path())) << "nothing was written";

  ASSERT_TRUE(commands::initialize_notification_manager_manual(slot));
  const auto first = slot.manager();
  ASSERT_TRUE(first);
  // make_manager() builds a manager without storing it, and fill() hands back the one the slot
  // holds, not the one offered. Callers must go on with the returned pointer, or two managers
  // would be in use.
  EXPECT_EQ(slot.fill(slot.make_manager().value()), first) << "a later manager never replaces the stored one";
  // A second initialisation succeeds and changes nothing, so the start-up task and the user's
  // command may come in either order.
  ASSERT_TRUE(commands::initialize_notification_manager_manual(slot));
  EXPECT_EQ(slot.manager(), first);
  EXPECT_EQ(commands::is_notification_system_ready(slot).value(), true);
}

}  // namespace
}  // namespace pelko::notifications
