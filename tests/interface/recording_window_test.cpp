// Recording from the real `pelko` window as a person does, on the test sound
// server with the Parakeet fixture model (it reads any speech as "hello
// world."): the record button, the consent reminder and the native
// confirmation, the live transcript, pause, resume and stop, the saved
// meeting in the sidebar and on its page; and a recording whose application
// was killed, offered at the next start and saved once with its transcript
// and its joined audio. Each state is kept as a screenshot under
// build/screens/recording/.
//
// The first test also measures, without asserting it, how long a
// `transcript-update` takes from reaching the page to its row being drawn,
// and prints the median and the worst; PELKO_RECORDING_WINDOW_SECONDS makes
// its recording that many seconds long (default 20) for a longer measurement.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "interface/recording_window.hpp"
#include "platform/process/run.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFixtureText = "hello world.";

std::string rows_at_least(std::size_t n) {
  return "return document.querySelectorAll('" + std::string(kTranscriptRows) + "').length >= " + std::to_string(n) + ";";
}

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

class RecordingFromTheWindow : public RecordingWindow {
 protected:
  // The recording's title and folder as the back end has them.
  std::string recording_meeting_name() {
    const json name = call("get_recording_meeting_name");
    EXPECT_EQ(name["ok"], true) << name.dump();
    return name["value"].is_string() ? name["value"].get<std::string>() : "";
  }
  fs::path recording_folder() {
    const json folder = call("get_meeting_folder_path");
    EXPECT_EQ(folder["ok"], true) << folder.dump();
    return folder["value"].is_string() ? fs::path(folder["value"].get<std::string>()) : fs::path();
  }

  // The meetings of the database named `title`.
  std::vector<json> meetings_titled(const std::string& title) {
    const json meetings = call("api_get_meetings");
    EXPECT_EQ(meetings["ok"], true) << meetings.dump();
    std::vector<json> out;
    for (const auto& m : meetings["value"]) {
      if (m.value("title", "") == title) out.push_back(m);
    }
    return out;
  }

  // Checks that the meeting `title` is stored once, every segment with the
  // fixture's text, and gives its recording folder.
  fs::path stored_once_with_its_transcript(const std::string& title, const std::string& meeting_id) {
    EXPECT_EQ(meetings_titled(title).size(), 1u);
    const json meeting = call("api_get_meeting", {{"meetingId", meeting_id}});
    EXPECT_EQ(meeting["ok"], true) << meeting.dump();
    EXPECT_FALSE(meeting["value"]["transcripts"].empty()) << meeting.dump();
    for (const auto& t : meeting["value"]["transcripts"]) EXPECT_EQ(t["text"], kFixtureText);
    const json metadata = call("api_get_meeting_metadata", {{"meetingId", meeting_id}});
    EXPECT_TRUE(metadata["value"].contains("folder_path")) << metadata.dump();
    return metadata["value"].is_object() ? metadata["value"].value("folder_path", "") : "";
  }

  // Starts timing every transcript-update the page receives and every new
  // row of the live transcript, drawn (the next animation frame after it
  // entered the page).
  void measure_updates_to_rows() {
    auto installed = pelko().execute(R"JS(
      const probe = { events: [], rows: [], seen: new Set() };
      window.__updateProbe = probe;
      window.__PELKO__.listen('transcript-update', () => probe.events.push(performance.now()));
      new MutationObserver(() => {
        for (const row of document.querySelectorAll('[id^="segment-"]')) {
          // Live rows only: a row restored from the back end's history has its id.
          if (probe.seen.has(row.id) || !/^segment-\d+-\d+$/.test(row.id)) continue;
          probe.seen.add(row.id);
          requestAnimationFrame(() => probe.rows.push(performance.now()));
        }
      }).observe(document.body, { childList: true, subtree: true });
      return null;)JS");
    ASSERT_TRUE(installed) << installed.error().long_form();
  }

  void report_updates_to_rows(double recorded_seconds) {
    auto probe = pelko().execute("const p = window.__updateProbe; return { events: p.events, rows: p.rows };");
    ASSERT_TRUE(probe) << probe.error().long_form();
    const auto& events = (*probe)["events"];
    const auto& rows = (*probe)["rows"];
    std::vector<double> delays;
    for (std::size_t i = 0; i < std::min(events.size(), rows.size()); ++i) {
      delays.push_back(rows[i].get<double>() - events[i].get<double>());
    }
    if (delays.empty()) return;
    std::sort(delays.begin(), delays.end());
    std::cout << "transcript-update to its row drawn, over " << recorded_seconds << " s of recording: "
              << delays.size() << " rows (" << events.size() << " updates), median " << delays[delays.size() / 2]
              << " ms, worst " << delays.back() << " ms\n";
  }
};

