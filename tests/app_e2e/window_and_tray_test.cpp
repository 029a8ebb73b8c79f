// The real application under Xvfb, as a user meets it on a desktop with a
// tray: closing the window hides it and the process stays, a second launch
// brings the window back and exits, and the tray menu's Quit ends the process
// with the database's write-ahead log truncated.

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>

#include "database/commands.hpp"
#include "shell/database_setup.hpp"
#include "database/manager.hpp"
#include "platform/sql/connection.hpp"
#include "app_e2e/support/program.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_app.hpp"
#include "app_e2e/support/tray_host.hpp"
#include "app_e2e/support/x11_windows.hpp"

namespace pelko::e2e {
namespace {

namespace fs = std::filesystem;

// The framework's application as the database code sees it, with the data
// folder of a profile.
class ProfileApp : public test::FakeApp {
 public:
  explicit ProfileApp(fs::path data_dir) : FakeApp({}, runtime::Runtime::create()), data_(std::move(data_dir)) {}
  fs::path data_dir() const override { return data_; }

 private:
  fs::path data_;
};

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Creates the profile's database the way the interface does on a first launch
// (initialize_fresh_database, with the key in the session's keyring), then
// leaves a write in its write-ahead log, as a process that ended before its
// exit clean-up does.
void create_database(const Profile& profile) {
  {
    auto app = std::make_shared<ProfileApp>(profile.app_data_dir());
    auto made = shell::initialize_fresh_database(app);
    ASSERT_TRUE(made) << made.error();
    app->state().try_get<database::AppState>()->db_manager->cleanup();
  }
  auto key = secrets::load_db_key(secrets::default_backend());
  ASSERT_TRUE(key && *key) << "no database key in the keyring";
  sql::ConnectionOptions options;
  options.path = profile.app_data_dir() / database::kDatabaseFileName;
  options.key.emplace((*key)->view());
  auto conn = sql::Connection::open(options);
  ASSERT_TRUE(conn) << conn.error().text();
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_TRUE(conn->execute_batch("PRAGMA wal_autocheckpoint = 0; CREATE TABLE e2e_mark(x); DROP TABLE e2e_mark;"));
}

TEST(DesktopSession, CloseHidesSecondLaunchShowsTrayQuitTruncatesTheLog) {
  auto display = XDisplay::open();
  if (!display) GTEST_SKIP() << "no display (run through scripts/test)";

  Profile profile;
  ASSERT_NO_FATAL_FAILURE(create_database(profile));
  const fs::path wal = profile.app_data_dir() / (std::string(database::kDatabaseFileName) + "-wal");
  ASSERT_GT(size_or_zero(wal), 0u);

  // The desktop's tray host is there before the application starts.
  auto host = StatusNotifierHost::start();
  ASSERT_TRUE(host) << host.error().long_form();

  auto started = Program::start(pelko_executable(), profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;

  ASSERT_TRUE(pelko.wait_for_line("Database initialized successfully")) << pelko.output();
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] {
    const auto windows = display->normal_windows_of(pelko.pid());
    if (windows.size() != 1 || !display->is_viewable(windows[0])) return false;
    window = windows[0];
    return true;
  })) << "the main window was not mapped\n"
      << pelko.output();
  EXPECT_FALSE(pelko.has_line("No tray host")) << pelko.output();
  // The log left behind was copied aside, checkpointed whole at the start,
  // and its copy removed.
  EXPECT_EQ(size_or_zero(wal), 0u);
  EXPECT_TRUE(pelko.has_line("write-ahead log found at start; removed its copy")) << pelko.output();
  for (const auto& e : fs::directory_iterator(profile.app_data_dir())) {
    EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
  }

  // The window manager's close button hides the window; the process stays.
  ASSERT_TRUE(display->send_delete_request(window));
  ASSERT_TRUE(pelko.wait_for_line("Main window hidden to tray on close request")) << pelko.output();
  EXPECT_TRUE(eventually([&] { return !display->is_viewable(window); })) << "the window stayed mapped";
  EXPECT_TRUE(pelko.running());

