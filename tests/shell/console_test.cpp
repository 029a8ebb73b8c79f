/*
 * Sends commands for the console window and the language preference through the command handler to
 * a FakeApp and checks both the replies and what they leave behind. A test first registers a
 * Services object in the app's state, then calls a command by name, and the helper turns the
 * asynchronous reply into a plain return value. The console tests also watch the log filter,
 * because showing the console lets Info lines of app_lib through. That filter outlives a single
 * test, so the tests that change it set it back to "warn".
 */
#include <future>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/dispatch.hpp"
#include "platform/base/log.hpp"
#include "shell/start_options.hpp"
#include "shell/services.hpp"
#include "shell/shell_commands.hpp"
#include "support/fake_app.hpp"

namespace pelko::shell {
namespace {

using commands::Json;

// Existence and visibility are separate flags, so a console can exist while hidden. create() sets
// both, and hide() clears visibility alone.
class FakeConsole final : public console::Console {
 public:
  bool exists() const override { return exists_; }
  bool create() override {
    if (refuse) return false;
    exists_ = visible_ = true;
    return true;
  }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool visible() const override { return visible_; }
  std::string text() const override { return {}; }
  // Set before a call to make create() fail; both flags then stay as they were.
  bool refuse = false;

 private:
  bool exists_ = false;
  bool visible_ = false;
};

// Calls a command of the application's table on `app` and waits for its
// answer (an asynchronous one runs on the app's runtime); the reply or the
// error text.
std::pair<bool, Json> call(const framework::AppHandle& app, const std::string& name, Json args = Json::object()) {
  // A promise cannot be copied, so the responder's lambda shares it through a pointer, which also
  // keeps it alive until the answer comes.
  auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
  framework::Invocation inv;
  inv.app = app;
  inv.command = name;
  inv.args = std::move(args);
  inv.responder =
      std::make_shared<framework::Responder>([answer](bool ok, const Json& v) { answer->set_value({ok, v}); });
  EXPECT_TRUE(commands::invoke_handler(inv)) << name;
  // Blocks until the responder has run, on whichever thread that happens.
  return answer->get_future().get();
}

class ConsoleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // With "warn" as the base, Info for app_lib is off, so a test can tell that a command switched
    // it on.
    log::set_filter("warn");
    // The service gets the same object that fake_ points to, so a test can set refuse and read the
    // flags the commands changed.
    app_->state().manage(std::make_shared<Services>(StartOptions{.console = fake_}));
  }
  void TearDown() override { log::set_filter("warn"); }
  // This member hides the free function of the same name, hence the shell:: in its body.
  std::pair<bool, Json> call(const std::string& name) { return shell::call(app_, name); }

  std::shared_ptr<FakeConsole> fake_ = std::make_shared<FakeConsole>();
  std::shared_ptr<test::FakeApp> app_ = test::FakeApp::create();
};

TEST_F(ConsoleCommands, ToggleDecidesOnExistenceNotVisibility) {
  using R = std::pair<bool, Json>;
  EXPECT_EQ(call("hide_console"), (R{false, "No console window found"}));
  EXPECT_FALSE(log::enabled(log::Level::Info, "app_lib"));
  // No console exists yet, so the toggle creates one, and the filter opens with it.
  EXPECT_EQ(call("toggle_console"), (R{true, "Console shown"}));
  EXPECT_TRUE(fake_->visible());
  EXPECT_TRUE(log::enabled(log::Level::Info, "app_lib"));
  EXPECT_EQ(call("toggle_console"), (R{true, "Console hidden"}));
  // The console is hidden but still exists, so a second toggle hides it again instead of showing
  // it. Only show_console brings it back below.
  EXPECT_EQ(call("toggle_console"), (R{true, "Console hidden"}));
  EXPECT_FALSE(fake_->visible());
  EXPECT_EQ(call("show_console"), (R{true, "Console shown"}));
  EXPECT_TRUE(fake_->visible());
}