TEST_F(RecordingFromTheWindow, ARecordingIsTranscribedLivePausedResumedStoppedAndSavedAsAMeeting) {
  ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();
  shoot("home");
  ASSERT_NO_FATAL_FAILURE(measure_updates_to_rows());
  ASSERT_NO_FATAL_FAILURE(start_recording(""));
  const auto started = std::chrono::steady_clock::now();
  const std::string title = recording_meeting_name();
  ASSERT_FALSE(title.empty());

  // Live rows appear while the recording runs.
  ASSERT_NO_FATAL_FAILURE(keep_speaking(kSentence));
  ASSERT_TRUE(wait_until(rows_at_least(2), 180s));
  EXPECT_TRUE(pelko().wait_for_text(kTranscriptRows, kFixtureText));
  shoot("recording");

  ASSERT_TRUE(click_role("button", "Pause recording"));
  ASSERT_TRUE(wait_for_role("button", "Resume recording"));
  json state = call("get_recording_state");
  EXPECT_EQ(state["value"]["is_paused"], true) << state.dump();
  shoot("paused");

  ASSERT_TRUE(click_role("button", "Resume recording"));
  ASSERT_TRUE(wait_for_role("button", "Pause recording"));
  state = call("get_recording_state");
  EXPECT_EQ(state["value"]["is_paused"], false) << state.dump();
  EXPECT_EQ(state["value"]["is_recording"], true) << state.dump();
  // Speech after the resume is transcribed too.
  auto rows_now = pelko().execute(std::string("return document.querySelectorAll('") + kTranscriptRows + "').length;");
  ASSERT_TRUE(rows_now);
  const std::size_t before_resume = rows_now->get<std::size_t>();
  ASSERT_TRUE(wait_until(rows_at_least(std::min<std::size_t>(before_resume + 1, 10)), 180s));
  if (const char* longer = std::getenv("PELKO_RECORDING_WINDOW_SECONDS")) {
    const auto until = started + std::chrono::seconds(std::atoi(longer));
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1s);
  }
  stop_speaking();
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_NO_FATAL_FAILURE(report_updates_to_rows(recorded));

  ASSERT_TRUE(click_role("button", "Stop recording"));
  shoot("stopping");
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('is_recording').then((on) => on === false);", 120s))
      << "the Stop button did not stop the back end's recording";
  // Saved with its completion token, then opened.
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details') && "
                         "new URLSearchParams(location.search).get('id');",
                         300s));
  auto id = pelko().execute("return new URLSearchParams(location.search).get('id');");
  ASSERT_TRUE(id && id->is_string());
  const std::string meeting_id = id->get<std::string>();
  EXPECT_TRUE(wait_until("return document.querySelector('h1')?.textContent.trim() === " + json(title).dump() + ";"));
  EXPECT_TRUE(pelko().wait_for_text("main", kFixtureText));
  shoot("saved-meeting");

  // The sidebar lists it.
  ASSERT_TRUE(click_role("button", "Expand sidebar"));
  EXPECT_TRUE(wait_until("return [...document.querySelectorAll('[data-testid=meeting-row]')].some((r) => "
                         "r.textContent.trim() === " + json(title).dump() + ");"));
  shoot("sidebar");

  // Stored once, with the transcript the window showed and the recording's audio.
  const fs::path stored = stored_once_with_its_transcript(title, meeting_id);
  ASSERT_FALSE(stored.empty());
  EXPECT_GT(audio_seconds(stored / "audio.mp4"), 0.0);
}

class RecoveryFromTheWindow : public RecordingFromTheWindow {
 protected:
  // Checkpoints every two seconds of audio, so that a kill leaves several.
  static constexpr int kCheckpointMs = 2000;
  RecoveryFromTheWindow() { launch_options_ = {"--checkpoint-interval-ms", std::to_string(kCheckpointMs)}; }
};