  // A second launch hands over to the first and exits; the window comes back.
  {
    auto second = Program::start(pelko_executable(), profile);
    ASSERT_TRUE(second) << second.error().long_form();
    const auto status = (*second)->wait_exit();
    ASSERT_TRUE(status) << "the second launch did not exit\n" << (*second)->output();
    EXPECT_TRUE(status->success()) << status->to_string() << "\n" << (*second)->output();
  }
  ASSERT_TRUE(pelko.wait_for_line("Second app instance requested")) << pelko.output();
  EXPECT_TRUE(eventually([&] { return display->is_viewable(window); })) << "the window was not shown again";
  EXPECT_TRUE(pelko.running());

  // Quit from the tray's menu, as the panel sends it.
  const auto item = (*host)->wait_for_item(pelko.pid(), 60s);
  ASSERT_TRUE(item) << "the tray icon never registered with the watcher\n" << pelko.output();
  bool quitting = false;
  // The menu is swapped for the live one shortly after start-up; a click that
  // reached the menu being replaced is sent again.
  for (int attempt = 0; attempt < 5 && !quitting; ++attempt) {
    auto entries = (*host)->menu(*item);
    ASSERT_TRUE(entries) << entries.error().long_form();
    const auto quit = std::find_if(entries->begin(), entries->end(), [](const auto& e) { return e.label == "Quit"; });
    ASSERT_NE(quit, entries->end()) << "no Quit entry in the tray menu";
    EXPECT_TRUE(quit->enabled);
    (void)(*host)->click(*item, quit->id);
    quitting = pelko.wait_for_line("Application exiting, cleaning up resources...", 10s);
  }
  ASSERT_TRUE(quitting) << pelko.output();

  const auto status = pelko.wait_exit();
  ASSERT_TRUE(status) << "the application did not exit\n" << pelko.output();
  EXPECT_TRUE(status->success()) << status->to_string() << "\n" << pelko.output();
  EXPECT_TRUE(pelko.has_line("Database cleanup completed successfully")) << pelko.output();
  EXPECT_TRUE(pelko.has_line("Application cleanup complete")) << pelko.output();
  EXPECT_EQ(size_or_zero(wal), 0u) << "the write-ahead log was not truncated at exit";
}

// On a desktop without a tray host a hidden window could never be found
// again and nothing else would quit: with no recording running, closing the
// window quits, with the exit's clean-up. (While a recording runs it is
// minimised instead: tests/interface/recording_problems_window_test.cpp.)
TEST(DesktopSession, WithoutATrayHostClosingTheWindowQuits) {
  auto display = XDisplay::open();
  if (!display) GTEST_SKIP() << "no display (run through scripts/test)";
  display->watch_minimise_requests();

  Profile profile;
  ASSERT_NO_FATAL_FAILURE(create_database(profile));
  auto started = Program::start(pelko_executable(), profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;

  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] {
    const auto windows = display->normal_windows_of(pelko.pid());
    if (windows.size() != 1 || !display->is_viewable(windows[0])) return false;
    window = windows[0];
    return true;
  })) << "the main window was not mapped\n"
      << pelko.output();
  EXPECT_TRUE(display->has_icon(window)) << "the window carries no icon";
  ASSERT_TRUE(pelko.wait_for_line("No tray host on this desktop")) << pelko.output();
  // The start-up log says what closing does here.
  EXPECT_TRUE(pelko.has_line("Closing the window quits Pelko")) << pelko.output();
  EXPECT_FALSE(pelko.has_line("Closing the window hides it")) << pelko.output();

  ASSERT_TRUE(display->send_delete_request(window));
  const auto status = pelko.wait_exit();
  ASSERT_TRUE(status) << "closing the window did not quit\n" << pelko.output();
  EXPECT_TRUE(status->success()) << status->to_string() << "\n" << pelko.output();
  EXPECT_TRUE(pelko.has_line("no recording running: quitting")) << pelko.output();
  EXPECT_TRUE(pelko.has_line("Application cleanup complete")) << pelko.output();
  EXPECT_FALSE(display->minimise_requested(window)) << "the window was minimised instead";
  EXPECT_FALSE(pelko.has_line("Main window hidden to tray")) << pelko.output();
}

}  // namespace
}  // namespace pelko::e2e
