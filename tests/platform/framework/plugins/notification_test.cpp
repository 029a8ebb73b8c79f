/*
 * Checks how notifications fail when no server can show them, in two ways. The fixture points this
 * process at a socket path with no bus behind it and calls Notifier and NotificationPlugin
 * directly. The other test starts a private bus that works but has no notification server, then
 * runs the notify-check program as a child on that bus and reads its two lines of output. Both
 * expect an error from showing and a permission that is not granted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <iostream>

#include "child_process.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "plugin_call.hpp"
#include "support/fake_app.hpp"

namespace pelko::framework::plugins {
namespace {

using nlohmann::json;
using test::FakeApp;
using testkit::call;

// Points the session bus at a socket nobody listens on, so no notification
// server can answer (none is started for these tests).
class NoNotificationServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = FakeApp::create();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string, since the setenv below may invalidate the pointer getenv returned.
    if (old != nullptr) saved_ = old;
    auto address = "unix:path=" + (app_->root_dir() / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // An empty saved_ means the variable was not set, so it is removed again rather than left as an
  // empty string.
  void TearDown() override {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  std::shared_ptr<FakeApp> app_;
  std::optional<std::string> saved_;
};

TEST_F(NoNotificationServer, ShowingIsAnErrorAndPermissionIsNotGranted) {
  Notifier notifier("Pelko");
  auto shown = notifier.show({.title = "Recording started", .body = "Pelko is recording this meeting"});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind(), ErrorKind::Unavailable);
  EXPECT_NE(shown.error().long_form().find("Failed to show notification"), std::string::npos);
  EXPECT_FALSE(notifier.is_permission_granted());
  EXPECT_FALSE(notifier.server());

  NotificationPlugin plugin;
  ASSERT_TRUE(plugin.on_build(*app_)) << "a missing server never stops the build";
  // The plugin reads its fields from a nested options object, and its error carries the same text
  // as Notifier's own.
  auto notify = call(plugin, app_, "notify", {{"options", {{"title", "Meeting saved"}, {"body", "Weekly sync"}}}});
  ASSERT_TRUE(notify.handled);
  EXPECT_FALSE(notify.ok);
  EXPECT_NE(notify.value.get<std::string>().find("Failed to show notification"), std::string::npos) << notify.value;

  EXPECT_EQ(call(plugin, app_, "is_permission_granted").value, json(false));
  // Asking for permission is itself no error without a server: the answer is the string denied.
  EXPECT_EQ(call(plugin, app_, "request_permission").value, json("denied"));
  // This request has neither options nor a title, and is refused.
  auto untitled = call(plugin, app_, "notify", {{"body", "no title"}});
  EXPECT_FALSE(untitled.ok);
  EXPECT_FALSE(call(plugin, app_, "get_active").handled);
}

// Prints "show <error or ok> granted <boolean>" against whatever session bus
// DBUS_SESSION_BUS_ADDRESS names.
const bool notify_program = testkit::add_child_program("notify-check", [] {
  Notifier notifier("Pelko");
  auto shown = notifier.show({.title = "Transcript ready"});
  std::cout << "show " << (shown ? std::string("ok") : shown.error().long_form()) << std::endl;
  std::cout << "granted " << (notifier.is_permission_granted() ? "true" : "false") << std::endl;
  return 0;
});

// A session bus of our own with no service files: the bus answers, but no
// notification server is there and none can be started.
TEST(NotificationOnABusWithoutServer, ShowingIsAnErrorAndPermissionIsNotGranted) {
  const std::string dbus_daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(dbus_daemon)) GTEST_SKIP() << "dbus-daemon is not installed";
  auto app = FakeApp::create();
  const auto config = app->root_dir() / "bus.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                        << "<listen>unix:path=" << (app->root_dir() / "bus").string() << "</listen>"
                        << "<auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  // With --nofork the daemon stays the direct child, so destroying bus stops it. The address goes
  // to descriptor 1, the captured pipe.
  auto bus = testkit::Child::start_program(
      dbus_daemon, {.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"}});
  ASSERT_TRUE(bus);
  // Reading the address also waits for the bus to be up before a client is started.
  auto address = bus->read_line();
  ASSERT_TRUE(address && address->starts_with("unix:")) << "the private bus did not start";

  // Declared after bus, so it is destroyed first and the bus outlives its client.
  auto child = testkit::Child::start("notify-check", {.env = {{"DBUS_SESSION_BUS_ADDRESS", *address}}});
  ASSERT_TRUE(child);
  // The two lines are awaited in printed order, because wait_for_line discards what it skips. It
  // also strips the prefix, so show holds only the error text.
  auto show = child->wait_for_line("show ");
  ASSERT_TRUE(show);
  EXPECT_TRUE(show->starts_with("Failed to show notification: ")) << *show;
  EXPECT_EQ(child->wait_for_line("granted "), "false");
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace pelko::framework::plugins
