// The installed copy records: the release package made of this build's
// programs, installed into the test profile's home with its install.sh, its
// launcher started by WebKitWebDriver as a person's desktop starts it. The
// package carries no FFmpeg, so the copy saves with the system's; a meeting is
// recorded, stopped and saved with its audio joined, and nothing is left for
// recovery. Where no FFmpeg can be run, the window says so at start, in words
// that tell what to do. Screenshots under build/screens/installed/.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/recording_window.hpp"
#include "interface/stand_ins.hpp"
#include "platform/process/command.hpp"
#include "platform/process/run.hpp"
#include "support/invoke.hpp"
#include "support/release_package.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class InstalledCopy : public RecordingWindow {
 protected:
  InstalledCopy() { screens_folder_ = "installed"; }

  void prepare_more() override {
    auto copy = install_release_package(profile());
    ASSERT_TRUE(copy) << copy.error().long_form();
    ASSERT_FALSE(fs::exists(copy->folder / "ffmpeg")) << "the package carries an FFmpeg of its own";
    binary_ = copy->launcher;
  }
};

// The installed copy with a summary model: the stand-in Ollama server on
// loopback, saved as the summary model through the application's command.
class InstalledCopyWithASummaryModel : public InstalledCopy {
 protected:
  InstalledCopyWithASummaryModel() : stand_ins_(files_.path()) {}

  void prepare_more() override {
    ASSERT_NO_FATAL_FAILURE(InstalledCopy::prepare_more());
    auto run = invoke(profile(), {"api_save_model_config " + json{{"provider", "ollama"},
                                                                  {"model", StandIns::kOllamaModel},
                                                                  {"whisperModel", "large-v3"},
                                                                  {"apiKey", nullptr},
                                                                  {"ollamaEndpoint", stand_ins_.url()}}
                                                                 .dump()});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_NE(run.reply("api_save_model_config"), nullptr) << run.describe();
    ASSERT_TRUE(run.reply("api_save_model_config")->contains("ok")) << run.describe();
  }

  pelko::testing::TempDir files_{"pelko-installed-summary"};
  StandIns stand_ins_;
};

// The duration of an audio file in seconds (ffprobe), or -1.
double audio_seconds(const fs::path& file) {
  auto out = process::run(process::Command("ffprobe").args(
      {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file.string()}));
  if (!out || !out->success()) return -1;
  try {
    return std::stod(out->stdout_data);
  } catch (...) {
    return -1;
  }
}

TEST_F(InstalledCopyWithASummaryModel, RecordsAMeetingSavesItWithItsAudioCopiesItsTranscriptAndExportsItsSummary) {
  ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();
  shoot("home");
  ASSERT_NO_FATAL_FAILURE(start_recording("installed-"));
  const json folder_reply = call("get_meeting_folder_path");
  ASSERT_EQ(folder_reply["ok"], true) << folder_reply.dump();
  const fs::path folder = folder_reply["value"].get<std::string>();

  ASSERT_NO_FATAL_FAILURE(keep_speaking(kSentence));
  // Three segments at least: the stand-in drafts a summary citing the first and the third.
  ASSERT_TRUE(wait_until("return document.querySelectorAll('" + std::string(kTranscriptRows) + "').length >= 3;", 180s));
  shoot("recording");
  stop_speaking();

  ASSERT_TRUE(click_role("button", "Stop recording"));
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('is_recording').then((on) => on === false);", 120s))
      << output_tail();
  // Saved and opened, as after any stop that kept its audio.
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details') && "
                         "new URLSearchParams(location.search).get('id');",
                         300s))
      << output_tail();
  ASSERT_TRUE(wait_for_role("button", "Copy Transcript", {.limit = 60s})) << output_tail();
  shoot("saved-meeting");
  // The audio was joined into audio.mp4, and nothing waits for a recovery.
  EXPECT_GT(audio_seconds(folder / "audio.mp4"), 0.0) << folder;
  EXPECT_FALSE(fs::exists(folder / ".checkpoints")) << "audio was left in " << folder / ".checkpoints";
  const json interrupted = call("api_get_interrupted_recordings");
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(interrupted["value"].empty()) << interrupted.dump();
  // Its transcript copies on the first click.
  ASSERT_TRUE(click_role("button", "Copy Transcript"));
  ASSERT_TRUE(wait_until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .some((t) => /Transcript copied to clipboard/.test(t.innerText));"))
      << output_tail();
  shoot("transcript-copied");

  // A summary drafted, reviewed, approved and exported into the Download folder.
  ASSERT_TRUE(click_role("button", "Generate Summary")) << output_tail();
  ASSERT_TRUE(wait_for_role("button", "Approve summary", {.limit = 120s})) << output_tail();
  shoot("summary-draft");
  // Every drafted block and action item approved, one at a time: each click
  // is followed until its button is done with (disabled, renamed or gone).
  const std::string approvals = "[...document.querySelectorAll('button[aria-label=\"Approve block\"], "
                                "button[aria-label=\"Approve action item\"]')]";
  // While one change is on its way the page disables every other approval,
  // so each round waits until the page takes the next one (or the summary).
  const std::string next = "return [...document.querySelectorAll('button')].some((b) => "
                           "b.textContent.trim() === 'Approve summary' && !b.disabled) || " +
                           approvals + ".some((b) => !b.disabled && !b.dataset.clicked);";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wait_until(next)) << output_tail();
    auto clicked = pelko().execute("const b = " + approvals + ".find((b) => !b.disabled && !b.dataset.clicked);"
                                   "if (!b) return false; b.dataset.clicked = '1'; b.click(); return true;");
    ASSERT_TRUE(clicked) << clicked.error().long_form();
    if (*clicked != true) break;
    ASSERT_TRUE(wait_until("const b = document.querySelector('[data-clicked=\"1\"]:not([data-done])');"
                           "if (b && b.isConnected && !b.disabled && " + approvals + ".includes(b)) return false;"
                           "if (b) b.dataset.done = '1'; return true;"))
        << output_tail();
  }
  // The summary can be approved once the page has every block's answer: a
  // click before that falls on a disabled button.
  ASSERT_TRUE(wait_until("return [...document.querySelectorAll('button')]"
                         "  .some((b) => b.textContent.trim() === 'Approve summary' && !b.disabled);"))
      << output_tail();
  ASSERT_TRUE(click_role("button", "Approve summary"));
  ASSERT_TRUE(wait_for_role("button", "Summary approved", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_to_open("button", "Export approved summary", "menuitem", "Markdown (.md)"));
  ASSERT_TRUE(click_role("menuitem", "Markdown (.md)"));
  ASSERT_TRUE(wait_until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .some((t) => /Summary exported to/.test(t.innerText));"))
      << output_tail();
  shoot("summary-exported");
  const fs::path downloads = profile().home() / "Downloads";
  std::string exported;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(downloads, ec)) {
          if (entry.path().extension() == ".md" && fs::file_size(entry.path(), ec) > 0) exported = entry.path().filename();
        }
        return !exported.empty();
      },
      30s, 100ms))
      << "no Markdown file in " << downloads;
  // The toast says where the file went: its folder and its name.
  auto toasts = pelko().execute("return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.innerText)"
                                ".join(' | ');");
  ASSERT_TRUE(toasts && toasts->is_string());
  EXPECT_NE(toasts->get<std::string>().find(exported), std::string::npos) << toasts->get<std::string>();
}

