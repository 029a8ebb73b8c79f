// What the real window says while a recording goes wrong and while it stops:
// the application records from a sound server of this test's own, which the
// test kills during the recording (as a crashing sound server goes), so the
// back end reports the error and the page must show it; then the stop's
// stages show, with what is left and how long so far, until the meeting is
// saved, and the page never claims a recording that listens for speech.
// A stop whose audio could not be saved (FFmpeg fails) still stops: the
// meeting is saved with its transcript, the window says what was lost, and
// the next recording starts.
// And on this desktop without a tray host, closing the window while the
// recording runs minimises it (quitting would end the recording) and says so;
// once the meeting is saved, closing the window quits.
// Pictures are kept in build/screens/recording-problems/.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>
#include <csignal>

#include "app_e2e/support/x11_windows.hpp"
#include "interface/recording_window.hpp"
#include "support/own_sound_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whether process `pid` has ended (gone, or a zombie waiting for its parent).
bool ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren == std::string::npos || (paren + 2 < line.size() && line[paren + 2] == 'Z');
}

class RecordingProblemsInTheWindow : public RecordingWindow {
 protected:
  RecordingProblemsInTheWindow() {
    screens_folder_ = "recording-problems";
    const auto description = [](const std::string& name) { return " " + name + "_properties=device.description="; };
    server_.emplace(dir_.path(), std::vector<std::string>{
                                     "module-null-sink sink_name=" + devices().speakers_sink() + description("sink") +
                                         devices().speakers_sink(),
                                     "module-null-sink sink_name=" + devices().microphone_sink() + description("sink") +
                                         devices().microphone_sink(),
                                     "module-remap-source master=" + devices().microphone_sink() +
                                         ".monitor source_name=" + devices().prefix + "_mic" + description("source") +
                                         devices().prefix + "_mic",
                                 });
  }
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/with-test-services)";
    ASSERT_TRUE(server_->start()) << "pulseaudio did not start";
    RecordingWindow::SetUp();
  }
  std::string sound_server() const override { return server_->address(); }

  // The recording's length as the back end has it, in seconds.
  double recorded_seconds() {
    const json state = call("get_recording_state");
    return state["value"].is_object() && state["value"]["recording_duration"].is_number()
               ? state["value"]["recording_duration"].get<double>()
               : 0.0;
  }

  pelko::testing::TempDir dir_{"pelko-recording-problems"};
  std::optional<pelko::testing::OwnSoundServer> server_;
};

TEST_F(RecordingProblemsInTheWindow, ALostSoundServerIsShownAndTheStopShowsItsStagesUntilTheMeetingIsSaved) {
  ASSERT_NO_FATAL_FAILURE(start_recording());
  keep_speaking(kSentence);
  ASSERT_TRUE(wait_until("return document.querySelectorAll('" + std::string(kTranscriptRows) + "').length >= 1;", 120s))
      << output_tail();
  stop_speaking();

  // The sound server goes away: the page says so while the recording runs.
  server_->stop();
  ASSERT_TRUE(wait_until("const a = [...document.querySelectorAll('[role=alert]')]"
                         "  .find((e) => e.innerText.includes('Problem with the recording'));"
                         "return a && a.innerText.includes('The sound server is not running');",
                         60s))
      << output_tail();
  shoot("1-sound-server-lost");
  ASSERT_TRUE(server_->start()) << "pulseaudio did not start again";
  // Once it is back, so is the capture, and the page says so apart from the problems.
  ASSERT_TRUE(wait_until("const s = [...document.querySelectorAll('[role=status]')]"
                         "  .find((e) => e.innerText.startsWith('Capture is back'));"
                         "return s && s.innerText.includes('The sound server is running again');",
                         120s))
      << output_tail();
  auto problems = pelko().execute("const a = [...document.querySelectorAll('[role=alert]')]"
                                  "  .find((e) => e.innerText.includes('Problem with the recording'));"
                                  "return a ? a.innerText : '';");
  ASSERT_TRUE(problems) << problems.error().long_form();
  EXPECT_EQ(problems->get<std::string>().find("Capture is back"), std::string::npos) << problems->dump();
  shoot("1b-capture-back");

  // Every state of the stop's card, and whether the page claimed to be listening.
  ASSERT_TRUE(pelko().execute(
      "window.__stop = []; window.__listening = false;"
      "new MutationObserver(() => {"
      "  const card = document.querySelector('section[aria-labelledby=stop-progress-title]');"
      "  if (card && window.__stop[window.__stop.length - 1] !== card.innerText) window.__stop.push(card.innerText);"
      "  if (document.body.innerText.includes('Listening for speech')) window.__listening = true;"
      "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
      "return null;"));
  ASSERT_TRUE(click_role("button", "Stop recording"));
  ASSERT_TRUE(wait_until("return window.__stop.some((t) => t.includes('Stopping the recording'));", 60s))
      << output_tail();
  // The last step, the meeting's save, runs for seconds: the card then says one step is left.
  ASSERT_TRUE(wait_until("return window.__stop.some((t) => t.includes('1 of 5 steps left'));", 300s)) << output_tail();
  shoot("2-stop-stages");
  ASSERT_TRUE(wait_until("return window.__stop.some((t) => t.startsWith('Meeting saved'));", 300s)) << output_tail();
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details');", 60s)) << output_tail();
  ASSERT_TRUE(wait_until("return !document.querySelector('section[aria-labelledby=stop-progress-title]');"));
  shoot("3-saved");

  auto seen = pelko().execute("return {stop: window.__stop, listening: window.__listening,"
                              "  alert: !![...document.querySelectorAll('[role=alert]')]"
                              "    .find((e) => e.innerText.includes('Problem with the recording'))};");
  ASSERT_TRUE(seen) << seen.error().long_form();
  EXPECT_EQ((*seen)["listening"], false) << "the stopping page claimed to listen for speech: " << seen->dump();
  EXPECT_EQ((*seen)["alert"], false) << "the error outlived its recording: " << seen->dump();
  // Each state says how long the stop has taken so far, and the steps in order.
  for (const auto& text : (*seen)["stop"]) {
    const std::string t = text.get<std::string>();
    if (t.starts_with("Meeting saved")) continue;
    EXPECT_NE(t.find(" so far"), std::string::npos) << t;
    const auto first = t.find("Stop the audio capture"), last = t.find("Save the meeting");
    EXPECT_TRUE(first != std::string::npos && last != std::string::npos && first < last) << t;
  }
}

