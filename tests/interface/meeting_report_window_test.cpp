// A saved meeting's report in the real window, where what it shows must be
// true: a recording of 30 seconds whose speech ends after 6 says it lasted
// 30 seconds, and "Copy transcript" writes the clipboard on the first real
// click (the clipboard is written within the click, not after the transcript
// was fetched). Pictures are kept in build/screens/meeting-report/.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "interface/recording_window.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class MeetingReportInTheWindow : public RecordingWindow {
 protected:
  MeetingReportInTheWindow() { screens_folder_ = "meeting-report"; }

  // "Weekly sync": 30 seconds of recording, two segments within its first 6.
  void prepare_more() override {
    const fs::path folder = profile().home() / "Music" / "pelko-recordings" / "Weekly sync";
    fs::create_directories(folder);
    const std::string encode = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=30 -c:a aac -b:a 64k '" +
                               (folder / "audio.mp4").string() + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
    const json segments = json::array({
        {{"id", "weekly-seg-1"}, {"text", "The roadmap review moves to Thursday."}, {"timestamp", "00:01"},
         {"audio_start_time", 1.0}, {"audio_end_time", 3.5}, {"duration", 2.5}},
        {{"id", "weekly-seg-2"}, {"text", "I will send the notes tonight."}, {"timestamp", "00:04"},
         {"audio_start_time", 4.0}, {"audio_end_time", 6.0}, {"duration", 2.0}},
    });
    auto run = invoke(profile(), {"@completion-token " + folder.string(),
                                  "api_save_transcript " + json{{"meetingTitle", "Weekly sync"},
                                                                {"completionToken", "$completion_token"},
                                                                {"transcripts", segments}}
                                                               .dump()});
    ASSERT_EQ(run.status, 0) << run.describe();
    const json* saved = run.reply("api_save_transcript");
    ASSERT_TRUE(saved != nullptr && saved->contains("ok")) << run.describe();
  }

  // The texts of the toasts showing now.
  std::string toasts() {
    auto shown = pelko().execute(
        "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.innerText).join(' | ');");
    return shown && shown->is_string() ? shown->get<std::string>() : "";
  }
};

TEST_F(MeetingReportInTheWindow, TheReportLastsAsLongAsItsRecordingAndCopiesItsTranscriptOnTheFirstClick) {
  ASSERT_TRUE(click_role("button", "Expand sidebar", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_to_open("button", "Weekly sync", "heading", "Weekly sync"));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=transcript-segment]').length === 2;"))
      << output_tail();

  // The duration is the recording's, once the player knows it.
  ASSERT_TRUE(wait_until("const a = document.querySelector('audio'); return a && a.duration > 29;", 60s))
      << output_tail();
  ASSERT_TRUE(wait_until("const d = [...document.querySelectorAll('dt')].find((t) => t.innerText === 'Duration');"
                         "return d && d.nextElementSibling.innerText === '30s';"))
      << output_tail();
  shoot("1-duration");

  // One real click copies.
  ASSERT_TRUE(click_role("button", "Copy Transcript"));
  ASSERT_TRUE(wait_until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .some((t) => /copied to clipboard|Failed to copy/.test(t.innerText));"))
      << output_tail();
  shoot("2-copied");
  const std::string shown = toasts();
  EXPECT_NE(shown.find("Transcript copied to clipboard"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Failed to copy"), std::string::npos) << shown;
}

}  // namespace
}  // namespace pelko::test
