// A saved meeting in the real `pelko` window, used as a person reviews one:
// its recording played and sought, its two voices told apart by the
// diarization fixture models (downloaded from a stand-in host), a summary
// drafted by a stand-in Ollama server on loopback, reviewed block by block and
// approved, exported to Markdown, Word and PDF into the Download folder, and a
// question answered with claims whose source links lead to their segments.
// Each state is kept as a screenshot under build/screens/meeting/.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diarization/conversation.hpp"
#include "interface/recording_window.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ids of the transcript objects a prompt carries after `marker`.
std::vector<std::string> ids_after(const std::string& user, const std::string& marker, const char* key) {
  std::vector<std::string> ids;
  const auto at = user.find(marker);
  if (at == std::string::npos) return ids;
  const json items = json::parse(user.substr(at + marker.size()), nullptr, false);
  if (!items.is_array()) return ids;
  for (const auto& item : items) {
    if (item.contains(key) && item[key].is_string()) ids.push_back(item[key]);
  }
  return ids;
}

// The host of the diarization models and a local Ollama server in one: the
// model list, and a chat endpoint that drafts a summary citing the first and
// third transcript objects it is sent, and answers a question with a claim
// citing the first passage.
class StandIns {
 public:
  explicit StandIns(const fs::path& dir) {
    pelko::testing::make_diarization_models(dir);
    const std::string segmentation = read_file(dir / "segmentation.onnx");
    embedding_ = read_file(dir / "embedding.onnx");
    archive_ = pelko::testing::segmentation_archive(segmentation);
    server_.server().Get("/seg.tar.bz2", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(archive_, "application/octet-stream");
    });
    server_.server().Get("/embedding.onnx", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(embedding_, "application/octet-stream");
    });
    manifest_ = dir / "diarization-manifest.json";
    std::ofstream(manifest_) << json{
        {"files",
         {{{"file_name", "segmentation.onnx"},
           {"size", segmentation.size()},
           {"sha256", pelko::testing::sha256_hex(segmentation)}},
          {{"file_name", "embedding.onnx"},
           {"size", embedding_.size()},
           {"sha256", pelko::testing::sha256_hex(embedding_)}}}},
        {"sources",
         {{{"url", server_.url("/seg.tar.bz2")},
           {"size", archive_.size()},
           {"sha256", pelko::testing::sha256_hex(archive_)},
           {"members", {{{"member", "seg/model.onnx"}, {"file_name", "segmentation.onnx"}}}}},
          {{"url", server_.url("/embedding.onnx")},
           {"size", embedding_.size()},
           {"sha256", pelko::testing::sha256_hex(embedding_)},
           {"file_name", "embedding.onnx"}}}}}
                                .dump();

    server_.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(json{{"models",
                          {{{"name", "stand-in-llama:latest"},
                            {"model", "stand-in-llama:latest"},
                            {"size", 1319000000},
                            {"modified_at", "2026-12-01T10:00:00Z"},
                            {"digest", "a1b2c3"}}}}}
                        .dump(),
                    "application/json");
    });
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& r) {
      const auto body = json::parse(q.body);
      const std::string user = body.at("messages").at(1).at("content");
      std::string content = "{}";
      if (auto ids = ids_after(user, "TRANSCRIPT_JSON_ARRAY:\n", "id"); ids.size() >= 3) {
        content = json{{"sections",
                        {{{"title", "Summary"},
                          {"blocks",
                           {{{"type", "bullet"}, {"content", "The budget for the new office stays as planned."},
                             {"source_chunk_id", ids[0]}},
                            {{"type", "bullet"}, {"content", "The figures go out tomorrow."},
                             {"source_chunk_id", ids[2]}}}}}}},
                       {"action_items",
                        {{{"text", "Send the figures"}, {"source_chunk_id", ids[2]}, {"assignee", nullptr},
                          {"due", "tomorrow"}}}}}
                      .dump();
      } else if (auto passages = ids_after(user, "PASSAGES_JSON_ARRAY:\n", "source_chunk_id"); !passages.empty()) {
        content = json{{"claims", {{{"text", "Travel costs are checked before the board meets."},
                                    {"source_chunk_id", passages[0]}}}}}
                      .dump();
      }
      {
        std::lock_guard lock(mu_);
        users_.push_back(user);
      }
      r.set_content(json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump(),
                    "application/json");
    });
  }

  const fs::path& manifest() const { return manifest_; }
  std::string url() const { return server_.url(""); }

 private:
  fs::path manifest_;
  std::string embedding_;
  std::string archive_;
  std::mutex mu_;
  std::vector<std::string> users_;
  pelko::testing::HttpServer server_;
};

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
                                                                  {"model", "stand-in-llama:latest"},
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
  ASSERT_TRUE(click_role("button", "Launch sync")) << output_tail();
  ASSERT_TRUE(wait_for_role("heading", "Launch sync")) << output_tail();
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
  ASSERT_TRUE(click_role("button", "Pause"));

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
  for (const char* format : {"Markdown (.md)", "Word (.docx)", "PDF (.pdf)"}) {
    // A busy machine may draw the toast of the last change over the button
    // as it is clicked: the menu is opened again until it shows.
    bool opened = false;
    for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
      ASSERT_TRUE(click_role("button", "Export approved summary")) << format;
      opened = static_cast<bool>(wait_for_role("menuitem", format, {.limit = 5s}));
      if (!opened) shoot(std::string("export-menu-try-") + std::to_string(attempt));
    }
    ASSERT_TRUE(opened) << format << "\n" << output_tail();
    ASSERT_TRUE(click_role("menuitem", format)) << format;
    ASSERT_TRUE(wait_until("return document.body.innerText.includes('Summary exported to');")) << format;
  }
  shoot("exported");
  const fs::path md = downloads() / "launch-sync-summary.md";
  const fs::path docx = downloads() / "launch-sync-summary.docx";
  const fs::path pdf = downloads() / "launch-sync-summary.pdf";
  for (const auto& file : {md, docx, pdf}) {
    for (int i = 0; i < 100 && (!fs::exists(file) || fs::file_size(file) == 0); ++i) std::this_thread::sleep_for(100ms);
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
  ASSERT_TRUE(click_role("button", "Launch sync"));
  ASSERT_TRUE(wait_for_role("button", "Summary approved", {.limit = 60s})) << output_tail();
  shoot("approved-dark");
}

}  // namespace
}  // namespace pelko::test
