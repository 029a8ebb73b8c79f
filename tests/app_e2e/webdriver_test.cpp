// The real `pelko` window driven through WebKitWebDriver, as a person would use
// it: a W3C WebDriver session whose browser is `pelko --automation`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "database/manager.hpp"
#include "platform/process/run.hpp"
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

  // A first launch opens the first-run guide, which makes the database at
  // once: a file the keyring's key encrypts, so no SQLite header shows.
  auto welcome = pelko.wait_for_text("h1", "Welcome to Pelko");
  ASSERT_TRUE(welcome) << welcome.error().long_form() << "\n" << pelko.driver_output();
  const fs::path db = profile.app_data_dir() / database::kDatabaseFileName;
  for (int i = 0; i < 200 && !(fs::exists(db) && fs::file_size(db) >= 16); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(db) && fs::file_size(db) >= 16) << pelko.driver_output();
  std::string header(16, '\0');
  std::ifstream(db, std::ios::binary).read(header.data(), 16);
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));
  auto opened = pelko.execute_async(
      "const done = arguments[0]; window.__PELKO__.invoke('check_first_launch').then(done, (e) => done(String(e)));");
  ASSERT_TRUE(opened) << opened.error().long_form();
  EXPECT_EQ(*opened, false) << "the database the guide made is not the one the application opens";

  // What the person sees: the window's page as a picture.
  auto png = pelko.screenshot_png();
  ASSERT_TRUE(png) << png.error().long_form();
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << png->size() << " bytes";
  if (const char* keep = std::getenv("PELKO_WEBDRIVER_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << *png;
  }
}

// Puts a "Play" button on the page that plays `path` in an audio element
// loaded from the address the bridge gives for it, as the meeting player
// does: playback starts from a click, never on its own. What the element
// reached (the clock after it ran for a while and after a seek, or the
// error) lands in window.__played.
constexpr const char* kPlayerScript = R"JS(
const [path] = arguments;
const button = document.createElement('button');
button.id = 'play-test';
button.textContent = 'Play';
button.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 2147483647; padding: 8px;';
button.addEventListener('click', () => {
  const url = window.__PELKO__.mediaUrl(path);
  const audio = new Audio();
  const finish = (extra) => {
    window.__played = Object.assign({ url, readyState: audio.readyState, currentTime: audio.currentTime }, extra);
  };
  audio.addEventListener('error', () => finish({ error: audio.error ? audio.error.code : -1 }));
  audio.preload = 'metadata';
  audio.src = url;
  audio.play().then(() => {
    const started = Date.now();
    const ran = () => {
      if (audio.currentTime < 0.3 && Date.now() - started < 15000) return setTimeout(ran, 50);
      const played = audio.currentTime;
      // Seeking asks the server for a byte range further in.
      audio.addEventListener('seeked', () => finish({ played, seeked: audio.currentTime, duration: audio.duration }),
                             { once: true });
      audio.currentTime = 2.5;
    };
    ran();
  }, (e) => finish({ error: String(e) }));
});
window.__played = undefined;
document.getElementById('play-test')?.remove();
document.body.prepend(button);
)JS";

// Clicks a fresh "Play" button for `path` and waits for what the audio
// element reached.
Result<nlohmann::json> play_in_page(WebDriverSession& pelko, const fs::path& path) {
  if (auto placed = pelko.execute(kPlayerScript, nlohmann::json::array({path.string()})); !placed) {
    return std::unexpected(placed.error());
  }
  auto button = pelko.wait_for_element("#play-test", {.displayed = true});
  if (!button) return std::unexpected(button.error());
  if (auto clicked = pelko.click(*button); !clicked) return std::unexpected(clicked.error());
  return pelko.execute_async(R"JS(
    const done = arguments[0];
    const started = Date.now();
    const poll = () => window.__played !== undefined || Date.now() - started > 25000
        ? done(window.__played === undefined ? { error: 'no outcome' } : window.__played)
        : setTimeout(poll, 50);
    poll();
  )JS");
}

// A meeting's recording plays in the real window: its audio element loads
// audio.mp4 from the loopback media server, the clock runs and a seek lands.
// A file outside the recordings folders fails to load, and the page's own
// scripts cannot fetch from the media server (the policy allows it for media
// only).
TEST(WebDriver, ARecordingsAudioPlaysInTheWindow) {
  if (!have_display()) GTEST_SKIP() << "no display (run through scripts/test)";
  UserProfile profile;
  const fs::path recording = profile.home() / "Music" / "pelko-recordings" / "Meeting 1" / "audio.mp4";
  const fs::path outside = profile.home() / "Downloads" / "audio.mp4";
  fs::create_directories(recording.parent_path());
  fs::create_directories(outside.parent_path());
  auto made = process::run(process::Command("ffmpeg").args({"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                            "sine=frequency=440:duration=4", "-c:a", "aac", "-b:a",
                                                            "64k", "-y", recording.string()}));
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error().long_form());
  fs::copy_file(recording, outside);

  // The application reaches the tests' sound server from the profile's own
  // runtime folder through PULSE_SERVER (the web view's sandbox lets it in).
  WebDriverOptions options;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    options.env["PULSE_SERVER"] = std::string("unix:") + runtime + "/pulse/native";
  }
  auto started = WebDriverSession::start(profile, options);
  ASSERT_TRUE(started) << started.error().long_form();
  WebDriverSession& pelko = **started;
  ASSERT_TRUE(pelko.wait_for_text("h1", "Welcome to Pelko")) << pelko.driver_output();

  auto played = play_in_page(pelko, recording);
  ASSERT_TRUE(played) << played.error().long_form() << "\n" << pelko.driver_output();
  const nlohmann::json& r = *played;
  EXPECT_TRUE(r["url"].get<std::string>().starts_with("http://127.0.0.1:")) << r.dump();
  EXPECT_FALSE(r.contains("error")) << r.dump() << "\n" << pelko.driver_output();
  EXPECT_GE(r["readyState"].get<int>(), 2) << r.dump();
  EXPECT_GE(r.value("played", 0.0), 0.3) << r.dump();
  EXPECT_NEAR(r.value("seeked", 0.0), 2.5, 0.2) << r.dump();
  EXPECT_NEAR(r.value("duration", 0.0), 4.0, 0.2) << r.dump();

  auto refused = play_in_page(pelko, outside);
  ASSERT_TRUE(refused) << refused.error().long_form();
  EXPECT_TRUE(refused->contains("error")) << refused->dump();
  EXPECT_EQ(refused->value("currentTime", -1.0), 0.0) << refused->dump();

  auto fetched = pelko.execute_async(R"JS(
    const [path, done] = arguments;
    fetch(window.__PELKO__.mediaUrl(path)).then((r) => done('fetched ' + r.status), (e) => done('refused'));
  )JS", nlohmann::json::array({recording.string()}));
  ASSERT_TRUE(fetched) << fetched.error().long_form();
  EXPECT_EQ(*fetched, "refused");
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