TEST_F(RecoveryFromTheWindow, AKilledRecordingIsOfferedAtTheNextStartAndSavedOnceWithItsTranscriptAndAudio) {
  ASSERT_NO_FATAL_FAILURE(start_recording("recovery-"));
  const std::string title = recording_meeting_name();
  const fs::path folder = recording_folder();
  ASSERT_FALSE(title.empty());
  ASSERT_FALSE(folder.empty());

  ASSERT_NO_FATAL_FAILURE(keep_speaking(kSentence));
  // Two segments transcribed (the page keeps its recovery copy of each) ...
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('get_transcript_history').then((h) => h.length >= 2);",
                         180s));
  // ... and two checkpoints written: at least four seconds of audio are on disk.
  const fs::path second_checkpoint = folder / ".checkpoints" / "audio_chunk_001.mp4";
  (void)eventually([&] { return fs::exists(second_checkpoint); }, 120s, 100ms);
  ASSERT_TRUE(fs::exists(second_checkpoint)) << "no second checkpoint in " << folder;
  shoot("recovery-before-kill");

  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  // The next start offers the interrupted meeting.
  auto dialog = wait_for_role("dialog", "Recover Interrupted Meetings", {.limit = 120s});
  ASSERT_TRUE(dialog) << dialog.error().long_form() << "\n" << output_tail();
  EXPECT_TRUE(pelko().wait_for_text("[role=dialog]", title));
  shoot("recovery-dialog");
  ASSERT_TRUE(click_role("button", "Recover"));
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details') && "
                         "new URLSearchParams(location.search).get('id');",
                         120s));
  auto id = pelko().execute("return new URLSearchParams(location.search).get('id');");
  ASSERT_TRUE(id && id->is_string());
  const std::string meeting_id = id->get<std::string>();
  EXPECT_TRUE(pelko().wait_for_text("main", kFixtureText));
  shoot("recovery-saved-meeting");

  // Stored once, with its transcript and the audio joined from its checkpoints.
  EXPECT_EQ(stored_once_with_its_transcript(title, meeting_id), folder);
  EXPECT_GE(audio_seconds(folder / "audio.mp4"), 2 * kCheckpointMs / 1000.0 - 0.1);
  // Nothing is offered again.
  const json interrupted = call("api_get_interrupted_recordings");
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(interrupted["value"].empty() ||
              (interrupted["value"].is_object() && interrupted["value"].value("recordings", json::array()).empty()))
      << interrupted.dump();
  EXPECT_FALSE(has_role("dialog", "Recover Interrupted Meetings"));
}

// Quitting (SIGTERM: logging out, the tray's Quit) during a recording stops
// it at the exit, but the page that would save the meeting is going: the next
// start offers the recording with its transcript and audio.
TEST_F(RecoveryFromTheWindow, ARecordingEndedByQuittingIsOfferedAtTheNextStartAndSavedWithItsAudio) {
  ASSERT_NO_FATAL_FAILURE(start_recording("quit-"));
  const std::string title = recording_meeting_name();
  const fs::path folder = recording_folder();
  ASSERT_FALSE(title.empty());
  ASSERT_FALSE(folder.empty());

  ASSERT_NO_FATAL_FAILURE(keep_speaking(kSentence));
  ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('get_transcript_history').then((h) => h.length >= 2);",
                         180s));
  const fs::path second_checkpoint = folder / ".checkpoints" / "audio_chunk_001.mp4";
  for (int i = 0; i < 1200 && !fs::exists(second_checkpoint); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(second_checkpoint)) << "no second checkpoint in " << folder;
  shoot("quit-before-quitting");

  ASSERT_NO_FATAL_FAILURE(kill_and_restart(SIGTERM));

  auto dialog = wait_for_role("dialog", "Recover Interrupted Meetings", {.limit = 120s});
  ASSERT_TRUE(dialog) << dialog.error().long_form() << "\n" << output_tail();
  EXPECT_TRUE(pelko().wait_for_text("[role=dialog]", title));
  shoot("quit-recovery-dialog");
  ASSERT_TRUE(click_role("button", "Recover"));
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details') && "
                         "new URLSearchParams(location.search).get('id');",
                         120s));
  auto id = pelko().execute("return new URLSearchParams(location.search).get('id');");
  ASSERT_TRUE(id && id->is_string());
  const std::string meeting_id = id->get<std::string>();
  EXPECT_TRUE(pelko().wait_for_text("main", kFixtureText));
  shoot("quit-recovered-meeting");

  EXPECT_EQ(stored_once_with_its_transcript(title, meeting_id), folder);
  EXPECT_GE(audio_seconds(folder / "audio.mp4"), 2 * kCheckpointMs / 1000.0 - 0.1);
  const json interrupted = call("api_get_interrupted_recordings");
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(interrupted["value"].empty()) << interrupted.dump();
}

