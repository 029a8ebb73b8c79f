// A saved meeting in the real `pelko` window, used as a person reviews one:
// its recording played and sought, its two voices told apart by the
// diarization fixture models (downloaded from a stand-in host), a summary
// drafted by a stand-in Ollama server on loopback, reviewed block by block and
// approved, exported to Markdown, Word and PDF into the Download folder, and a
// question answered with claims whose source links lead to their segments.
// Each state is kept as a screenshot under build/screens/meeting/.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "diarization/conversation.hpp"
#include "interface/recording_window.hpp"
#include "interface/stand_ins.hpp"
#include "support/invoke.hpp"
#include "support/page_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class MeetingDetailsInTheWindow : public RecordingWindow {
 protected:
  MeetingDetailsInTheWindow() : stand_ins_(files_.path()) {
    screens_folder_ = "meeting";
    launch_options_ = {"--diarization-manifest", stand_ins_.manifest().string()};
  }

  // A meeting saved from a recording of two voices (its audio.mp4 beside the
  // transcript), with the stand-in Ollama server as the summary model.
  void prepare_more() override {
    folder_ = profile().home() / "Music" / "pelko-recordings" / "Launch sync";
    fs::create_directories(folder_);
    const auto conversation = pelko::testing::two_voice_conversation();
    const fs::path wav = files_.file("conversation.wav");
    pelko::testing::write_wav(wav, conversation.samples);
    const std::string encode = "ffmpeg -loglevel error -y -i '" + wav.string() + "' -c:a aac -b:a 64k '" +
                               (folder_ / "audio.mp4").string() + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0) << encode;

    const char* texts[] = {"The quarterly numbers look steady and the office budget stays as planned.",
                           "Should we check the travel costs again before the board meets?",
                           "Fine, I will send the figures tomorrow.",
                           "Shall we also invite the design team to the next review?"};
    json segments = json::array();
    for (std::size_t i = 0; i < conversation.spans.size() && i < 4; ++i) {
      const auto& span = conversation.spans[i];
      segments.push_back({{"id", "launch-seg-" + std::to_string(i + 1)},
                          {"text", texts[i]},
                          {"timestamp", "00:0" + std::to_string(static_cast<int>(span.start_s))},
                          {"audio_start_time", span.start_s},
                          {"audio_end_time", span.end_s},
                          {"duration", span.end_s - span.start_s}});
    }
    auto run = invoke(profile(), {"@completion-token " + folder_.string(),
                                  "api_save_transcript " + json{{"meetingTitle", "Launch sync"},
                                                                {"completionToken", "$completion_token"},
                                                                {"transcripts", segments}}
                                                               .dump(),
                                  "api_save_model_config " + json{{"provider", "ollama"},
                                                                  {"model", StandIns::kOllamaModel},
                                                                  {"whisperModel", "large-v3"},
                                                                  {"apiKey", nullptr},
                                                                  {"ollamaEndpoint", stand_ins_.url()}}
                                                                 .dump()});
    ASSERT_EQ(run.status, 0) << run.describe();
    const json* saved = run.reply("api_save_transcript");
    ASSERT_TRUE(saved != nullptr && saved->contains("ok")) << run.describe();
    meeting_id_ = (*saved)["ok"]["meeting_id"];
  }

  fs::path downloads() const { return profile().home() / "Downloads"; }

  // The text of the element the script selects, or "" when there is none.
  std::string text_of(const std::string& css) {
    auto found = pelko().execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';",
                                 json::array({css}));
    return found && found->is_string() ? found->get<std::string>() : "";
  }

  pelko::testing::TempDir files_{"pelko-meeting-window"};
  StandIns stand_ins_;
  fs::path folder_;
  std::string meeting_id_;
};

