// The real application assembly driven from a page in its window: commands
// and their replies, the refusal of an unknown name, an event emitted from a
// background task after a first start, and the interface's first-launch path
// that creates the database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "database/manager.hpp"
#include "app_e2e/support/program.hpp"

namespace pelko::e2e {
namespace {

using nlohmann::json;

TEST(PageDrivesTheApplication, CommandsRefusalFirstLaunchEventAndFreshDatabase) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/test)";
  Profile profile;
  auto started = Program::start(PELKO_APP_E2E_HARNESS, profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& app = **started;

  const auto status = app.wait_exit(120s);
  ASSERT_TRUE(status) << "the page never finished\n" << app.output();
  EXPECT_TRUE(status->success()) << status->to_string() << "\n" << app.output();

  const auto reports = app.lines_with("OUTCOME ");
  ASSERT_EQ(reports.size(), 1u) << app.output();
  const json outcome = json::parse(reports[0].substr(reports[0].find("OUTCOME ") + 8));
  ASSERT_FALSE(outcome.contains("page_error")) << outcome.dump(2);

  EXPECT_EQ(outcome["workspace"], json({{"ok", true}, {"value", "local"}}));
  EXPECT_EQ(outcome["unknown"], json({{"ok", false}, {"error", "Command nope_nope_nope not found"}}));
  // Sent from the runtime's timer half a second after a first start.
  EXPECT_EQ(outcome["first_launch"], json({{"ok", true}, {"value", {{"payload", nullptr}}}})) << outcome.dump(2);
  EXPECT_EQ(outcome["check_first_launch"], json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(outcome["fresh_database"], json({{"ok", true}, {"value", nullptr}})) << outcome.dump(2);
  EXPECT_EQ(outcome["database_initialized"]["ok"], true) << outcome.dump(2);
  EXPECT_EQ(outcome["encryption"], json({{"ok", true}, {"value", {{"encrypted", true}}}})) << outcome.dump(2);

  EXPECT_TRUE(std::filesystem::exists(profile.app_data_dir() / database::kDatabaseFileName));
  EXPECT_TRUE(app.has_line("First launch detected - will notify window when ready")) << app.output();
  EXPECT_TRUE(app.has_line("Exit requested by the page")) << app.output();
  EXPECT_TRUE(app.has_line("Database cleanup completed successfully")) << app.output();
  EXPECT_TRUE(app.has_line("Application cleanup complete")) << app.output();
}

}  // namespace
}  // namespace pelko::e2e
