// Start-up and the end of the real application: a database that cannot be
// opened stops it before the interface is of any use, with the reason in a
// native dialog, and the termination
// signals run the same exit clean-up as the tray's Quit. The options of a
// test launch are refused unless the launch is one (--automation).

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "database/manager.hpp"
#include "app_e2e/support/program.hpp"
#include "app_e2e/support/x11_windows.hpp"
#include "secrets/secrets.hpp"

namespace pelko::e2e {
namespace {

namespace fs = std::filesystem;

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

struct BrokenDatabase {
  const char* name;
  void (*make)(const fs::path& database);
  bool key_in_keyring;
  const char* reason;  // part of the reason the dialog and standard error give
};

void PrintTo(const BrokenDatabase& broken, std::ostream* out) { *out << broken.name; }

class UnopenableDatabase : public ::testing::TestWithParam<BrokenDatabase> {};

TEST_P(UnopenableDatabase, EndsStartUpWithTheReasonInADialogAndStatus101) {
  if (!have_display()) GTEST_SKIP() << "no display (run through scripts/test)";
  auto& keyring = secrets::default_backend();
  if (GetParam().key_in_keyring) {
    auto key = secrets::load_or_create_db_key(keyring);
    ASSERT_TRUE(key) << key.error().long_form();
  } else {
    ASSERT_TRUE(keyring.remove(secrets::service(), secrets::DB_KEY_ACCOUNT));
  }

  Profile profile;
  fs::create_directories(profile.app_data_dir());
  GetParam().make(profile.app_data_dir() / database::kDatabaseFileName);

  auto started = Program::start(pelko_executable(), profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;
  auto x = XDisplay::open();
  ASSERT_TRUE(x);
  // The reason is shown in a native dialog, and the process waits for it.
  std::optional<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] {
    for (auto w : x->dialogs_of(pelko.pid())) {
      if (x->is_viewable(w) && x->title_of(w) == "Pelko could not start") dialog = w;
    }
    return dialog.has_value();
  }, 30s)) << "no dialog\n" << pelko.output();
  EXPECT_TRUE(pelko.running());
  for (auto w : x->normal_windows_of(pelko.pid())) EXPECT_FALSE(x->is_viewable(w)) << "the main window is up";
  ASSERT_TRUE(x->send_delete_request(*dialog));

  const auto status = pelko.wait_exit();
  ASSERT_TRUE(status) << "the application kept running\n" << pelko.output();
  EXPECT_TRUE(status->exited() && status->code() == 101) << status->to_string() << "\n" << pelko.output();
  EXPECT_TRUE(pelko.has_line("Failed to initialize database")) << pelko.output();
  EXPECT_TRUE(pelko.has_line(GetParam().reason)) << pelko.output();
  EXPECT_FALSE(pelko.has_line("Database initialized successfully")) << pelko.output();
  // Whatever stands there is the user's: it is left in place.
  EXPECT_TRUE(fs::exists(profile.app_data_dir() / database::kDatabaseFileName));
  if (!GetParam().key_in_keyring) (void)secrets::load_or_create_db_key(keyring);
}