TEST_F(MeetingDetailsInTheWindow, ReviewsExportsAndAsksASavedMeeting) {
  ASSERT_FALSE(meeting_id_.empty());
  ASSERT_TRUE(click_role("button", "Expand sidebar", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_to_open("button", "Launch sync", "heading", "Launch sync"));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=transcript-segment]').length === 4;"));

  // The recording plays, then jumps where the slider is moved.
  ASSERT_TRUE(click_role("button", "Play recording", {.limit = 60s})) << output_tail();
  if (!wait_for_role("button", "Pause", {.limit = 60s})) {
    shoot("play-failed");
    auto audio = pelko().execute(
        "const a = document.querySelector('audio'); return a ? {src: a.currentSrc, ready: a.readyState, "
        "network: a.networkState, error: a.error && a.error.code, paused: a.paused} : 'no player';");
    FAIL() << "the recording did not start playing: " << (audio ? audio->dump() : audio.error().long_form()) << "\n"
           << output_tail();
  }
  ASSERT_TRUE(wait_until("const a = document.querySelector('audio'); return a && a.currentTime > 0.3;"))
      << output_tail();
  shoot("playing");
  auto seek = wait_for_role("slider", "Seek");
  ASSERT_TRUE(seek);
  ASSERT_TRUE(pelko().type(*seek, "\xEE\x80\x90"));  // the End key
  ASSERT_TRUE(wait_until("const a = document.querySelector('audio'); return a && a.currentTime > 10;"))
      << output_tail();
  // Sought near the end, the recording may finish and stop by itself before
  // Pause is clicked; either way it ends up paused.
  (void)click_role("button", "Pause", {.limit = 5s});
  if (!wait_until("const a = document.querySelector('audio'); return a && a.paused;")) {
    shoot("pause-failed");
    auto audio = pelko().execute(
        "const a = document.querySelector('audio'); return a ? {src: a.currentSrc, ready: a.readyState, "
        "network: a.networkState, error: a.error && a.error.code, paused: a.paused, time: a.currentTime, "
        "duration: a.duration} : 'no player';");
    FAIL() << "the recording did not stop: " << (audio ? audio->dump() : audio.error().long_form()) << "\n"
           << output_tail();
  }

  // Speakers: the models downloaded once, then the two voices told apart.
  ASSERT_TRUE(click_role("button", "Download models (35 MB)", {.limit = 60s})) << output_tail();
  ASSERT_TRUE(click_role("button", "Identify speakers", {.limit = 120s})) << output_tail();
  ASSERT_TRUE(wait_until("return document.body.innerText.includes('2 voices separated on-device');", 120s))
      << output_tail();
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=segment-speakers]').length >= 3;"))
      << output_tail();
  shoot("speakers");

  // A summary drafted by the stand-in, shown for review.
  ASSERT_TRUE(click_role("button", "Generate Summary")) << output_tail();
  ASSERT_TRUE(wait_for_role("button", "Approve summary", {.limit = 120s})) << output_tail();
  ASSERT_TRUE(wait_until("return document.body.innerText.includes('The figures go out tomorrow.');"));
  shoot("draft");

  // Each block approved, the action item edited, then the whole summary.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_until("return [...document.querySelectorAll('button[aria-label=\"Approve block\"]')]"
                           ".some((b) => !b.disabled);"));
    ASSERT_TRUE(pelko().execute("[...document.querySelectorAll('button[aria-label=\"Approve block\"]')]"
                                ".find((b) => !b.disabled).click();"));
  }
  ASSERT_TRUE(click_role("button", "Edit action item"));
  auto edit = wait_for_role("textbox", "Edit action item text");
  ASSERT_TRUE(edit) << edit.error().long_form();
  // The old text selected, so that typing replaces it.
  ASSERT_TRUE(pelko().execute("document.querySelector('[aria-label=\"Edit action item text\"]').select();"));
  ASSERT_TRUE(pelko().type(*edit, "Send the quarterly figures to the board"));
  ASSERT_TRUE(click_role("button", "Save"));
  ASSERT_TRUE(wait_until("return document.body.innerText.includes('Send the quarterly figures to the board');"));
  ASSERT_TRUE(click_role("button", "Approve action item"));
  ASSERT_TRUE(click_role("button", "Approve summary"));
  ASSERT_TRUE(wait_for_role("button", "Summary approved", {.limit = 60s})) << output_tail();
  shoot("approved");

  // The three exports land in the Download folder.
  // Each toast says where its file went: the folder and the file's name.
  const std::pair<const char*, const char*> exports[] = {
      {"Markdown (.md)", "md"}, {"Word (.docx)", "docx"}, {"PDF (.pdf)", "pdf"}};
  for (const auto& [format, extension] : exports) {
    ASSERT_TRUE(click_to_open("button", "Export approved summary", "menuitem", format)) << format;
    ASSERT_TRUE(click_role("menuitem", format)) << format;
    ASSERT_TRUE(wait_until("return document.body.innerText.includes('Summary exported to');")) << format;
    const std::string place = std::string("Saved as \"launch-sync-summary.") + extension + "\" in " + downloads().string();
    EXPECT_TRUE(wait_until("return document.body.innerText.includes(" + json(place).dump() + ");"))
        << "no toast says " << place;
  }
  shoot("exported");
  const fs::path md = downloads() / "launch-sync-summary.md";
  const fs::path docx = downloads() / "launch-sync-summary.docx";
  const fs::path pdf = downloads() / "launch-sync-summary.pdf";
  for (const auto& file : {md, docx, pdf}) {
    (void)eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 10s, 100ms);
    ASSERT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
  }
  const std::string markdown = read_file(md);
  EXPECT_NE(markdown.find("schema: \"com.dovrane.pelko.export-provenance/v1\""), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("- [00:00] The budget for the new office stays as planned."), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("Send the quarterly figures to the board"), std::string::npos) << markdown;
  auto output_of = [](const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  };
  const std::string core = output_of("unzip -p '" + docx.string() + "' docProps/core.xml");
  EXPECT_NE(core.find("Launch sync"), std::string::npos) << core;
  EXPECT_NE(core.find("com.dovrane.pelko.export-provenance/v1"), std::string::npos) << core;
  const std::string pdf_text = output_of("pdftotext '" + pdf.string() + "' -");
  EXPECT_NE(pdf_text.find("The figures go out tomorrow."), std::string::npos) << pdf_text;
  EXPECT_NE(output_of("pdfinfo '" + pdf.string() + "'").find("Pelko"), std::string::npos);

  // A question answered from the meeting; the claim's source opens its segment.
  auto question = wait_for_role("textbox", "Question about this meeting");
  ASSERT_TRUE(question);
  ASSERT_TRUE(pelko().type(*question, "What happens before the board meets?"));
  ASSERT_TRUE(click_role("button", "Ask"));
  ASSERT_TRUE(wait_until("return document.body.innerText.includes('Travel costs are checked before the board meets.');",
                         120s))
      << output_tail();
  shoot("answer");
  ASSERT_TRUE(click_role("button", "Open the transcript at …"));
  ASSERT_TRUE(wait_until("const e = document.querySelector('[data-highlighted]'); "
                         "return e && e.innerText.includes('travel costs');"))
      << output_tail();
  shoot("claim-source");

  // The same meeting in the dark theme.
  ASSERT_TRUE(click_role("link", "Settings"));
  ASSERT_TRUE(click_role("radio", "Dark"));
  ASSERT_TRUE(click_to_open("button", "Launch sync", "button", "Summary approved"));
  shoot("approved-dark");
}

}  // namespace
}  // namespace pelko::test
