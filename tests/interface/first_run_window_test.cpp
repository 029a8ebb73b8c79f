// A first run in the real window, as a new user goes through it: the
// first-run guide on a fresh profile downloads the transcription model and the
// recommended summary model from stand-in hosts on loopback (trusted through
// --parakeet-manifest and --builtin-ai-manifest), finishes and reloads into the
// main interface; the product tour runs over the sample meeting; the Action
// Center, every section of the settings page and the About dialog load.
// Pictures of each step are kept in build/screens/first-run/.
//
// The same guide on a machine without the internet (both hosts refuse every
// connection): each failure is said once, in plain words, Try Again stays,
// the person goes on into the application, the stored record says which
// models are missing, and a recording asks for the missing model. Its
// pictures are in build/screens/first-run-offline/.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "interface/recording_window.hpp"
#include "interface/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class FirstRunInTheWindow : public RecordingWindow {
 protected:
  FirstRunInTheWindow() {
    screens_folder_ = "first-run";
    take_tour_ = true;
  }

  // Nothing of the guide's work is done beforehand: the window starts on an
  // empty profile, with the stand-in hosts named for this run.
  void prepare_profile() override {
    hosts_.emplace(dir_.path());
    launch_options_ = hosts_->launch_options();
  }

  // Clicks the button inside `within` (a selector) whose text is `text`.
  ::testing::AssertionResult click_text(const std::string& within, const std::string& text) {
    const std::string find = "const root = document.querySelector(arguments[0]); if (!root) return null;"
                             "return [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === "
                             "arguments[1]) || null;";
    std::string button;
    const bool found = eventually(
        [&] {
          auto r = pelko().execute(find, json::array({within, text}));
          if (!r || !r->is_object() || r->empty()) return false;
          button = r->begin().value().get<std::string>();
          return true;
        },
        10s, 100ms);
    if (!found) return ::testing::AssertionFailure() << "no button \"" << text << "\" in " << within << "\n" << output_tail();
    auto clicked = pelko().click(button);
    if (clicked) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "click on " << text << ": " << clicked.error().long_form();
  }

  pelko::testing::TempDir dir_{"pelko-first-run"};
  std::optional<GuideHosts> hosts_;
};