// The application saves audio with an FFmpeg that fails every run of the
// recording once it has taken some audio, as FFmpeg does when its output
// cannot be written (and answers -version, and the start's trial encode into a
// folder of its own, as the real one does); checkpoints every second, so that
// the first one fails at once.
class AStopThatLostItsAudio : public RecordingWindow {
 protected:
  AStopThatLostItsAudio() {
    screens_folder_ = "recording-problems";
    const auto ffmpeg = dir_.file("ffmpeg");
    std::ofstream(ffmpeg) << "#!/bin/sh\n"
                             "case \" $* \" in *\" -version \"*) exec /usr/bin/ffmpeg -version;; esac\n"
                             "case \"$*\" in *pelko-ffmpeg-trial-*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                             "head -c 100000 > /dev/null; echo 'stand-in failure' >&2; exit 1\n";
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
    launch_options_ = {"--checkpoint-interval-ms", "1000", "--ffmpeg", ffmpeg.string()};
  }

  // From the record button to a running recording, the reminder ticked off
  // for this device the first time.
  void start_from_the_button(bool first) {
    if (first) {
      ASSERT_TRUE(click_to_open("button", "Start recording", "dialog", "Before you record"));
      ASSERT_TRUE(click_role("checkbox", "Don't show this again on this device"));
      ASSERT_TRUE(click_role("button", "I confirm participants are informed — start recording"));
    } else {
      ASSERT_TRUE(click_role("button", "Start recording"));
    }
    ASSERT_TRUE(confirm_native_dialog("Confirm recording permission"));
    ASSERT_TRUE(wait_for_role("button", "Stop recording", {.limit = 60s})) << output_tail();
  }

  pelko::testing::TempDir dir_{"pelko-lossy-stop"};
};