// A recording only the back end found (its application ended before the page
// kept a copy of it): the recovery dialog's Delete, once the person confirms
// that it cannot be undone, removes its audio and folder, and it is offered
// no more.
class BackEndOnlyRecovery : public RecordingFromTheWindow {
 protected:
  void prepare_more() override {
    folder_ = profile().home() / "Music" / "pelko-recordings" / "workspace-6c6f63616c" / "Crashed standup";
    fs::create_directories(folder_);
    const json metadata = {{"version", "1.0"},
                           {"workspace_id", "local"},
                           {"meeting_id", nullptr},
                           {"meeting_name", "Crashed standup"},
                           {"created_at", "2025-03-04T09:15:27.482113900+00:00"},
                           {"completed_at", "2025-03-04T09:15:31.482113900+00:00"},
                           {"duration_seconds", 4.0},
                           {"devices", {{"microphone", "Built-in Microphone"}, {"system_audio", nullptr}}},
                           {"audio_file", "audio.mp4"},
                           {"transcript_file", "transcripts.json"},
                           {"sample_rate", 48000},
                           {"status", "completed"}};
    std::ofstream(folder_ / "metadata.json") << metadata.dump(2);
    json segments = json::array();
    for (int n = 0; n < 2; ++n)
      segments.push_back({{"id", "seg_" + std::to_string(n)}, {"text", "Standup line " + std::to_string(n)},
                          {"display_time", "09:15:2" + std::to_string(7 + 2 * n)}, {"audio_start_time", 2.0 * n},
                          {"audio_end_time", 2.0 * n + 1.5}, {"duration", 1.5}, {"confidence", 0.9},
                          {"sequence_id", n}});
    std::ofstream(folder_ / "transcripts.json")
        << json{{"version", "1.0"}, {"segments", segments}, {"last_updated", "2025-03-04T09:15:31Z"},
                {"total_segments", 2}}
               .dump();
    auto audio = process::run(process::Command("ffmpeg").args(
        {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac", "-y",
         (folder_ / "audio.mp4").string()}));
    ASSERT_TRUE(audio && audio->success()) << (audio ? audio->stderr_data : audio.error().long_form());
  }
  fs::path folder_;
};

TEST_F(BackEndOnlyRecovery, DeleteRemovesTheRecordingsAudioAndFolderOnceConfirmedAndItIsOfferedNoMore) {
  auto dialog = wait_for_role("dialog", "Recover Interrupted Meetings", {.limit = 120s});
  ASSERT_TRUE(dialog) << dialog.error().long_form() << "\n" << output_tail();
  EXPECT_TRUE(pelko().wait_for_text("[role=dialog]", "Crashed standup"));
  EXPECT_TRUE(pelko().wait_for_text("[role=dialog]", "Standup line 1"));
  // Enabled once the offer is selected, as for a copy the page kept.
  ASSERT_TRUE(wait_until("const b = [...document.querySelectorAll('[role=dialog] button')]"
                         ".find((e) => e.textContent.trim() === 'Delete'); return b && !b.disabled;"));
  shoot("back-end-only-offer");

  ASSERT_TRUE(click_role("button", "Delete"));
  // The page's own confirmation, answered yes as a person does.
  json asked;
  ASSERT_TRUE(eventually(
      [&] {
        auto text = pelko().command("GET", "/alert/text");
        if (!text || !text->is_string()) return false;
        asked = *text;
        return true;
      },
      30s, 100ms))
      << output_tail();
  EXPECT_EQ(asked, "Are you sure you want to delete this meeting? This cannot be undone.");
  ASSERT_TRUE(pelko().command("POST", "/alert/accept"));

  ASSERT_TRUE(wait_until("return !document.querySelector('[role=dialog]');", 60s)) << output_tail();
  shoot("back-end-only-offer-deleted");
  EXPECT_FALSE(fs::exists(folder_)) << "the recording's audio and folder are gone";
  const json interrupted = call("api_get_interrupted_recordings");
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  EXPECT_TRUE(interrupted["value"].empty()) << interrupted.dump();
  const json meetings = call("api_get_meetings");
  EXPECT_EQ(meetings["ok"], true) << meetings.dump();
  for (const auto& m : meetings["value"]) EXPECT_NE(m.value("title", ""), "Crashed standup") << "nothing was saved";
}

}  // namespace
}  // namespace pelko::test