TEST_F(ConsoleCommands, AConsoleThatCannotBeCreatedLeavesTheFilterAlone) {
  fake_->refuse = true;
  EXPECT_EQ(call("show_console"), (std::pair<bool, Json>{false, "Failed to allocate console"}));
  EXPECT_FALSE(log::enabled(log::Level::Info, "app_lib"));
}

TEST(LanguagePreference, StartsAutoTranslateTakesAnyTextAndRefusesAnEmptyOne) {
  auto app = test::FakeApp::create();
  auto services = std::make_shared<Services>(StartOptions{});
  app->state().manage(services);
  // Reads the service directly, so the stored value is checked independently of the command's
  // reply.
  auto get_language_preference = [&] { return services->language->get(); };
  auto call = [&](const std::string& name, Json args) { return shell::call(app, name, std::move(args)); };
  EXPECT_EQ(get_language_preference(), "auto-translate");
  log::Capture capture(log::Level::Info);
  EXPECT_EQ(call("set_language_preference", {{"language", "de"}}), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(get_language_preference(), "de");
  EXPECT_TRUE(capture.contains("INFO app_lib: Setting language preference to: de"));
  // A missing key and an empty text are refused with different messages, and neither touches the
  // stored "de".
  auto missing = call("set_language_preference", Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second, "invalid args `language` for command `set_language_preference`: command "
                            "set_language_preference missing required key language");
  EXPECT_EQ(get_language_preference(), "de");
  // An empty language names none: refused, and the one before stays.
  EXPECT_EQ(call("set_language_preference", {{"language", ""}}), (std::pair<bool, Json>{false, "The language is empty"}));
  EXPECT_EQ(get_language_preference(), "de");

  // The page's text is stored as it came, but its control characters cannot
  // forge a second log line or drive the terminal.
  const std::string forged = "de\nERROR app_lib: forged\x1b[2J\r";
  EXPECT_TRUE(call("set_language_preference", {{"language", forged}}).first);
  EXPECT_EQ(get_language_preference(), forged);
  // The doubled backslashes stand for visible text: the newline reaches the log as a backslash and
  // an n, so the whole value stays on one line.
  EXPECT_TRUE(capture.contains(
      "INFO app_lib: Setting language preference to: de\\nERROR app_lib: forged\\x1b[2J\\r"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
}

// The real console window under the test display shows log lines once shown.
TEST(GtkConsole, ShowsLogLinesAfterShowConsole) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run through scripts/test)";
  log::set_filter("warn");
  auto gtk = console::make_gtk_console();
  auto app = test::FakeApp::create();
  app->state().manage(std::make_shared<Services>(StartOptions{.console = gtk}));
  auto call = [&](const std::string& name) { return shell::call(app, name); };
  // Logged while the filter is still "warn", so this line is dropped and must not turn up in the
  // window later.
  log::Logger("app_lib").info("hidden before the console exists");
  EXPECT_EQ(call("show_console"), (std::pair<bool, Json>{true, "Console shown"}));
  EXPECT_TRUE(gtk->visible());
  log::Logger("app_lib::test").info("visible in the console");
  // No GTK main loop runs here, so the test dispatches pending events itself. FALSE keeps an
  // iteration from blocking, and the loop ends at the first match or after 200 passes.
  for (int i = 0; i < 200 && gtk->text().find("visible in the console") == std::string::npos; ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_NE(gtk->text().find("INFO app_lib::test: visible in the console"), std::string::npos);
  EXPECT_EQ(gtk->text().find("hidden before"), std::string::npos);
  EXPECT_EQ(call("toggle_console"), (std::pair<bool, Json>{true, "Console hidden"}));
  EXPECT_FALSE(gtk->visible());
  // There is no fixture to restore the filter that show_console opened.
  log::set_filter("warn");
}

}  // namespace
}  // namespace pelko::shell
