// The framework end to end: a real GTK window with a web view under Xvfb, run by
// the harness program (the event loop never returns, so it runs as a child).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/framework/harness_run.hpp"
#include "support/foreign_listener.hpp"
#include "support/temp_dir.hpp"

namespace pelko::framework::testing {
namespace {

using nlohmann::json;

class FrameworkHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under scripts/with-test-services";
  }
};

// The ipc scenario runs once; its page reports every check in one JSON object.
class IpcPage : public FrameworkHarness {
 protected:
  static const HarnessRun& run() {
    static const HarnessRun result = run_harness("ipc");
    return result;
  }
  static json report() {
    for (const auto& line : run().lines) {
      if (line.starts_with("REPORT ")) return json::parse(line.substr(7));
    }
    return json();
  }
};

TEST_F(IpcPage, CallsAreAnsweredByTheHandlerThePluginsOrTheFramework) {
  ASSERT_EQ(run().status, 5) << run().output;
  const json r = report();
  ASSERT_TRUE(r.is_object()) << run().output;
  struct Case {
    const char* name;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"add", true, 5},
      {"async_add", true, 42},
      {"unknown", false, "Command nope not found"},
      {"fail", false, "it failed"},
      {"throws", false, "Command throws failed: boom"},
      {"dropped", false, "command dropped without an answer"},
      {"acl_refused", false, "Command plugin:window|close not allowed by ACL"},
      {"acl_unknown_group", false, "Command plugin:bogus|thing not allowed by ACL"},
      {"plugin", true, {{"shown", "hi"}}},
      {"plugin_unknown_command", false, "Command plugin:notification|batch not found"},
      {"plugin_absent", false, "Command plugin:store|get not found"},
      {"app_version", true, "9.9.9"},
      {"set_title", true, "Renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.contains(c.name)) << r.dump();
    EXPECT_EQ(r[c.name]["ok"], c.ok) << r[c.name].dump();
    EXPECT_EQ(c.ok ? r[c.name]["value"] : r[c.name]["error"], c.value);
  }
}

TEST_F(IpcPage, EventsAndScriptsTravelBetweenPageAndNativeSide) {
  const json r = report();
  ASSERT_TRUE(r.is_object()) << run().output;
  EXPECT_EQ(r["ping_echo"], json({{"n", 1}}));  // the page's own listeners hear its emit
  EXPECT_EQ(r["native_pings"], 0);              // a native listener never does
  EXPECT_EQ(r["pong"], json({{"n", 2}}));       // task -> App::emit -> page
  EXPECT_EQ(r["unlistened_calls"], 0);
  EXPECT_EQ(r["early"], json({{"at", "setup"}}));  // emitted while the page loaded, heard by a later listener
  EXPECT_EQ(r["eval_from_task"], 42);           // Window::eval from a worker thread
}