TEST_F(FirstRunInTheWindow, TheGuideSetsUpTheModelsTheTourShowsTheSampleAndEverySettingsSectionLoads) {
  // Welcome, then the overview of what is downloaded.
  ASSERT_TRUE(wait_for_role("heading", "Welcome to Pelko", {.limit = 60s})) << output_tail();
  shoot("1-welcome");
  ASSERT_TRUE(click_role("button", "Get Started"));
  ASSERT_TRUE(wait_for_role("heading", "Setup Overview"));
  shoot("2-overview");
  // Every download toast that shows, kept: toasts leave after a while.
  ASSERT_TRUE(pelko().execute(
      "window.__downloads = [];"
      "new MutationObserver(() => document.querySelectorAll('[data-testid=download-toast]').forEach((t) => {"
      "  if (!window.__downloads.includes(t.textContent)) window.__downloads.push(t.textContent); }))"
      ".observe(document.body, {childList: true, subtree: true, characterData: true});"
      "return null;"));
  ASSERT_TRUE(click_role("button", "Let's Go"));

  // Both downloads run from the stand-in hosts and end; then the guide may finish.
  ASSERT_TRUE(wait_for_role("heading", "Getting things ready"));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[role=img][aria-label=Downloaded]').length === 2;", 180s))
      << output_tail();
  shoot("3-downloaded");
  EXPECT_TRUE(hosts_->parakeet_asked());
  EXPECT_TRUE(hosts_->summary_asked());
  auto toasts = pelko().execute("return window.__downloads.join(' | ');");
  ASSERT_TRUE(toasts);
  EXPECT_NE(toasts->get<std::string>().find("Transcription Model (Parakeet)"), std::string::npos) << toasts->dump();
  ASSERT_TRUE(click_role("button", "Continue"));

  // The guide's completion reloads into the main interface, which offers the
  // tour over the sample meeting.
  ASSERT_TRUE(wait_for_role("dialog", "This is what Pelko does.", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details');"));
  shoot("4-tour-welcome");
  const json status = call("get_onboarding_status");
  ASSERT_TRUE(status["ok"] == true) << status.dump();
  EXPECT_EQ(status["value"]["completed"], true) << status.dump();
  const json summary = call("api_get_model_config");
  EXPECT_EQ(summary["value"]["provider"], "builtin-ai") << summary.dump();
  EXPECT_EQ(summary["value"]["model"], "qwen3.5:2b") << summary.dump();
  const json transcription = call("api_get_transcript_config");
  EXPECT_EQ(transcription["value"]["provider"], "parakeet") << transcription.dump();
  EXPECT_TRUE(fs::exists(profile().app_data_dir() / "models" / "summary"));

  // The tour's three steps, each pointing at its part of the sample meeting.
  ASSERT_TRUE(click_role("button", "Take a 30-second tour"));
  const char* anchors[] = {"transcript-panel", "summary-approve-block", "record-button"};
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    const std::string card = "[role=dialog][aria-label='Product tour, step " + std::to_string(step) + " of 3']";
    ASSERT_TRUE(wait_until("return !!document.querySelector(\"" + card + "\");")) << output_tail();
    ASSERT_TRUE(wait_until(std::string("return !!document.querySelector('[data-tour=\"") + anchors[step - 1] +
                           "\"]');"));
    shoot("5-tour-step-" + std::to_string(step));
    ASSERT_TRUE(click_text(card, step < 3 ? "Next" : "Start recording"));
  }
  ASSERT_TRUE(wait_until("return !document.querySelector('[role=dialog]') && "
                         "localStorage.getItem('pelko.onboardingTourCompleted') === '1';"));

  // The Action Center.
  ASSERT_TRUE(click_role("link", "Open Action Center"));
  ASSERT_TRUE(wait_for_role("heading", "Action Center"));
  shoot("6-action-center");

  // Every section of the settings page loads.
  ASSERT_TRUE(click_role("link", "Settings"));
  ASSERT_TRUE(wait_for_role("heading", "Settings"));
  const struct {
    const char* tab;
    const char* shows;
  } sections[] = {
      {"General", "Replay product tour"},
      {"Recordings", "Save"},
      {"Transcription", "Parakeet"},
      {"Summary", "Built-in"},
      {"Beta", "These features are still being tested."},
  };
  for (const auto& s : sections) {
    SCOPED_TRACE(s.tab);
    ASSERT_TRUE(click_role("tab", s.tab));
    ASSERT_TRUE(wait_until(std::string("const p = document.querySelector('[role=tabpanel][data-state=active]');"
                                       "return p && p.innerText.includes(") +
                           json(s.shows).dump() + ");"))
        << output_tail();
    shoot(std::string("7-settings-") + s.tab);
  }

  // About.
  ASSERT_TRUE(click_role("button", "About Pelko"));
  ASSERT_TRUE(wait_for_role("dialog", "About Pelko"));
  shoot("8-about");
}

class FirstRunWithoutTheInternet : public FirstRunInTheWindow {
 protected:
  FirstRunWithoutTheInternet() {
    screens_folder_ = "first-run-offline";
    take_tour_ = false;
  }
  void prepare_profile() override {
    hosts_.emplace(dir_.path(), GuideHosts::Reach::unreachable);
    launch_options_ = hosts_->launch_options();
  }

  // The text of the download card named `name`.
  std::string card_text(const std::string& name) {
    auto text = pelko().execute("const c = document.querySelector(`section[aria-label='${arguments[0]}']`);"
                                "return c ? c.innerText : '';",
                                json::array({name}));
    return text && text->is_string() ? text->get<std::string>() : "";
  }
  // Whether both cards show their failure.
  std::string both_failed() {
    return "return ['Transcription Engine', 'Summary Engine'].every((n) => {"
           "  const c = document.querySelector(`section[aria-label='${n}']`);"
           "  return c && c.querySelector('[role=alert]'); });";
  }
};

TEST_F(FirstRunWithoutTheInternet, AFailedDownloadIsSaidOnceKeepsTryAgainAndTheApplicationOpensWithoutIt) {
  ASSERT_TRUE(wait_for_role("heading", "Welcome to Pelko", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_role("button", "Get Started"));
  ASSERT_TRUE(wait_for_role("heading", "Setup Overview"));
  // Every toast that shows, kept: a failure the cards say must not be said again.
  ASSERT_TRUE(pelko().execute(
      "window.__toasts = [];"
      "new MutationObserver(() => document.querySelectorAll('[data-sonner-toast]').forEach((t) => {"
      "  if (!window.__toasts.includes(t.innerText)) window.__toasts.push(t.innerText); }))"
      ".observe(document.body, {childList: true, subtree: true, characterData: true});"
      "return null;"));
  ASSERT_TRUE(click_role("button", "Let's Go"));
  ASSERT_TRUE(wait_for_role("heading", "Getting things ready"));
  ASSERT_TRUE(wait_until(both_failed(), 120s)) << output_tail();
  shoot("1-downloads-failed");

  // Each card says what failed and why in plain words, without host or file
  // names, and keeps Try Again.
  for (const std::string name : {"Transcription Engine", "Summary Engine"}) {
    SCOPED_TRACE(name);
    const std::string text = card_text(name);
    EXPECT_NE(text.find("could not reach the download server"), std::string::npos) << text;
    EXPECT_NE(text.find("Try Again"), std::string::npos) << text;
    for (const char* detail : {"127.0.0.1", "http", ".onnx", ".gguf", "curl", "Network error"}) {
      EXPECT_EQ(text.find(detail), std::string::npos) << detail << " in: " << text;
    }
  }
  // A second try fails the same way and is said the same once.
  ASSERT_TRUE(pelko().execute("document.querySelector(\"section[aria-label='Transcription Engine'] [role=alert] "
                              "button\").click(); return null;"));
  ASSERT_TRUE(wait_until(both_failed(), 60s)) << output_tail();
  EXPECT_NE(card_text("Transcription Engine").find("Try Again"), std::string::npos);

  // Continue is a button that works, not a spinner: the person goes on.
  auto go_on = wait_for_role("button", "Continue without the missing models");
  ASSERT_TRUE(go_on) << go_on.error().long_form() << "\n" << output_tail();
  shoot("2-continue-offered");
  auto toasts = pelko().execute("return window.__toasts;");
  ASSERT_TRUE(toasts);
  for (const auto& t : *toasts) {
    const std::string text = t.get<std::string>();
    EXPECT_EQ(text.find("fail"), std::string::npos) << "said again in a toast: " << text;
    EXPECT_EQ(text.find("Fail"), std::string::npos) << "said again in a toast: " << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << "said again in a toast: " << text;
  }
  ASSERT_TRUE(click_role("button", "Continue without the missing models"));

  // Into the application, the record saying what is on disk.
  ASSERT_TRUE(wait_for_role("heading", "Welcome back", {.limit = 60s})) << output_tail();
  shoot("3-home-without-models");
  // Home counts the sample's action items as the Action Center does, and says what it counts.
  ASSERT_TRUE(wait_until("const s = document.querySelector('section[aria-labelledby=open-action-items]');"
                         "return s && s.innerText.includes('1 approved') && s.innerText.includes('3 awaiting review');"))
      << output_tail();
  ASSERT_TRUE(click_role("link", "Open Action Center"));
  ASSERT_TRUE(wait_for_role("heading", "Action Center"));
  ASSERT_TRUE(wait_until("const c = document.querySelector('[data-testid=approved-count]');"
                         "return c && c.innerText === '1 approved';"))
      << output_tail();
  shoot("3b-action-center");
  ASSERT_TRUE(click_role("link", "Home"));
  ASSERT_TRUE(wait_for_role("heading", "Welcome back"));
  const json status = call("get_onboarding_status");
  ASSERT_TRUE(status["ok"] == true) << status.dump();
  EXPECT_EQ(status["value"]["completed"], true) << status.dump();
  EXPECT_EQ(status["value"]["model_status"]["parakeet"], "not_downloaded") << status.dump();
  EXPECT_EQ(status["value"]["model_status"]["summary"], "not_downloaded") << status.dump();

  // A recording needs the transcription model: it says so and offers its download.
  ASSERT_TRUE(click_to_open("button", "Start recording", "dialog", "Before you record"));
  ASSERT_TRUE(click_role("button", "I confirm participants are informed — start recording"));
  ASSERT_TRUE(wait_until("const d = document.querySelector('[role=dialog]');"
                         "return d && d.innerText.includes('Transcription model setup required') &&"
                         "  [...d.querySelectorAll('button')].some((b) => /Download/.test(b.innerText));"))
      << output_tail();
  shoot("4-recording-asks-for-the-model");
  ASSERT_TRUE(click_role("button", "Cancel"));

  // What the settings and the About dialog say is true of this machine: the
  // chosen transcription model is not said to be in use while it is missing,
  // recordings are named as they are saved, and the platform is this one.
  ASSERT_TRUE(click_role("link", "Settings"));
  ASSERT_TRUE(wait_for_role("heading", "Settings"));
  const auto panel_text = [&] {
    auto text = pelko().execute(
        "const p = document.querySelector('[role=tabpanel][data-state=active]'); return p ? p.innerText : '';");
    return text && text->is_string() ? text->get<std::string>() : std::string();
  };
  ASSERT_TRUE(click_role("tab", "Transcription"));
  ASSERT_TRUE(wait_until("const p = document.querySelector('[role=tabpanel][data-state=active]');"
                         "return p && p.innerText.includes('for transcription');"))
      << output_tail();
  shoot("5-transcription-model-missing");
  EXPECT_EQ(panel_text().find("Using Lightning for transcription"), std::string::npos) << panel_text();
  EXPECT_NE(panel_text().find("not downloaded yet"), std::string::npos) << panel_text();
  ASSERT_TRUE(click_role("tab", "Recordings"));
  ASSERT_TRUE(wait_until("const p = document.querySelector('[role=tabpanel][data-state=active]');"
                         "return p && p.innerText.includes('File Format');"))
      << output_tail();
  shoot("6-recordings");
  EXPECT_EQ(panel_text().find("recording_YYYYMMDD_HHMMSS"), std::string::npos) << panel_text();
  EXPECT_NE(panel_text().find("audio.mp4"), std::string::npos) << panel_text();
  // Without an Ollama server the Ollama pane's texts name a "Fetch Models" button: it is there to press.
  ASSERT_TRUE(click_role("tab", "Summary"));
  ASSERT_NO_FATAL_FAILURE(choose("Provider", "Ollama"));
  ASSERT_TRUE(wait_until("const p = document.querySelector('[role=tabpanel][data-state=active]');"
                         "return p && p.innerText.includes('click \"Fetch Models\"');",
                         60s))
      << output_tail();
  ASSERT_TRUE(pelko().execute("const b = [...document.querySelectorAll('button')]"
                              "  .find((e) => e.innerText.trim() === 'Fetch Models');"
                              "if (b) b.scrollIntoView({block: 'center'}); return null;"));
  shoot("6b-ollama-without-server");
  EXPECT_TRUE(has_role("button", "Fetch Models")) << panel_text();
  ASSERT_TRUE(click_role("button", "About Pelko"));
  ASSERT_TRUE(wait_for_role("dialog", "About Pelko"));
  shoot("7-about");
  auto about = pelko().execute("return document.querySelector('[role=dialog]').innerText;");
  ASSERT_TRUE(about && about->is_string());
  for (const char* elsewhere : {"Windows", "macOS"}) {
    EXPECT_EQ(about->get<std::string>().find(elsewhere), std::string::npos) << about->get<std::string>();
  }
  EXPECT_NE(about->get<std::string>().find("Linux"), std::string::npos) << about->get<std::string>();
}

}  // namespace
}  // namespace pelko::test