TEST_F(AStopThatLostItsAudio, SavesTheMeetingWithWhatWasKeptSaysWhatWasLostAndTheNextRecordingStarts) {
  ASSERT_NO_FATAL_FAILURE(start_from_the_button(true));
  keep_speaking(kSentence);
  ASSERT_TRUE(wait_until("const a = [...document.querySelectorAll('[role=alert]')]"
                         "  .find((e) => e.innerText.includes('Problem with the recording'));"
                         "return a && a.innerText.includes('FFmpeg failed: audio is not being saved');",
                         120s))
      << output_tail();
  ASSERT_TRUE(wait_until("return document.querySelectorAll('" + std::string(kTranscriptRows) + "').length >= 1;", 120s))
      << output_tail();
  stop_speaking();
  shoot("lossy-1-ffmpeg-failing");

  ASSERT_TRUE(click_role("button", "Stop recording"));
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details') && "
                         "new URLSearchParams(location.search).get('id');",
                         300s))
      << "the stop lost audio and the meeting was not saved\n" << output_tail();
  auto id = pelko().execute("return new URLSearchParams(location.search).get('id');");
  ASSERT_TRUE(id && id->is_string());
  // The meeting opens with its transcript, and the warning says what was lost.
  EXPECT_TRUE(pelko().wait_for_text("main", "hello world."));
  ASSERT_TRUE(wait_until("const t = [...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .find((e) => e.innerText.includes('Meeting saved, but not all of its audio'));"
                         "return t && t.innerText.includes(\"Recording stopped, but its audio could not be saved "
                         "(FFmpeg failed): it is kept in the recording's folder and saved at the next start.\");",
                         60s))
      << output_tail();
  ASSERT_TRUE(wait_until("return !document.querySelector('section[aria-labelledby=stop-progress-title]');"));
  shoot("lossy-2-saved-with-warning");
  // The same in the dark theme (chosen as another window of the application
  // would, through storage), shot once two frames have been drawn in it.
  const auto theme = [&](const std::string& value) {
    return pelko().execute("window.dispatchEvent(new StorageEvent('storage', {key: 'theme', newValue: " + value +
                           "})); return null;");
  };
  ASSERT_TRUE(theme("'dark'"));
  ASSERT_TRUE(wait_until("return document.documentElement.classList.contains('dark') && new Promise((done) => "
                         "requestAnimationFrame(() => requestAnimationFrame(() => done(true))));"));
  shoot("lossy-2b-saved-with-warning-dark");
  ASSERT_TRUE(theme("null"));

  // Saved with its folder, where the audio that was written waits for a working FFmpeg.
  const json metadata = call("api_get_meeting_metadata", {{"meetingId", *id}});
  ASSERT_EQ(metadata["ok"], true) << metadata.dump();
  ASSERT_TRUE(metadata["value"]["folder_path"].is_string()) << metadata.dump();
  const std::filesystem::path folder = metadata["value"]["folder_path"].get<std::string>();
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(folder / ".checkpoints" / "pending.raw", ec), 0u) << folder;
  // The save was acknowledged: nothing holds the next recording back.
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('api_get_pending_recording_post_processing')"
                         "  .then((p) => p === null);",
                         60s))
      << output_tail();

  // The warning stays until the person has read it and closes it.
  EXPECT_TRUE(wait_until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .some((e) => e.innerText.includes('Meeting saved, but not all of its audio'));"));
  ASSERT_TRUE(click_role("button", "Close toast"));
  ASSERT_TRUE(wait_until("return ![...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .some((e) => e.innerText.includes('Meeting saved, but not all of its audio'));"));
  ASSERT_TRUE(click_role("link", "Home"));
  ASSERT_NO_FATAL_FAILURE(start_from_the_button(false));
  EXPECT_EQ(call("is_recording")["value"], true) << output_tail();
  shoot("lossy-3-next-recording");
}

// The test services' sound server is enough here.
class ClosingTheWindowWithoutATrayHost : public RecordingWindow {
 protected:
  ClosingTheWindowWithoutATrayHost() { screens_folder_ = "recording-problems"; }
};

TEST_F(ClosingTheWindowWithoutATrayHost, MinimisesWhileRecordingAndQuitsOnceTheMeetingIsSaved) {
  auto display = e2e::XDisplay::open();
  ASSERT_TRUE(display) << "no X display";
  display->watch_minimise_requests();
  const auto pid = pelko().application_pid();
  ASSERT_TRUE(pid) << output_tail();
  unsigned long window = 0;
  for (int i = 0; i < 300 && window == 0; ++i) {
    const auto windows = display->normal_windows_of(*pid);
    if (windows.size() == 1 && display->is_viewable(windows[0])) window = windows[0];
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(window, 0u) << "the main window was not mapped\n" << output_tail();

  ASSERT_NO_FATAL_FAILURE(start_recording());
  ASSERT_TRUE(display->send_delete_request(window));
  for (int i = 0; i < 300 && !display->minimise_requested(window); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(display->minimise_requested(window)) << "the window was not minimised\n" << output_tail();
  EXPECT_NE(pelko().driver_output().find("Telling the user why closing the window minimises it while a recording runs"),
            std::string::npos)
      << output_tail();
  EXPECT_FALSE(ended(*pid)) << "the application quit while recording";
  ASSERT_TRUE(wait_for_role("button", "Stop recording")) << "the recording did not go on\n" << output_tail();

  // Stopped and saved: now closing the window quits.
  ASSERT_TRUE(click_role("button", "Stop recording"));
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details');", 300s)) << output_tail();
  ASSERT_TRUE(wait_until("return !document.querySelector('section[aria-labelledby=stop-progress-title]');"));
  // The save's acknowledgement is the page's last step: closing waits for nothing the page still does.
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('api_get_pending_recording_post_processing')"
                         "  .then((p) => p === null);",
                         60s))
      << output_tail();
  ASSERT_TRUE(display->send_delete_request(window));
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = ended(*pid);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "closing the window after the save did not quit\n" << output_tail();
  EXPECT_NE(pelko().driver_output().find("no recording running: quitting"), std::string::npos) << output_tail();
}

}  // namespace
}  // namespace pelko::test