TEST_F(IpcPage, PagesCarryTheirPolicyAndOnlyHashedInlineScriptsRun) {
  const json r = report();
  ASSERT_TRUE(r.is_object()) << run().output;
  EXPECT_FALSE(r.contains("page_error")) << r.dump();
  EXPECT_EQ(r["hashed_inline"], true);
  EXPECT_EQ(r["external_script"], true);
  EXPECT_EQ(r["unhashed_inline_blocked"], true);
  EXPECT_EQ(r["inline_scripts"], 2);
  EXPECT_EQ(r["inline_hashes_in_csp"], true);  // the browser's own digests are in the header
  EXPECT_EQ(r["script_src_self_first"], true);
  EXPECT_EQ(r["script_src_sources"], 5);       // 'self', app.js, frame-child.js, two inline scripts
  EXPECT_EQ(r["style_src"], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(r["page_type"], "text/html");
  EXPECT_EQ(r["script_type"], "text/javascript");
  EXPECT_TRUE(r["script_csp"].is_null());
  EXPECT_EQ(r["route_status"], 200);
  EXPECT_EQ(r["route_is_index"], true);
  EXPECT_EQ(r["missing_status"], 404);
  EXPECT_EQ(r["charset"], "UTF-8");
}

TEST_F(IpcPage, NavigationToAnotherOriginIsIgnored) {
  const json r = report();
  ASSERT_TRUE(r.is_object()) << run().output;
  EXPECT_EQ(r["location_after"], "pelko://localhost/ipc.html");
}

// The page above loaded, ran and called commands from a web content process
// that runs inside bubblewrap (process names are cut to 15 characters).
TEST_F(IpcPage, TheWebContentProcessRunsInsideBubblewrap) {
  ASSERT_EQ(run().status, 5) << run().output;
  bool sandboxed = false;
  bool unconfined = false;
  for (const auto& line : run().lines) {
    if (!line.starts_with("PROCESS WebKitWebProces ")) continue;
    if (line.ends_with(" bwrap")) sandboxed = true;
    else unconfined = true;
  }
  EXPECT_TRUE(sandboxed) << run().output;
  EXPECT_FALSE(unconfined) << run().output;
}

TEST_F(IpcPage, LifecycleRunsInOrderAndExitEndsWithTheCode) {
  EXPECT_TRUE(in_order(run().lines, {"plugin-build", "plugin-setup window=yes",
                                     "setup marker=7 visible=yes drawn=yes", "run-event ready", "exit-requested 5",
                                     "exit 5", "plugin-exit"}))
      << run().output;
}

// The window is on the screen before the setup hook runs, and its page, asked
// for from the start, is answered only once the hook has returned, however
// long the hook turns the main loop.
TEST_F(FrameworkHarness, TheWindowIsDrawnBeforeTheSetupHookAndItsPageRunsAfterIt) {
  const HarnessRun r = run_harness("slow-setup");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(in_order(r.lines, {"setup marker=7 visible=yes drawn=yes", "setup done", "run-event ready", "loaded /"}))
      << r.output;
  EXPECT_FALSE(in_order(r.lines, {"loaded /", "setup done"})) << r.output;
}

// Before its page draws, the window shows the page's background in the theme
// the page was last shown in, else in the desktop's: the empty window and its
// web view alike, never GTK's grey or the web view's white under a dark page.
TEST_F(FrameworkHarness, TheWindowShowsThePagesBackgroundBeforeThePageDraws) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    const char* pixel;
  } cases[] = {
      {"stored dark", {"PELKO_HARNESS_PAGE_THEME=dark"}, "pixel 9 14 26"},
      {"stored light on a dark desktop", {"PELKO_HARNESS_PAGE_THEME=light", "GTK_THEME=Adwaita:dark"}, "pixel 250 240 200"},
      {"none stored, dark desktop", {"GTK_THEME=Adwaita:dark"}, "pixel 9 14 26"},
      {"none stored, light desktop", {}, "pixel 250 240 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HarnessRun r = run_harness("page-background", std::chrono::seconds(60), c.env);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> pixels;
    for (const auto& line : r.lines) {
      if (line.starts_with("pixel")) pixels.push_back(line);
    }
    EXPECT_EQ(pixels, std::vector<std::string>(3, c.pixel)) << r.output;
    EXPECT_TRUE(in_order(r.lines, {c.pixel, "run-event ready", "loaded /"})) << r.output;
  }
}

// The policy lets no frame load. Frames that need no loading (about:blank,
// srcdoc) can reach the message handler, but only the top frame's bridge
// holds the page's key: the frames' messages are refused before any command
// runs, and the refusal is logged. A frame of the page's origin reaches the
// top frame's bridge through `parent`, and it answers nothing while the page
// holds a frame.
TEST_F(FrameworkHarness, OnlyTheTopFrameOfAPageIsAnswered) {
  const HarnessRun run = run_harness("frames");
  ASSERT_EQ(run.status, 5) << run.output;
  json r;
  for (const auto& line : run.lines) {
    if (line.starts_with("REPORT ")) r = json::parse(line.substr(7));
  }
  ASSERT_TRUE(r.is_object()) << run.output;
  EXPECT_EQ(r["top_add"], 5);
  const std::string framed = "refused: commands are not answered while the page holds a frame";
  EXPECT_EQ(r["top_add_with_frames"], framed);
  EXPECT_EQ(r["top_bridge_names"], json({"__dispatch", "emit", "invoke", "listen", "mediaUrl"}));
  EXPECT_FALSE(r["frames"].contains("same-origin")) << r.dump();
  EXPECT_EQ(r["blocked"], json({"frame-src"})) << r.dump();
  const json refused = {{"ok", false}, {"error", "IPC message refused"}};
  const struct {
    const char* frame;
    std::string through_parent;
  } frames[] = {{"about-blank", framed}, {"srcdoc", "unreachable"}, {"srcdoc-same-origin", framed}};
  for (const auto& [frame, through_parent] : frames) {
    SCOPED_TRACE(frame);
    const json& f = r["frames"][frame];
    ASSERT_TRUE(f.is_object()) << r.dump();
    EXPECT_EQ(f["bridge"], "undefined");
    EXPECT_EQ(f["handler"], true);
    EXPECT_EQ(f["through_parent"], through_parent);
    if (through_parent == framed) { EXPECT_TRUE(f["media_through_parent"].is_null()) << f.dump(); }
    ASSERT_EQ(f["replies"].size(), 4u) << f.dump();
    for (const auto& reply : f["replies"]) EXPECT_EQ(json::parse(reply.get<std::string>(), nullptr, false), refused);
  }
  EXPECT_NE(run.output.find("refused an IPC message without the page's key"), std::string::npos) << run.output;
}

