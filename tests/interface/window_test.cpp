// The interface in the real `pelko` window, driven through WebKitWebDriver: the
// home route as a person first sees it (kept as a screenshot), moving between
// routes, and the main window's access list as the pages meet it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/webdriver.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint32_t big_endian(const std::string& data, std::size_t at) {
  return (std::uint32_t(std::uint8_t(data[at])) << 24) | (std::uint32_t(std::uint8_t(data[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(data[at + 2])) << 8) | std::uint32_t(std::uint8_t(data[at + 3]));
}

fs::path screenshot_path() {
  if (const char* keep = std::getenv("PELKO_INTERFACE_SCREENSHOT")) return keep;
  const char* build = std::getenv("PELKO_BUILD_DIR");
  return fs::path(build ? build : ".") / "interface-home.png";
}

class InterfaceWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/test)";
    // A user who went through the first-run guide: the window shows the main
    // interface (the guide itself is driven in the application's own tests).
    const fs::path config = profile_.config_home() / "com.dovrane.pelko";
    fs::create_directories(config);
    std::ofstream(config / "onboarding-status.json")
        << R"({"status":{"version":"1.0","completed":true,"current_step":4,"model_status":)"
           R"({"parakeet":"downloaded","summary":"downloaded"},"last_updated":"2026-12-01T10:00:00+00:00"}})";
    auto started = WebDriverSession::start(profile_);
    ASSERT_TRUE(started) << started.error().long_form();
    session_ = std::move(*started);
  }

  WebDriverSession& pelko() { return *session_; }

  // Calls the page's bridge as the interface's own code does: {ok, value} or {ok: false, error}.
  json call(const std::string& command, const json& args = json::object()) {
    auto r = pelko().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__PELKO__.invoke(arguments[0], arguments[1]).then("
        "  (value) => done({ ok: true, value: value === undefined ? null : value }),"
        "  (error) => done({ ok: false, error: String(error) }));",
        json::array({command, args}));
    EXPECT_TRUE(r) << (r ? "" : r.error().long_form());
    return r ? *r : json();
  }

  UserProfile profile_;
  std::unique_ptr<WebDriverSession> session_;
};

TEST_F(InterfaceWindow, TheHomeRouteIsWhatAFirstLaunchShows) {
  auto heading = pelko().wait_for_text("h1", "Welcome back");
  ASSERT_TRUE(heading) << heading.error().long_form() << "\n" << pelko().driver_output();
  ASSERT_TRUE(pelko().wait_for_element("#create", {.displayed = true}));
  // The version came through the bridge and the access list of the real shell.
  auto expand = pelko().wait_for_element("button[aria-label='Expand sidebar']", {.displayed = true});
  ASSERT_TRUE(expand) << expand.error().long_form();
  ASSERT_TRUE(pelko().click(*expand));
  EXPECT_TRUE(pelko().wait_for_text("[data-testid=app-version]", "v1.1.0"));

  auto looks = pelko().execute(
      "return document.fonts.ready.then(() => ({"
      "  font: document.fonts.check('16px \"DM Sans\"'),"
      "  theme: document.documentElement.className,"
      "  background: getComputedStyle(document.body).backgroundColor,"
      "  path: location.pathname }));");
  ASSERT_TRUE(looks) << looks.error().long_form();
  EXPECT_EQ(*looks, json({{"font", true}, {"theme", "light"}, {"background", "rgb(255, 255, 255)"}, {"path", "/"}}));

  auto png = pelko().screenshot_png();
  ASSERT_TRUE(png) << png.error().long_form();
  ASSERT_GE(png->size(), 24u);
  ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(big_endian(*png, 16), 1100u) << "width";
  EXPECT_EQ(big_endian(*png, 20), 700u) << "height";
  const fs::path kept = screenshot_path();
  std::ofstream(kept, std::ios::binary) << *png;
  std::cout << "home route screenshot: " << kept.string() << "\n";
}

