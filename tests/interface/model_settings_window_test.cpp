// The model settings in the real `pelko` window as a person uses them, with
// local stand-ins for the hosts: a Whisper model downloaded from a stand-in
// model host (trusted through --whisper-manifest) with its progress, chosen
// and recorded with; a custom OpenAI-compatible server chosen with a key,
// tested and saved, the key kept out of every page storage; a stand-in
// Ollama server's models fetched and one chosen. Each state is kept as a
// screenshot under build/screens/settings/.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/inference/whisper_model_file.hpp"
#include "interface/recording_window.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-stand-in-7f3a9c1e5d";

// Whether the page's text shows `needle` now (toasts included).
std::string page_shows(const std::string& needle) {
  return "return document.body.innerText.includes(" + json(needle).dump() + ");";
}

// A model host that serves the random-weight Whisper tiny slowly enough
// (about eight seconds) for its progress to be seen.
class StandInModelHost {
 public:
  explicit StandInModelHost(const fs::path& dir) : model_(std::make_shared<std::string>()) {
    const fs::path file = dir / "ggml-tiny.bin";
    pelko::testing::write_whisper_model(file, {pelko::testing::WhisperShape::tiny(),
                                               pelko::testing::WhisperWeights::F16, 11, true});
    std::ifstream in(file, std::ios::binary);
    model_->assign(std::istreambuf_iterator<char>(in), {});
    manifest_ = dir / "whisper-manifest.json";
    std::ofstream(manifest_) << json{{"tiny",
                                      {{"size", model_->size()},
                                       {"sha256", pelko::testing::sha256_hex(*model_)},
                                       {"url", server_.url("/ggml-tiny.bin")}}}}
                                    .dump();
    const std::size_t step = std::max<std::size_t>(model_->size() / 200, 4096);
    server_.server().Get("/ggml-tiny.bin", [this, step](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(model_->size(), "application/octet-stream",
                               [this, step](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (server_.wait_for_stop(40ms)) return false;
                                 return sink.write(model_->data() + offset, std::min(length, step));
                               });
    });
  }
  const fs::path& manifest() const { return manifest_; }

 private:
  std::shared_ptr<std::string> model_;
  fs::path manifest_;
  pelko::testing::HttpServer server_;
};

// An OpenAI-compatible server and an Ollama server in one: the chat endpoint
// the connection test calls (it keeps the Authorization header it was sent)
// and Ollama's model list.
class StandInProviders {
 public:
  StandInProviders() {
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& r) {
      {
        std::lock_guard lock(mu_);
        authorizations_.push_back(q.get_header_value("Authorization"));
      }
      r.set_content(json{{"id", "chat-1"},
                         {"object", "chat.completion"},
                         {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hello"}}}}}}}
                        .dump(),
                    "application/json");
    });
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
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> authorizations_;
  pelko::testing::HttpServer server_;
};

class ModelSettingsFromTheWindow : public RecordingWindow {
 protected:
  ModelSettingsFromTheWindow() : host_(files_.path()) {
    screens_folder_ = "settings";
    launch_options_ = {"--whisper-manifest", host_.manifest().string()};
  }

  // Opens the settings from the sidebar and shows the tab `tab`.
  void open_settings_tab(const std::string& tab) {
    ASSERT_TRUE(click_role("link", "Settings", {.limit = 60s})) << output_tail();
    ASSERT_TRUE(click_role("tab", tab));
  }

  // Waits until no toast is left on screen (they cover what is under them, as
  // they would for a person, who waits or closes them).
  void toasts_gone() { ASSERT_TRUE(wait_until("return !document.querySelector('[data-sonner-toast]');", 30s)); }

  // Brings the element `css` into view.
  void scroll_to(const std::string& css) {
    auto r = pelko().execute(
        "const el = document.querySelector(arguments[0]);"
        "if (el) el.scrollIntoView({ block: 'center' }); return Boolean(el);",
        json::array({css}));
    ASSERT_TRUE(r && *r == true) << css;
  }

