// A saved meeting's report in the real window, where what it shows must be
// true: a recording of 30 seconds whose speech ends after 6 says it lasted
// 30 seconds, and "Copy transcript" writes the clipboard on the first real
// click (the clipboard is written within the click, not after the transcript
// was fetched); a summary model chosen in Settings and left without Save
// changes nothing the meeting page offers. Pictures are kept in
// build/screens/meeting-report/.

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

  // One real click copies. A browser engine lets a page write the clipboard
  // only while the click that asked for it is being handled (an automated
  // session may be let through anyway), so the write is watched: it must
  // begin within the click, not after the transcript was fetched.
  ASSERT_TRUE(pelko().execute(
      "window.__clipboardWrites = [];"
      "for (const name of ['write', 'writeText']) {"
      "  const original = navigator.clipboard[name];"
      "  if (!original) continue;"
      "  navigator.clipboard[name] = function (...args) {"
      "    window.__clipboardWrites.push(window.event ? window.event.type : 'after the click');"
      "    return original.apply(this, args); };"
      "}"
      "return null;"));
  ASSERT_TRUE(click_role("button", "Copy Transcript"));
  ASSERT_TRUE(wait_until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                         "  .some((t) => /copied to clipboard|Failed to copy/.test(t.innerText));"))
      << output_tail();
  // Read before the screenshots, which take a while on a busy machine: the
  // toast leaves after a few seconds.
  const std::string shown = toasts();
  shoot("2-copied");
  EXPECT_NE(shown.find("Transcript copied to clipboard"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Failed to copy"), std::string::npos) << shown;
  auto writes = pelko().execute("return window.__clipboardWrites;");
  ASSERT_TRUE(writes) << writes.error().long_form();
  EXPECT_EQ(*writes, json::array({"click"})) << "the clipboard was written outside the click";
}

TEST_F(MeetingReportInTheWindow, ASummaryModelLeftUnsavedChangesNothingTheMeetingPageOffers) {
  // The saved summary model is the built-in one (as the first-run guide left it).
  // Any window of the page may be the last one a test left: the saved state is checked first.
  ASSERT_EQ(call("api_get_model_config")["value"]["provider"], "builtin-ai");
  ASSERT_TRUE(click_role("link", "Settings", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(wait_for_role("heading", "Settings"));
  ASSERT_TRUE(click_role("tab", "Summary"));
  // A provider whose model is still to be typed: the form's draft has no model.
  ASSERT_NO_FATAL_FAILURE(choose("Provider", "Custom Server (OpenAI)"));
  shoot("3-custom-server-chosen-unsaved");

  // Left without Save: the meeting page still asks with the saved model.
  ASSERT_TRUE(click_role("button", "Expand sidebar")) << output_tail();
  ASSERT_TRUE(click_to_open("button", "Weekly sync", "heading", "Weekly sync"));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=transcript-segment]').length === 2;"))
      << output_tail();
  auto ask = wait_for_role("textbox", "Question about this meeting");
  ASSERT_TRUE(ask) << output_tail();
  ASSERT_TRUE(pelko().type(*ask, "When is the roadmap review?"));
  ASSERT_TRUE(wait_until("const b = [...document.querySelectorAll('button')].find((e) => e.innerText.trim() === 'Ask');"
                         "return b && !b.disabled;"))
      << output_tail();
  shoot("4-ask-with-the-saved-model");
  EXPECT_FALSE(has_role("paragraph", "Choose a model in Settings to ask questions about this meeting."));
  auto hint = pelko().execute("return document.body.innerText.includes('Choose a model in Settings');");
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint, false) << "the unsaved choice changed the page";
  const json saved = call("api_get_model_config");
  EXPECT_EQ(saved["value"]["provider"], "builtin-ai") << saved.dump();
}

}  // namespace
}  // namespace pelko::test