TEST_F(InterfaceWindow, RoutesChangeInPlaceAndUnknownOnesShowTheNotFoundPage) {
  ASSERT_TRUE(pelko().wait_for_text("h1", "Welcome back"));
  ASSERT_TRUE(pelko().execute("window.__marker = 7; return null;"));
  auto settings = pelko().wait_for_element("a[href=\"/settings\"]", {.displayed = true});
  ASSERT_TRUE(settings) << settings.error().long_form();
  ASSERT_TRUE(pelko().click(*settings));
  EXPECT_TRUE(pelko().wait_for_text("h1", "Settings"));
  auto same_document = pelko().execute("return [location.pathname, window.__marker];");
  ASSERT_TRUE(same_document);
  EXPECT_EQ(*same_document, json::array({"/settings", 7}));

  const struct {
    const char* path;
    const char* heading;
  } pages[] = {
      {"/settings.html", "Settings"},
      {"/notes/action-items", "Action Items"},
      {"/design/hitl", "HITL review controls"},
      {"/notes/no-such-note", "404"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    ASSERT_TRUE(pelko().navigate(p.path));
    EXPECT_TRUE(pelko().wait_for_text("h1", p.heading));
  }
}

// A page the window leaves is ended: going back loads it afresh rather than
// thawing the old one, whose open storage transactions would hold up the page
// after it.
TEST_F(InterfaceWindow, APageLeftIsEndedNotKeptForTheWayBack) {
  ASSERT_TRUE(pelko().wait_for_text("h1", "Welcome back"));
  ASSERT_TRUE(pelko().execute("window.__marker = 7; return null;"));
  ASSERT_TRUE(pelko().navigate("/settings.html"));
  ASSERT_TRUE(pelko().wait_for_text("h1", "Settings"));
  ASSERT_TRUE(pelko().command("POST", "/back", json::object()));
  ASSERT_TRUE(pelko().wait_for_text("h1", "Welcome back"));
  auto marker = pelko().execute("return [location.pathname, window.__marker ?? null];");
  ASSERT_TRUE(marker) << marker.error().long_form();
  EXPECT_EQ(*marker, json::array({"/", nullptr}));
}

// The window and the policy its pages are served with, directive by
// directive, as the application's configuration gives them.
TEST_F(InterfaceWindow, TheWindowAndThePolicyAreTheConfiguredOnes) {
  ASSERT_TRUE(pelko().wait_for_text("h1", "Welcome back"));
  auto window = pelko().execute("return [window.innerWidth, window.innerHeight, document.title];");
  ASSERT_TRUE(window) << window.error().long_form();
  EXPECT_EQ(*window, json::array({1100, 700, "Pelko"}));

  auto served = pelko().execute_async(
      "const done = arguments[arguments.length - 1];"
      "Promise.all(['/', '/settings', '/favicon.ico'].map((p) => fetch(p).then("
      "  (r) => r.headers.get('Content-Security-Policy')))).then(done, (e) => done(String(e)));");
  ASSERT_TRUE(served) << served.error().long_form();
  ASSERT_TRUE(served->is_array()) << served->dump();
  EXPECT_TRUE((*served)[2].is_null()) << "an icon carries no policy: " << (*served)[2].dump();

  const std::map<std::string, std::string> configured = {
      {"default-src", "'self'"},
      {"connect-src", "'self' http://localhost:11434 http://localhost:5167 http://localhost:8178 https://ollama.com"},
      {"img-src", "'self' asset: https://asset.localhost data:"},
      {"media-src", "'self' asset: http://asset.localhost https://asset.localhost"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", "'none'"},
      {"child-src", "'none'"},
      {"worker-src", "'self'"},
  };
  for (int page = 0; page < 2; ++page) {
    ASSERT_TRUE((*served)[page].is_string()) << served->dump();
    const std::string header = (*served)[page];
    SCOPED_TRACE(header);
    std::map<std::string, std::string> directives;
    std::istringstream in(header);
    for (std::string part; std::getline(in, part, ';');) {
      part.erase(0, part.find_first_not_of(' '));
      const auto space = part.find(' ');
      ASSERT_NE(space, std::string::npos);
      EXPECT_TRUE(directives.emplace(part.substr(0, space), part.substr(space + 1)).second) << "twice: " << part;
    }
    for (const auto& [name, sources] : configured) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(directives.contains(name));
      if (name == "media-src") {
        // Recordings play from this run's loopback media server, which is added to media sources alone.
        EXPECT_TRUE(directives[name].starts_with(sources + " http://127.0.0.1:")) << directives[name];
      } else {
        EXPECT_EQ(directives[name], sources);
      }
    }
    ASSERT_TRUE(directives.contains("script-src"));
    std::istringstream scripts(directives["script-src"]);
    std::string source;
    scripts >> source;
    EXPECT_EQ(source, "'self'");
    while (scripts >> source) EXPECT_TRUE(source.starts_with("'sha256-")) << source;
    EXPECT_EQ(directives.size(), configured.size() + 1);
  }
}

TEST_F(InterfaceWindow, ThePagesReachOnlyTheFrameworkCommandsTheyUse) {
  ASSERT_TRUE(pelko().wait_for_text("h1", "Welcome back"));
  const json preferences = call("plugin:store|load", {{"path", "preferences.json"}, {"options", {{"autoSave", false}}}});
  ASSERT_EQ(preferences["ok"], true) << preferences.dump();
  const json rid = preferences["value"];
  EXPECT_EQ(call("plugin:store|set", {{"rid", rid}, {"key", "show_recording_notification"}, {"value", false}})["ok"],
            true);
  EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "show_recording_notification"}}),
            json({{"ok", true}, {"value", false}}));

  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"plugin:store|load", {{"path", "recording_preferences.json"}}},
           {"plugin:store|load", {{"path", "../preferences.json"}}},
           {"plugin:store|keys", {{"rid", rid}}},
           {"plugin:window|close", json::object()},
           {"plugin:process|exit", {{"code", 0}}},
           {"plugin:dialog|open", json::object()},
       }) {
    SCOPED_TRACE(command + " " + args.dump());
    EXPECT_EQ(call(command, args), json({{"ok", false}, {"error", "Command " + command + " not allowed by ACL"}}));
  }
  // Still running and answering after the refusals.
  EXPECT_EQ(call("plugin:app|version"), json({{"ok", true}, {"value", "1.1.0"}}));
}

