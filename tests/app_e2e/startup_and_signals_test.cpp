// Start-up and the end of the real application: a database that cannot be
// opened stops it before the interface is of any use, and the termination
// signals run the same exit clean-up as the tray's Quit.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "database/manager.hpp"
#include "program.hpp"
#include "database/secrets.hpp"

namespace pelko::e2e {
namespace {

namespace fs = std::filesystem;

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

struct BrokenDatabase {
  const char* name;
  void (*make)(const fs::path& database);
};

void PrintTo(const BrokenDatabase& broken, std::ostream* out) { *out << broken.name; }

class UnopenableDatabase : public ::testing::TestWithParam<BrokenDatabase> {};

TEST_P(UnopenableDatabase, EndsStartUpWithAnErrorStatus) {
  if (!have_display()) GTEST_SKIP() << "no display (run through scripts/test)";
  // The key is there, so what fails is the file itself.
  auto key = secrets::load_or_create_db_key(secrets::default_backend());
  ASSERT_TRUE(key) << key.error().long_form();

  Profile profile;
  fs::create_directories(profile.app_data_dir());
  GetParam().make(profile.app_data_dir() / database::kDatabaseFileName);

  auto started = Program::start(pelko_executable(), profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;
  const auto status = pelko.wait_exit();
  ASSERT_TRUE(status) << "the application kept running\n" << pelko.output();
  EXPECT_TRUE(status->exited() && status->code() != 0) << status->to_string() << "\n" << pelko.output();
  EXPECT_TRUE(pelko.has_line("Failed to initialize database")) << pelko.output();
  EXPECT_FALSE(pelko.has_line("Database initialized successfully")) << pelko.output();
  // Whatever stands there is the user's: it is left in place.
  EXPECT_TRUE(fs::exists(profile.app_data_dir() / database::kDatabaseFileName));
}

INSTANTIATE_TEST_SUITE_P(
    Start, UnopenableDatabase,
    ::testing::Values(BrokenDatabase{"NotADatabase",
                                     [](const fs::path& db) {
                                       std::ofstream out(db, std::ios::binary);
                                       for (int i = 0; i < 512; ++i) out << "this is not a database file. ";
                                     }},
                      BrokenDatabase{"FolderInItsPlace", [](const fs::path& db) { fs::create_directory(db); }}),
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

}  // namespace
}  // namespace pelko::e2e