TEST_F(FrameworkHarness, ClosingCanBePreventedAndAnAllowedCloseEndsTheApplication) {
  const HarnessRun r = run_harness("window");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(in_order(r.lines, {"loaded /", "loaded /deep/client-route", "close-requested prevented",
                                 "visible-after-prevented-close no", "visible-after-show yes",
                                 "close-requested allowed", "destroyed main", "exit-requested 0", "exit 0",
                                 "plugin-exit"}))
      << r.output;
}

TEST_F(FrameworkHarness, RestartRunsTheExitPathThenStartsTheProgramAgain) {
  const HarnessRun r = run_harness("restart");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_TRUE(in_order(r.lines, {"restarting", "exit-requested 0", "exit 0", "plugin-exit", "plugin-build",
                                 "restarted", "exit-requested 3", "exit 3", "plugin-exit"}))
      << r.output;
}

// An update swaps the program's folder while it runs: the restart starts the
// program now at the path it was started from, not the running image.
TEST_F(FrameworkHarness, ARestartAfterAnUpdateStartsTheProgramNowInstalled) {
  const ::pelko::testing::TempDir dir("pelko-harness-update");
  std::filesystem::create_directories(dir.path() / "installed");
  std::filesystem::create_directories(dir.path() / "update");
  const auto installed = dir.path() / "installed" / "framework_harness";
  std::filesystem::copy_file(PELKO_FRAMEWORK_HARNESS, installed);
  const auto newer = dir.path() / "update" / "framework_harness";
  std::ofstream(newer) << "#!/bin/sh\necho \"new version started $1\"\nexit 5\n";
  std::filesystem::permissions(newer, std::filesystem::perms::owner_all);

  const HarnessRun r = run_harness("restart-updated", std::chrono::seconds(60),
                                   {"PELKO_HARNESS_UPDATE=" + (dir.path() / "update").string()}, installed.string());
  EXPECT_EQ(r.status, 5) << r.output;
  EXPECT_TRUE(in_order(r.lines, {"swapped", "exit-requested 0", "exit 0", "new version started restart-updated"}))
      << r.output;
}

// A WebDriver session reaches the window through the inspector server's
// address: automation starts only where that address is this machine's and
// nobody else listens there, and says it is on whenever it starts.
TEST_F(FrameworkHarness, AutomationStartsOnlyWithAnInspectorAddressOfTheUsersOwn) {
  const HarnessRun plain = run_harness("automation");
  EXPECT_EQ(plain.status, 4) << plain.output;
  EXPECT_NE(plain.output.find("WebKit automation is ON for this run"), std::string::npos) << plain.output;

  const struct {
    std::string address;
    const char* refusal;
  } refused[] = {
      {"0.0.0.0:9222", "must name a numeric loopback address"},
      {"example.com:9222", "must name a numeric loopback address"},
      {"127.0.0.1", "is not an address and port"},
  };
  for (const auto& c : refused) {
    const HarnessRun r = run_harness("automation", std::chrono::seconds(60), {"WEBKIT_INSPECTOR_SERVER=" + c.address});
    EXPECT_EQ(r.status, 1) << c.address << r.output;
    EXPECT_NE(r.output.find(std::string("Automation refused: WEBKIT_INSPECTOR_SERVER ") + c.refusal), std::string::npos)
        << r.output;
  }
  if (pelko::testing::ForeignListener::available()) {
    pelko::testing::ForeignListener foreign;
    const std::string address = "127.0.0.1:" + std::to_string(foreign.port());
    const HarnessRun r = run_harness("automation", std::chrono::seconds(60), {"WEBKIT_INSPECTOR_SERVER=" + address});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Automation refused: the inspector server address " + address +
                            " is held by another user (uid 65534)"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(FrameworkHarness, FailuresWhileBuildingOrSettingUpStopTheProgram) {
  const HarnessRun setup = run_harness("setup-fails");
  EXPECT_EQ(setup.status, 1) << setup.output;
  EXPECT_NE(setup.output.find("error while running the setup hook: setup went wrong"), std::string::npos);
  EXPECT_FALSE(in_order(setup.lines, {"run-event ready"}));

  const HarnessRun build = run_harness("build-fails");
  EXPECT_EQ(build.status, 2) << build.output;
  EXPECT_TRUE(in_order(build.lines, {"build failed: plugin notification failed while the application was built: "
                                     "no notification service"}))
      << build.output;
  EXPECT_FALSE(in_order(build.lines, {"plugin-setup window=yes"}));
}

}  // namespace
}  // namespace pelko::framework::testing