INSTANTIATE_TEST_SUITE_P(
    Start, UnopenableDatabase,
    ::testing::Values(BrokenDatabase{"NotADatabase",
                                     [](const fs::path& db) {
                                       std::ofstream out(db, std::ios::binary);
                                       for (int i = 0; i < 512; ++i) out << "this is not a database file. ";
                                     },
                                     true, "file is not a database"},
                      BrokenDatabase{"FolderInItsPlace", [](const fs::path& db) { fs::create_directory(db); }, true,
                                     "Failed to initialize database"},
                      BrokenDatabase{"KeyUnavailable",
                                     [](const fs::path& db) {
                                       std::ofstream out(db, std::ios::binary);
                                       for (int i = 0; i < 4096; ++i) out << static_cast<char>((i * 7919) % 251);
                                     },
                                     false, "its key is unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

class TerminationSignal : public ::testing::TestWithParam<int> {};

TEST_P(TerminationSignal, RunsTheExitCleanUpAndExitsZero) {
  if (!have_display()) GTEST_SKIP() << "no display (run through scripts/test)";
  Profile profile;
  auto started = Program::start(pelko_executable(), profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;
  // Logged once the setup hook, signal handling included, is through.
  ASSERT_TRUE(pelko.wait_for_line("Initializing bundled templates directory")) << pelko.output();

  pelko.signal(GetParam());
  const auto status = pelko.wait_exit();
  ASSERT_TRUE(status) << "the application did not exit\n" << pelko.output();
  EXPECT_TRUE(status->success()) << status->to_string() << "\n" << pelko.output();
  EXPECT_TRUE(pelko.has_line("Application exiting, cleaning up resources...")) << pelko.output();
  // A first launch has no database to close.
  EXPECT_TRUE(pelko.has_line("AppState not available for database cleanup (likely first launch)")) << pelko.output();
  EXPECT_TRUE(pelko.has_line("Application cleanup complete")) << pelko.output();
}

INSTANTIATE_TEST_SUITE_P(Exit, TerminationSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint"); });

// Each test option changes which model files are trusted or where keys and
// events go: a user's launch refuses it, names it and starts nothing; a test
// launch reads it as pelko-invoke does (a malformed one stops that too).
TEST(TestOptions, AreRefusedWithoutAutomationAndReadWithIt) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--parakeet-manifest", "/nonexistent/parakeet.json"}, "pelko: --parakeet-manifest is for tests only and is "
                                                              "accepted only together with --automation"},
      {{"--provider-host", "openai=http://127.0.0.1:9"}, "pelko: --provider-host is for tests only"},
      {{"--whisper-manifest", "/nonexistent/a.json", "--checkpoint-interval-ms", "100"},
       "pelko: --whisper-manifest, --checkpoint-interval-ms are for tests only and are accepted only together with "
       "--automation"},
      {{"--automation", "--whisper-manifest", "/nonexistent/whisper.json"}, "pelko: cannot read /nonexistent/whisper.json"},
      {{"--automation", "--summary-time-limit-ms", "soon"}, "pelko: --summary-time-limit-ms needs a positive whole number"},
  };
  for (const auto& c : cases) {
    Profile profile;
    auto started = Program::start(pelko_executable(), profile, c.args);
    ASSERT_TRUE(started) << started.error().long_form();
    Program& pelko = **started;
    const auto status = pelko.wait_exit();
    ASSERT_TRUE(status) << "the application kept running\n" << pelko.output();
    EXPECT_TRUE(status->exited() && status->code() == 2) << c.args[0] << ": " << status->to_string() << "\n"
                                                         << pelko.output();
    EXPECT_TRUE(pelko.has_line(c.says)) << pelko.output();
    EXPECT_FALSE(pelko.has_line("Starting application")) << pelko.output();
    EXPECT_FALSE(fs::exists(profile.app_data_dir())) << "the refused launch made its data folder";
  }
}

// The information options of a Linux program print and end, before anything
// of the application exists (no data folder, no display needed).
TEST(InformationOptions, HelpAndVersionPrintAndExitWithoutStartingTheApplication) {
  const struct {
    const char* option;
    const char* prints;
  } cases[] = {
      {"--help", "Usage: pelko"},
      {"-h", "Usage: pelko"},
      {"--version", "Pelko 1."},
      {"-V", "Pelko 1."},
  };
  for (const auto& c : cases) {
    Profile profile;
    auto started = Program::start("/usr/bin/env", profile,
                                  {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", pelko_executable().string(), c.option});
    ASSERT_TRUE(started) << started.error().long_form();
    Program& pelko = **started;
    const auto status = pelko.wait_exit();
    ASSERT_TRUE(status) << c.option << ": the application kept running\n" << pelko.output();
    EXPECT_TRUE(status->success()) << c.option << ": " << status->to_string() << "\n" << pelko.output();
    EXPECT_TRUE(pelko.has_line(c.prints)) << c.option << "\n" << pelko.output();
    EXPECT_FALSE(pelko.has_line("Starting application")) << c.option << "\n" << pelko.output();
    EXPECT_FALSE(fs::exists(profile.app_data_dir())) << c.option << " made the data folder";
  }
}

// Started where there is no display (a terminal over ssh, a service), Pelko
// says that, not that something failed to build.
TEST(StartWithoutADisplay, SaysThereIsNoDisplay) {
  Profile profile;
  auto started =
      Program::start("/usr/bin/env", profile, {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", pelko_executable().string()});
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;
  const auto status = pelko.wait_exit();
  ASSERT_TRUE(status) << "the application kept running\n" << pelko.output();
  EXPECT_FALSE(status->success()) << pelko.output();
  EXPECT_TRUE(pelko.has_line("pelko: could not start: no display")) << pelko.output();
  EXPECT_FALSE(pelko.has_line("error while building")) << pelko.output();
}

}  // namespace
}  // namespace pelko::e2e
