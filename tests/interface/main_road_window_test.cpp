// The main road through the real `pelko` window, walked once end to end as a
// new user walks it: the first-run guide on a fresh profile downloads both
// models from stand-in hosts and the tour's welcome is skipped; the test
// sound server's devices are chosen in the settings and the stand-in Ollama
// server becomes the summary model; a meeting is recorded with espeak-ng
// speech and its live transcript, stopped and saved; its speakers are
// separated with models downloaded from a stand-in host; a summary is drafted,
// reviewed and approved, and exported to Markdown; the sidebar's search finds
// the meeting by a word of its transcript, and its delete removes it from the
// list and from the database. Each step is kept as a screenshot under
// build/screens/e2e/.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interface/recording_window.hpp"
#include "interface/stand_ins.hpp"
#include "support/page_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string page_shows(const std::string& needle) {
  return "return document.body.innerText.includes(" + json(needle).dump() + ");";
}

class MainRoadInTheWindow : public RecordingWindow {
 protected:
  MainRoadInTheWindow() : stand_ins_(files_.path()) {
    screens_folder_ = "e2e";
    take_tour_ = true;
  }

  // Nothing is done beforehand: the window starts on an empty profile, with
  // the stand-in hosts of both guide downloads and of the diarization models
  // named for this run.
  void prepare_profile() override {
    hosts_.emplace(files_.path());
    launch_options_ = hosts_->launch_options();
    launch_options_.insert(launch_options_.end(), {"--diarization-manifest", stand_ins_.manifest().string()});
  }

  // A failed step leaves a picture of where the road ended (when a window
  // started: one that did not has printed nothing).
  void TearDown() override {
    if (HasFailure() && !output_tail().empty()) shoot("failed");
    RecordingWindow::TearDown();
  }

  // Toasts cover what is under them, for a person too, who closes them. Each
  // is closed from the keyboard: a click on a toast that leaves on its own
  // just then would land on what lies under it.
  void close_toasts() {
    for (int i = 0; i < 10; ++i) {
      auto close = pelko().execute("return document.querySelector('[data-sonner-toast] button[aria-label=\"Close toast\"]');");
      if (!close || !close->is_object() || close->empty()) break;
      (void)pelko().type(close->begin().value().get<std::string>(), "\xEE\x80\x87");  // Return; it may be gone already
    }
    ASSERT_TRUE(wait_until("return !document.querySelector('[data-sonner-toast]');", 30s));
  }

  // Clicks the element the script `finder` (a function body) returns.
  ::testing::AssertionResult click_found(const std::string& finder) {
    auto found = pelko().execute("return (() => {" + finder + "})() || null;");
    if (!found || !found->is_object() || found->empty()) {
      return ::testing::AssertionFailure() << "nothing found by: " << finder;
    }
    auto clicked = pelko().click(found->begin().value().get<std::string>());
    if (!clicked) return ::testing::AssertionFailure() << clicked.error().long_form();
    return ::testing::AssertionSuccess();
  }

  // Keeps the window as a person sees it once what was moving came to rest: a
  // picture of a dialog or a page mid-fade shows neither state. Endless
  // animations (a pulsing dot, a spinner) are part of the rest.
  void shoot_settled(const std::string& name) {
    (void)wait_until(std::string("return ") + kPageSettled + ";", 5s);
    shoot(name);
  }

  // Scrolls the summary's row of review buttons to the top of its pane, so
  // that the blocks under it are in the picture.
  void show_summary() {
    auto r = pelko().execute(
        "const b = [...document.querySelectorAll('button')].find((b) => "
        "['Approve summary', 'Summary approved'].includes(b.textContent.trim()));"
        "if (b) b.parentElement.scrollIntoView({ block: 'start' }); return Boolean(b);");
    ASSERT_TRUE(r && *r == true) << "no summary to show";
  }

  fs::path downloads() const { return profile().home() / "Downloads"; }

  pelko::testing::TempDir files_{"pelko-main-road"};
  StandIns stand_ins_;
  std::optional<GuideHosts> hosts_;
};