// The interface has no frames and its policy lets none load. A frame put into
// the page all the same needs no loading (about:blank, srcdoc) and is of the
// page's origin, so it reaches the page's bridge through `parent`: it gets no
// answer, and no command is answered while it is there.
TEST_F(InterfaceWindow, AFrameInsideThePageCannotCallACommand) {
  ASSERT_TRUE(pelko().wait_for_text("h1", "Welcome back"));
  auto added = pelko().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__blocked = [];"
      "document.addEventListener('securitypolicyviolation', (e) => window.__blocked.push(e.effectiveDirective));"
      "for (const set of [(f) => {}, (f) => { f.srcdoc = '<p>inside</p>'; }, (f) => { f.src = '/settings'; }]) {"
      "  const f = document.createElement('iframe'); set(f); document.body.appendChild(f);"
      "}"
      "const wait = () => window.__blocked.length > 0 ? done(window.length) : setTimeout(wait, 20);"
      "wait();");
  ASSERT_TRUE(added) << added.error().long_form();
  EXPECT_EQ(*added, 3);
  EXPECT_EQ(pelko().execute("return window.__blocked;").value_or(json()), json({"frame-src"}));

  const std::string refused = "commands are not answered while the page holds a frame";
  // Inside each frame, as its own script: the top frame's bridge and the
  // message handler without the page's key.
  const std::string from_inside =
      "const done = arguments[arguments.length - 1];"
      "const out = { own: typeof window.__PELKO__ };"
      "let bridge;"
      "try { bridge = parent.__PELKO__; } catch (e) { out.invoke = 'unreachable'; done(out); return; }"
      "out.media = bridge.mediaUrl('/x');"
      "bridge.listen('recording-started', () => {}).then(() => 'listening', (e) => String(e)).then((l) => {"
      "  out.listen = l;"
      "  return bridge.invoke('plugin:app|version');"
      "}).then((v) => { out.invoke = 'answered ' + JSON.stringify(v); },"
      "        (e) => { out.invoke = String(e); }).then(() => done(out));";
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame == 0 ? "about:blank" : "srcdoc");
    ASSERT_TRUE(pelko().command("POST", "/frame", {{"id", frame}})) << "could not enter the frame";
    auto inside = pelko().execute_async(from_inside);
    ASSERT_TRUE(inside) << inside.error().long_form();
    EXPECT_EQ(*inside, json({{"own", "undefined"}, {"media", nullptr}, {"listen", refused}, {"invoke", refused}}));
    ASSERT_TRUE(pelko().command("POST", "/frame/parent", json::object()));
  }

  // The page itself is answered again once the frames are gone.
  EXPECT_EQ(call("plugin:app|version"), json({{"ok", false}, {"error", refused}}));
  ASSERT_TRUE(pelko().execute("for (const f of Array.from(document.querySelectorAll('iframe'))) f.remove(); return 0;"));
  EXPECT_EQ(call("plugin:app|version"), json({{"ok", true}, {"value", "1.1.0"}}));
}

}  // namespace
}  // namespace pelko::test