  // Types `text` into the input `css`.
  // A field just drawn again (a section that opened) or under a toast
  // passing over it refuses a click that never reached it: as a person does,
  // the field there now is clicked once it can be.
  void type_into(const std::string& css, const std::string& text) {
    Result<WebDriverSession::Element> input = fail("not looked for");
    Status clicked = fail("not clicked");
    (void)eventually(
        [&] {
          input = pelko().wait_for_element(css, {.displayed = true});
          clicked = input ? pelko().click(*input) : Status(std::unexpected(input.error()));
          return bool(clicked);
        },
        10s, 300ms);
    ASSERT_TRUE(input) << input.error().long_form();
    ASSERT_TRUE(clicked) << css << ": " << clicked.error().long_form();
    auto typed = pelko().type(*input, text);
    ASSERT_TRUE(typed) << css << ": " << typed.error().long_form();
  }

  // Every value the page keeps in localStorage, sessionStorage and IndexedDB, as one text.
  std::string page_storage() {
    auto all = pelko().execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      (async () => {
        const out = [];
        for (const s of [localStorage, sessionStorage]) {
          for (let i = 0; i < s.length; i++) out.push(s.key(i) + '=' + s.getItem(s.key(i)));
        }
        for (const info of await indexedDB.databases()) {
          const db = await new Promise((ok, fail) => {
            const r = indexedDB.open(info.name);
            r.onsuccess = () => ok(r.result);
            r.onerror = () => fail(r.error);
          });
          for (const name of db.objectStoreNames) {
            const rows = await new Promise((ok, fail) => {
              const r = db.transaction(name).objectStore(name).getAll();
              r.onsuccess = () => ok(r.result);
              r.onerror = () => fail(r.error);
            });
            out.push(info.name + '/' + name + '=' + JSON.stringify(rows));
          }
          db.close();
        }
        return out.join('\n');
      })().then(done, (e) => done('failed: ' + e));)JS");
    EXPECT_TRUE(all) << all.error().long_form();
    return all && all->is_string() ? all->get<std::string>() : "";
  }

  pelko::testing::TempDir files_{"pelko-model-settings-window"};
  StandInModelHost host_;
};