class InstalledCopyWithoutFfmpeg : public InstalledCopy {
 protected:
  // A machine without Debian's ffmpeg: the test launch names a program that
  // is not there in place of /usr/bin/ffmpeg.
  InstalledCopyWithoutFfmpeg() {
    screens_folder_ = "installed";
    launch_options_ = {"--ffmpeg", "/nonexistent/ffmpeg"};
  }
};

TEST_F(InstalledCopyWithoutFfmpeg, TheWindowSaysAtStartThatRecordingsCannotBeSavedAndHowToFixIt) {
  // The notice is a native message dialog over the window; Return closes it.
  ASSERT_TRUE(confirm_native_dialog("Pelko cannot save recordings")) << output_tail();
  // The rest of the application is there.
  ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();
  shoot("without-ffmpeg");

  // A start anyway is refused, and the page says why and what to install;
  // no recording runs whose every checkpoint would fail.
  ASSERT_TRUE(click_to_open("button", "Start recording", "dialog", "Before you record"));
  ASSERT_TRUE(click_role("button", "I confirm participants are informed — start recording"));
  ASSERT_TRUE(confirm_native_dialog("Confirm recording permission"));
  ASSERT_TRUE(wait_until("const a = [...document.querySelectorAll('[role=alert]')]"
                         "  .find((e) => e.innerText.includes('Recording Needs FFmpeg'));"
                         "return !!a && a.innerText.includes('FFmpeg is not installed, and Pelko needs it to save the "
                         "audio of a recording. Install it with \"sudo apt install ffmpeg\" (Debian\\'s ffmpeg "
                         "package), then start Pelko again.');",
                         60s))
      << output_tail();
  shoot("without-ffmpeg-start-refused");
  const json state = call("get_recording_state");
  EXPECT_EQ(state["value"]["is_recording"], false) << state.dump();
}

// A new user's first start of the installed copy on a machine without the
// internet: the guide's downloads fail (both model hosts refuse every
// connection), and the guide still ends in the application.
class InstalledCopyInAFreshHome : public InstalledCopy {
 protected:
  InstalledCopyInAFreshHome() { take_tour_ = false; }
  // Nothing is prepared but the installation: no database, no guide done.
  void prepare_profile() override {
    hosts_.emplace(hosts_dir_.path(), GuideHosts::Reach::unreachable);
    launch_options_ = hosts_->launch_options();
  }

  pelko::testing::TempDir hosts_dir_{"pelko-installed-first-run"};
  std::optional<GuideHosts> hosts_;
};

TEST_F(InstalledCopyInAFreshHome, TheFirstRunWithoutTheInternetEndsInTheApplication) {
  ASSERT_TRUE(wait_for_role("heading", "Welcome to Pelko", {.limit = 60s})) << output_tail();
  shoot("first-run-1-welcome");
  ASSERT_TRUE(click_role("button", "Get Started"));
  ASSERT_TRUE(wait_for_role("heading", "Setup Overview"));
  shoot("first-run-2-overview");
  ASSERT_TRUE(click_role("button", "Let's Go"));
  ASSERT_TRUE(wait_for_role("heading", "Getting things ready"));
  ASSERT_TRUE(wait_for_role("button", "Continue without the missing models", {.limit = 120s})) << output_tail();
  shoot("first-run-3-downloads-failed");
  ASSERT_TRUE(click_role("button", "Continue without the missing models"));
  ASSERT_TRUE(wait_for_role("heading", "Welcome back", {.limit = 60s})) << output_tail();
  shoot("first-run-4-home");
  // The sample meeting is there to look around in.
  const json meetings = call("api_get_meetings");
  ASSERT_EQ(meetings["ok"], true) << meetings.dump();
  EXPECT_FALSE(meetings["value"].empty()) << meetings.dump();
}

}  // namespace
}  // namespace pelko::test
