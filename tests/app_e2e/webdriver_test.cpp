// The real `pelko` window driven through WebKitWebDriver, as a person would use
// it: a W3C WebDriver session whose browser is `pelko --automation`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "database/manager.hpp"
#include "support/webdriver.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

TEST(WebDriver, AFirstLaunchCreatesTheEncryptedDatabaseFromTheStartPage) {
  if (!have_display()) GTEST_SKIP() << "no display (run through scripts/test)";
  UserProfile profile;
  auto started = WebDriverSession::start(profile);
  ASSERT_TRUE(started) << started.error().long_form();
  WebDriverSession& pelko = **started;

  // The start page offers the database only on a first launch.
  auto create = pelko.wait_for_element("#create", {.displayed = true});
  ASSERT_TRUE(create) << create.error().long_form() << "\n" << pelko.driver_output();
  EXPECT_FALSE(fs::exists(profile.app_data_dir() / database::kDatabaseFileName));

  ASSERT_TRUE(pelko.click(*create));
  auto said = pelko.wait_for_text("#database", "The database is open and encrypted.");
  EXPECT_TRUE(said) << said.error().long_form() << "\n" << pelko.driver_output();
  EXPECT_TRUE(fs::exists(profile.app_data_dir() / database::kDatabaseFileName));

  // What the person sees: the window's page as a picture.
  auto png = pelko.screenshot_png();
  ASSERT_TRUE(png) << png.error().long_form();
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << png->size() << " bytes";
  if (const char* keep = std::getenv("PELKO_WEBDRIVER_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << *png;
  }
}

struct Launch {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool automated;
};

void PrintTo(const Launch& launch, std::ostream* out) { *out << launch.name; }

class AutomationSwitch : public ::testing::TestWithParam<Launch> {};

TEST_P(AutomationSwitch, OpensASessionOnlyWhenAskedFor) {
  if (!have_display()) GTEST_SKIP() << "no display (run through scripts/test)";
  UserProfile profile;
  auto env = GetParam().env;
  env["PELKO_AUTOMATION"] = env.contains("PELKO_AUTOMATION") ? env["PELKO_AUTOMATION"] : "";
  auto started = WebDriverSession::start(
      profile, {.args = GetParam().args, .env = env, .start_limit = std::chrono::seconds(GetParam().automated ? 60 : 10)});
  if (!GetParam().automated) {
    // The application never answers the driver, so no session comes up.
    EXPECT_FALSE(started) << "a session came up without automation";
    return;
  }
  ASSERT_TRUE(started) << started.error().long_form();
  auto title = (*started)->title();
  ASSERT_TRUE(title) << title.error().long_form();
  EXPECT_EQ(*title, "Pelko");
}

INSTANTIATE_TEST_SUITE_P(
    Launch, AutomationSwitch,
    ::testing::Values(Launch{"Environment", {}, {{"PELKO_AUTOMATION", "1"}}, true},
                      Launch{"Neither", {}, {}, false},
                      Launch{"EnvironmentNotOne", {}, {{"PELKO_AUTOMATION", "yes"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::test