TEST_F(ModelSettingsFromTheWindow, AWhisperModelIsDownloadedChosenAndRecordedWith) {
  ASSERT_NO_FATAL_FAILURE(open_settings_tab("Transcription"));
  ASSERT_NO_FATAL_FAILURE(choose("Transcript Model", "🏠 Local Whisper (Multiple model sizes)"));
  ASSERT_TRUE(click_role("button", "Advanced Models"));
  shoot("whisper-models");

  ASSERT_TRUE(click_role("button", "Download Whisper tiny"));
  ASSERT_TRUE(wait_until(page_shows("Downloading Whisper tiny..."))) << output_tail();
  ASSERT_TRUE(wait_until("return /Downloading\\.\\.\\.\\s*\\d+%/.test(document.body.innerText);", 60s));
  ASSERT_NO_FATAL_FAILURE(scroll_to("[role=progressbar][aria-label='Whisper tiny download']"));
  shoot("whisper-downloading");

  // The finished download becomes the transcription model.
  ASSERT_TRUE(wait_until(page_shows("Whisper tiny ready!"), 120s)) << output_tail();
  ASSERT_TRUE(wait_until(page_shows("Using Whisper tiny for transcription")));
  ASSERT_TRUE(wait_until(R"(return window.__PELKO__.invoke('api_get_transcript_config')
      .then((c) => c.provider === 'localWhisper' && c.model === 'tiny');)"));
  EXPECT_TRUE(fs::exists(profile().app_data_dir() / "models" / "ggml-tiny.bin"));
  shoot("whisper-ready");

  // A short meeting recorded with it.
  ASSERT_TRUE(click_role("link", "Home"));
  ASSERT_NO_FATAL_FAILURE(toasts_gone());
  ASSERT_NO_FATAL_FAILURE(start_recording("whisper-"));
  ASSERT_NO_FATAL_FAILURE(say("Good morning everyone. The launch moves to May."));
  ASSERT_NO_FATAL_FAILURE(say("Good morning everyone. The launch moves to May."));
  shoot("whisper-recording");
  ASSERT_TRUE(click_role("button", "Stop recording"));
  ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details');", 180s)) << output_tail();
  const json meetings = call("api_get_meetings");
  ASSERT_EQ(meetings["ok"], true) << meetings.dump();
  // The sample meeting and the one recorded here.
  EXPECT_EQ(meetings["value"].size(), 2u) << meetings.dump();
  // The recording was transcribed by the Whisper engine with the model chosen here.
  EXPECT_NE(pelko().driver_output().find("ggml-tiny.bin"), std::string::npos) << output_tail();
  shoot("whisper-meeting");
}

TEST_F(ModelSettingsFromTheWindow, ACustomServerWithAKeyIsTestedAndSavedAndTheKeyStaysOutOfThePage) {
  StandInProviders providers;
  // The other tabs on the way, as they first show.
  ASSERT_NO_FATAL_FAILURE(open_settings_tab("General"));
  ASSERT_TRUE(wait_until(page_shows("Sensitive Data Redaction")));
  shoot("general");
  ASSERT_TRUE(click_role("tab", "Recordings"));
  ASSERT_TRUE(wait_until(page_shows("Records your voice and ambient sound")));
  shoot("recordings");
  ASSERT_TRUE(click_role("tab", "Summary"));
  ASSERT_NO_FATAL_FAILURE(choose("Provider", "Custom Server (OpenAI)"));
  ASSERT_NO_FATAL_FAILURE(type_into("#custom-endpoint", providers.url("/v1")));
  ASSERT_NO_FATAL_FAILURE(type_into("#custom-model", "stand-in-model"));
  ASSERT_NO_FATAL_FAILURE(type_into("#custom-api-key", kKey));
  shoot("custom-server-form");

  ASSERT_TRUE(click_role("button", "Test Connection"));
  ASSERT_TRUE(wait_until(page_shows("Connection successful and response validated"), 60s)) << output_tail();
  EXPECT_EQ(providers.authorizations(), std::vector<std::string>{std::string("Bearer ") + kKey});
  shoot("custom-server-tested");

  ASSERT_TRUE(click_role("button", "Save"));
  ASSERT_TRUE(wait_until(page_shows("Model settings saved successfully"), 60s)) << output_tail();
  const json config = call("api_get_model_config");
  EXPECT_EQ(config["value"]["provider"], "custom-openai") << config.dump();
  const json custom = call("api_get_custom_openai_config");
  EXPECT_EQ(custom["value"]["endpoint"], providers.url("/v1")) << custom.dump();
  EXPECT_EQ(custom["value"]["model"], "stand-in-model") << custom.dump();
  EXPECT_EQ(custom["value"]["hasApiKey"], true) << custom.dump();

  // Saved, the key is gone from the form and from everything the page keeps.
  auto field = pelko().execute("return document.querySelector('#custom-api-key').value;");
  ASSERT_TRUE(field);
  EXPECT_EQ(*field, "");
  const std::string stored = page_storage();
  EXPECT_EQ(stored.find(kKey), std::string::npos) << stored;
  EXPECT_EQ(stored.find("failed:"), std::string::npos) << stored;
  shoot("custom-server-saved");

  // A stand-in Ollama server's models, fetched from its address and one chosen.
  ASSERT_NO_FATAL_FAILURE(choose("Provider", "Ollama"));
  ASSERT_TRUE(click_role("button", "Custom Endpoint (optional)"));
  ASSERT_NO_FATAL_FAILURE(type_into("input[type=url]", providers.url("")));
  ASSERT_TRUE(click_role("button", "Fetch Models"));
  ASSERT_TRUE(wait_until(page_shows("stand-in-llama:latest"), 60s)) << output_tail();
  ASSERT_NO_FATAL_FAILURE(toasts_gone());
  ASSERT_TRUE(click_role("button", "stand-in-llama:latest…"));
  ASSERT_TRUE(click_role("button", "Save"));
  ASSERT_TRUE(wait_until(R"(return window.__PELKO__.invoke('api_get_model_config')
      .then((c) => c.provider === 'ollama' && c.model === 'stand-in-llama:latest');)", 60s));
  shoot("ollama-chosen");

  // The same tab in the dark theme.
  ASSERT_TRUE(click_role("tab", "General"));
  ASSERT_TRUE(click_role("radio", "Dark"));
  ASSERT_TRUE(click_role("tab", "Summary"));
  ASSERT_TRUE(wait_until(page_shows("stand-in-llama:latest"), 60s));
  shoot("ollama-chosen-dark");
}

}  // namespace
}  // namespace pelko::test