TEST_F(MainRoadInTheWindow, ANewUserRecordsReviewsExportsFindsAndDeletesAMeeting) {
  // The first-run guide, both downloads from the stand-in hosts.
  ASSERT_TRUE(wait_for_role("heading", "Welcome to Pelko", {.limit = 60s})) << output_tail();
  shoot_settled("01-welcome");
  ASSERT_TRUE(click_role("button", "Get Started"));
  ASSERT_TRUE(click_role("button", "Let's Go"));
  ASSERT_TRUE(wait_for_role("heading", "Getting things ready"));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[role=img][aria-label=Downloaded]').length === 2;", 180s))
      << output_tail();
  shoot_settled("02-models-downloaded");
  ASSERT_TRUE(click_role("button", "Continue"));

  // The main interface offers the tour; skipped the way a person does.
  ASSERT_TRUE(wait_for_role("dialog", "This is what Pelko does.", {.limit = 60s})) << output_tail();
  // The sample meeting behind it loads on its own time.
  EXPECT_TRUE(wait_until("return document.querySelector('h1')?.textContent.trim() === 'Sample — Q3 launch planning';"));
  shoot_settled("03-tour-welcome");
  ASSERT_TRUE(click_role("button", "Skip — start my own recording"));
  ASSERT_TRUE(wait_until("return !document.querySelector('[role=dialog]');"));
  shoot_settled("04-tour-skipped");
  const json status = call("get_onboarding_status");
  EXPECT_EQ(status["value"]["completed"], true) << status.dump();

  // The recording devices: this test's null sinks, chosen in the settings.
  ASSERT_TRUE(click_role("link", "Settings", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_role("tab", "Recordings"));
  const std::string mic = devices().microphone();
  const std::string system = devices().system();
  ASSERT_NO_FATAL_FAILURE(choose("Microphone", devices().prefix + "_mic"));
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('get_recording_preferences')"
                         ".then((p) => p && p.preferred_mic_device === " + json(mic).dump() + ");"))
      << output_tail();
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_NO_FATAL_FAILURE(choose("System Audio", devices().prefix + "_speakers"));
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('get_recording_preferences')"
                         ".then((p) => p && p.preferred_system_device === " + json(system).dump() + ");"))
      << output_tail();
  shoot_settled("05-recording-devices");

  // The summary model: the stand-in Ollama server instead of the built-in
  // model, whose random weights cannot write a summary.
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_TRUE(click_role("tab", "Summary"));
  ASSERT_NO_FATAL_FAILURE(choose("Provider", "Ollama"));
  ASSERT_TRUE(click_role("button", "Custom Endpoint (optional)"));
  auto endpoint = pelko().wait_for_element("input[type=url]", {.displayed = true});
  ASSERT_TRUE(endpoint) << endpoint.error().long_form();
  ASSERT_TRUE(pelko().click(*endpoint));
  ASSERT_TRUE(pelko().type(*endpoint, stand_ins_.url()));
  ASSERT_TRUE(click_role("button", "Fetch Models"));
  ASSERT_TRUE(wait_until(page_shows(StandIns::kOllamaModel), 60s)) << output_tail();
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_TRUE(click_role("button", std::string(StandIns::kOllamaModel) + "…"));
  ASSERT_TRUE(click_role("button", "Save"));
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('api_get_model_config').then((c) => "
                         "c.provider === 'ollama' && c.model === " + json(StandIns::kOllamaModel).dump() + ");",
                         60s))
      << output_tail();
  shoot_settled("06-summary-model");

  // A recording from the home page: speech into the chosen microphone, its
  // live transcript (three segments at least, which the summary cites), stop.
  ASSERT_TRUE(click_role("link", "Home"));
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  // The home page slides in and enables its record button once it knows no
  // recording runs; a click before either would go nowhere.
  ASSERT_TRUE(wait_until(std::string("return ") + kPageSettled +
                         " && !!document.querySelector('button[aria-label=\"Start recording\"]:not(:disabled)');"))
      << output_tail();
  ASSERT_NO_FATAL_FAILURE(start_recording("07-"));
  const json name = call("get_recording_meeting_name");
  ASSERT_TRUE(name["value"].is_string()) << name.dump();
  const std::string title = name["value"];
  ASSERT_NO_FATAL_FAILURE(keep_speaking(kSentence));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('" + std::string(kTranscriptRows) + "').length >= 3;", 180s))
      << output_tail();
  EXPECT_TRUE(pelko().wait_for_text(kTranscriptRows, "hello world."));
  shoot_settled("08-recording");
  stop_speaking();
  ASSERT_TRUE(click_role("button", "Stop recording"));
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details') && "
                         "new URLSearchParams(location.search).get('id');",
                         300s))
      << output_tail();
  auto id = pelko().execute("return new URLSearchParams(location.search).get('id');");
  ASSERT_TRUE(id && id->is_string());
  const std::string meeting_id = id->get<std::string>();
  ASSERT_TRUE(wait_until("return document.querySelector('h1')?.textContent.trim() === " + json(title).dump() + ";"));
  ASSERT_TRUE(pelko().wait_for_text("main", "hello world."));
  const json saved = call("api_get_meeting", {{"meetingId", meeting_id}});
  ASSERT_GE(saved["value"]["transcripts"].size(), 3u) << saved.dump();
  shoot_settled("09-saved-meeting");

  // Speakers: the models downloaded from the stand-in host, then the pass
  // over the recording. One espeak voice may count as one speaker or none.
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_TRUE(click_role("button", "Download models (35 MB)", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_role("button", "Identify speakers", {.limit = 120s})) << output_tail();
  ASSERT_TRUE(wait_until("const p = document.querySelector('[data-testid=speakers-panel]'); return p && "
                         "(p.innerText.includes('separated on-device') || "
                         "p.innerText.includes('no distinct speakers were separated'));",
                         120s))
      << output_tail();
  shoot_settled("10-speakers");

  // A summary drafted by the stand-in Ollama server, reviewed and approved.
  ASSERT_TRUE(click_role("button", "Generate Summary")) << output_tail();
  ASSERT_TRUE(wait_for_role("button", "Approve summary", {.limit = 120s})) << output_tail();
  ASSERT_TRUE(wait_until(page_shows("The figures go out tomorrow.")));
  EXPECT_FALSE(stand_ins_.chats().empty());
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_NO_FATAL_FAILURE(show_summary());
  shoot_settled("11-summary-draft");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_until("return [...document.querySelectorAll('button[aria-label=\"Approve block\"]')]"
                           ".some((b) => !b.disabled);"));
    ASSERT_TRUE(click_found("return [...document.querySelectorAll('button[aria-label=\"Approve block\"]')]"
                            ".find((b) => !b.disabled);"));
  }
  ASSERT_TRUE(click_role("button", "Approve action item"));
  ASSERT_TRUE(click_role("button", "Approve summary"));
  ASSERT_TRUE(wait_for_role("button", "Summary approved", {.limit = 60s})) << output_tail();
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_NO_FATAL_FAILURE(show_summary());
  shoot_settled("12-summary-approved");

  // Exported to Markdown into the Download folder.
  ASSERT_TRUE(click_to_open("button", "Export approved summary", "menuitem", "Markdown (.md)"));
  ASSERT_TRUE(click_role("menuitem", "Markdown (.md)"));
  ASSERT_TRUE(wait_until(page_shows("Summary exported to"))) << output_tail();
  shoot_settled("13-exported");
  std::vector<fs::path> exported;
  (void)eventually(
      [&] {
        exported.clear();
        if (fs::is_directory(downloads())) {
          for (const auto& f : fs::directory_iterator(downloads())) {
            if (f.path().extension() == ".md" && fs::file_size(f.path()) > 0) exported.push_back(f.path());
          }
        }
        return !exported.empty();
      },
      10s, 100ms);
  ASSERT_EQ(exported.size(), 1u) << downloads();
  const std::string markdown = read_file(exported[0]);
  EXPECT_NE(markdown.find("The budget for the new office stays as planned."), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("Send the figures"), std::string::npos) << markdown;

  // The sidebar's search finds the meeting by a word of its transcript; the
  // hit opens it at that segment.
  ASSERT_NO_FATAL_FAILURE(close_toasts());
  ASSERT_TRUE(click_role("button", "Expand sidebar"));
  auto search = wait_for_role("textbox", "Search meeting evidence");
  ASSERT_TRUE(search) << search.error().long_form();
  ASSERT_TRUE(pelko().click(*search));
  ASSERT_TRUE(pelko().type(*search, "hello"));
  ASSERT_TRUE(wait_for_role("button", "Open source in " + title + "…", {.limit = 60s})) << output_tail();
  shoot_settled("14-search");
  ASSERT_TRUE(click_role("button", "Open source in " + title + "…"));
  ASSERT_TRUE(wait_until("const row = document.querySelector('[data-highlighted]'); "
                         "return document.querySelector('h1')?.textContent.trim() === " + json(title).dump() +
                         " && row && row.innerText.includes('hello world.');"))
      << output_tail();
  shoot_settled("15-search-hit-opened");

  // Deleted from the sidebar after its confirmation: gone from the list and
  // from the database.
  ASSERT_TRUE(click_role("button", "Clear meeting search"));
  const std::string row = "[...document.querySelectorAll('[data-testid=meeting-row]')].find((r) => "
                          "r.textContent.trim() === " + json(title).dump() + ")";
  ASSERT_TRUE(wait_until("return !!" + row + ";"));
  ASSERT_TRUE(click_found("return " + row + "?.querySelector('button[aria-label=\"Delete meeting\"]');"));
  ASSERT_TRUE(wait_for_role("dialog", "Confirm Delete")) << output_tail();
  shoot_settled("16-delete-confirmation");
  ASSERT_TRUE(click_role("button", "Delete"));
  ASSERT_TRUE(wait_until("return !document.querySelector('[role=dialog]') && !" + row + ";", 60s)) << output_tail();
  const json meetings = call("api_get_meetings");
  ASSERT_EQ(meetings["ok"], true) << meetings.dump();
  for (const auto& m : meetings["value"]) EXPECT_NE(m.value("id", ""), meeting_id) << meetings.dump();
  shoot_settled("17-deleted");
}

}  // namespace
}  // namespace pelko::test
