#pragma once
// Drives the real `pelko` window the way a person would, through a W3C
// WebDriver session: WebKitWebDriver (Debian's webkit2gtk-driver) starts
// `pelko --automation` on a user profile of its own, and the session's
// browsing context is the main window's web view. Needs a display (the test
// services' Xvfb) and the keyring session.
//
//   test::UserProfile profile;
//   auto session = test::WebDriverSession::start(profile);
//   ASSERT_TRUE(session) << session.error().long_form();
//   auto& pelko = **session;
//   auto create = pelko.wait_for_element("#create", {.displayed = true});
//   ASSERT_TRUE(create) << create.error().long_form();
//   ASSERT_TRUE(pelko.click(*create));
//   ASSERT_TRUE(pelko.wait_for_text("#database", "encrypted"));
//
// Every call speaks the WebDriver HTTP protocol to the driver on 127.0.0.1;
// an error carries the driver's own message. The session is deleted and the
// driver (with the application) stopped when the object goes.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {

// A script expression: whether what moves on the page came to rest (endless
// animations aside). A button inside a widening sidebar is still moving, and
// a click aimed at it lands beside it.
inline constexpr const char* kPageSettled =
    "document.getAnimations().every((a) => a.playState !== 'running' || "
    "a.effect?.getTiming().iterations === Infinity)";

struct WebDriverOptions {
  // The browser binary; unset: the built pelko.
  std::optional<std::filesystem::path> binary;
  // Its arguments; WebKitWebDriver starts it with exactly these.
  std::vector<std::string> args = {"--automation"};
  // More environment for the driver and so for the application; an empty
  // value removes the variable.
  std::map<std::string, std::string> env;
  std::chrono::milliseconds start_limit{std::chrono::seconds(60)};
};

// Every limit is a quiet machine's: the waits stretch it by
// PELKO_TEST_TIME_SCALE (support/test_time.hpp).
struct WaitOptions {
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  // Only an element that is displayed counts.
  bool displayed = false;
};

class WebDriverSession {
 public:
  // Starts the driver and opens a session (which starts the application).
  static Result<std::unique_ptr<WebDriverSession>> start(const UserProfile& profile,
                                                         const WebDriverOptions& options = {});
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // An element reference (the W3C element id).
  using Element = std::string;

  Result<Element> find(const std::string& css);
  Result<std::vector<Element>> find_all(const std::string& css);
  // Polls until an element matches (and is displayed when asked).
  Result<Element> wait_for_element(const std::string& css, WaitOptions options = {});
  Status click(const Element& element);
  Status type(const Element& element, const std::string& text);
  Result<std::string> text(const Element& element);
  Result<bool> displayed(const Element& element);
  Result<std::optional<std::string>> attribute(const Element& element, const std::string& name);
  // Polls until the text of the element matching `css` contains `needle`;
  // the error tells the last text seen.
  Status wait_for_text(const std::string& css, const std::string& needle, WaitOptions options = {});
  // Runs script in the page ("return ..." gives the value); `args` are its arguments.
  Result<nlohmann::json> execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Runs script that calls its last argument with the value to return.
  Result<nlohmann::json> execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  Result<std::string> title();
  Result<std::string> url();
  // Loads a page of the application's own origin ("pelko://localhost/..." or a path like "/settings").
  Status navigate(const std::string& url);
  // A PNG of the window's page, once the page has drawn its latest changes.
  Result<std::string> screenshot_png();

  // Raw protocol: method ("GET", "POST", "DELETE"), a path below /session/{id}
  // (or absolute when it starts with "/"), and a JSON body for POST.
  Result<nlohmann::json> command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object());

  // What the driver (and the application it started) printed, for failure messages.
  std::string driver_output() const;

  // The process id of the application the driver started; none once it ended
  // (or before the session started it).
  std::optional<int> application_pid() const;
  // Kills the application with SIGKILL, as a crash or a power cut ends it
  // (no exit clean-up runs), and waits until it is gone. The session is
  // useless afterwards: start a new one to go on with the same profile.
  // Another signal (SIGTERM: logging out, the tray's Quit) lets the exit
  // clean-up run, for as long as two minutes.
  Status kill_application(int signal = SIGKILL);

 private:
  struct Driver;
  explicit WebDriverSession(std::unique_ptr<Driver> driver);
  std::unique_ptr<Driver> driver_;
  std::string session_;
};

}  // namespace pelko::test
