// The settings commands and the onboarding status through pelko-invoke,
// against the real database, the test services' keyring and a chat server on
// 127.0.0.1. A key sent to the back end is never seen again: not in a reply,
// not in an event, not in the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/interface_theme.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"

namespace pelko::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Searches the dumped reply lines and the whole stderr text for each secret as a plain substring.
// dump() writes quotes and backslashes escaped, so a secret holding either could slip past the
// first search; the keys used here are letters, digits and dashes. An empty string is found at
// position 0 of any text, so it must not be passed in.
void expect_never_seen(const test::InvokeRun& run, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (const auto& line : run.lines) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line.dump();
    EXPECT_EQ(run.stderr_text.find(secret), std::string::npos) << secret;
  }
}

TEST(SettingsThroughPelkoInvoke, ModelTranscriptAndRedactionConfigurationsRoundTrip) {
  test::UserProfile profile;
  const std::string model_key = "sk-invoke-model-4f1c";
  const std::string transcript_key = "dg-invoke-transcript-9a2e";
  // The calls run in order on one profile, and later ones build on what earlier ones stored.
  // Results are looked up by command name and a zero-based count of that command, refused calls
  // included, so adding a call in the middle shifts the later numbers. The keys are spliced into
  // the JSON unescaped and must therefore contain no quote or backslash.
  auto run = test::invoke(
      profile,
      {
          "initialize_fresh_database",
          "api_get_model_config",
          R"(api_save_model_config {"provider": "OpenAI", "model": "gpt-4o", "whisperModel": "base", "apiKey": ")" +
              model_key + R"(", "ollamaEndpoint": null, "authToken": "t"})",
          "api_get_model_config",
          R"(api_has_api_key {"provider": "openai"})",
          R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base",)"
          R"( "ollamaEndpoint": " http://localhost:11434/ "})",
          R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base",)"
          R"( "ollamaEndpoint": "http://192.168.1.20:11434"})",
          R"(api_save_model_config {"provider": "gemini", "model": "g", "whisperModel": "base"})",
          "api_get_model_config",
          R"(api_save_model_config {"model": "m", "whisperModel": "base"})",
          "api_get_transcript_config",
          R"(api_save_transcript_config {"provider": "deepgram", "model": "nova-2", "apiKey": ")" + transcript_key +
              "\"}",
          "api_get_transcript_config",
          R"(api_has_transcript_api_key {"provider": "deepgram"})",
          "api_get_redaction_config",
          R"(api_set_redaction_config {"config": {"enabled": true, "use_default_patterns": false,)"
          R"( "custom_terms": ["Codename Heron", "ACME-42"]}})",
          "api_get_redaction_config",
          R"(api_set_redaction_config {"config": {"enabled": true, "custom_terms": []}})",
      });
  // Status 0 is expected although several calls are refused: a refused command is reported as its
  // own error and does not fail the run. ASSERT stops here because the lookups below need a
  // finished run.
  ASSERT_EQ(run.status, 0) << run.describe();
  const test::InvokeRun& r = run;

  // A fresh database's defaults, then what was saved, its key only as present.
  EXPECT_EQ(r.ok("api_get_model_config", 0)["provider"], "builtin-ai");
  // This call also carries an authToken, an argument that does not stop the save from succeeding.
  EXPECT_EQ(r.ok("api_save_model_config", 0),
            json::parse(R"({"message": "Model configuration saved successfully", "status": "success"})"));
  // The provider was sent as "OpenAI" and reads back in lower case, the spelling api_has_api_key
  // is asked with.
  EXPECT_EQ(r.ok("api_get_model_config", 1),
            json::parse(R"({"provider": "openai", "model": "gpt-4o", "whisperModel": "base", "apiKey": null,)"
                        R"( "hasApiKey": true, "ollamaEndpoint": null})"));
  EXPECT_EQ(r.ok("api_has_api_key"), true);
  // Number 2 is the third save. The address is on a private network, which does not count as
  // loopback, while number 1 used plain HTTP to localhost and is checked through the read below.
  EXPECT_EQ(r.error("api_save_model_config", 2),
            "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback");
  EXPECT_EQ(r.error("api_save_model_config", 3), "encountered unexpected or invalid data: Invalid provider: gemini");
  const json ollama = r.ok("api_get_model_config", 2);
  EXPECT_EQ(ollama["provider"], "ollama");
  EXPECT_EQ(ollama["ollamaEndpoint"], "http://localhost:11434");
  // A missing provider fails while the arguments are read, hence wording that differs from that
  // for the unknown provider "gemini", which is a readable argument with a refused value.
  EXPECT_EQ(r.error("api_save_model_config", 4),
            "invalid args `provider` for command `api_save_model_config`: command api_save_model_config missing "
            "required key provider");

  EXPECT_EQ(r.ok("api_get_transcript_config", 0),
            json::parse(R"({"provider": "parakeet", "model": "parakeet-tdt-0.6b-v3-int8", "apiKey": null,)"
                        R"( "hasApiKey": false})"));
  EXPECT_EQ(r.ok("api_save_transcript_config")["status"], "success");
  EXPECT_EQ(r.ok("api_get_transcript_config", 1),
            json::parse(R"({"provider": "deepgram", "model": "nova-2", "apiKey": null, "hasApiKey": true})"));
  EXPECT_EQ(r.ok("api_has_transcript_api_key"), true);

  EXPECT_EQ(r.ok("api_get_redaction_config", 0),
            json::parse(R"({"enabled": false, "use_default_patterns": true, "custom_terms": []})"));
  EXPECT_EQ(r.ok("api_set_redaction_config"),
            json::parse(R"({"message": "Redaction configuration saved", "status": "success"})"));
  EXPECT_EQ(r.ok("api_get_redaction_config", 1),
            json::parse(R"({"enabled": true, "use_default_patterns": false,)"
                        R"( "custom_terms": ["Codename Heron", "ACME-42"]})"));
  // The second call leaves out use_default_patterns. The field has no default on the way in, even
  // though a fresh database reports it as true.
  EXPECT_NE(r.error("api_set_redaction_config", 1).find("missing field `use_default_patterns`"), std::string::npos);
  // The log gives the number of terms, 2 for the two saved, in place of their text.
  EXPECT_NE(run.stderr_text.find("custom_terms=2"), std::string::npos);

  expect_never_seen(run, {model_key, transcript_key});
  // The terms come back to the page that set them, but never reach the log.
  EXPECT_EQ(run.stderr_text.find("Codename Heron"), std::string::npos);
  // The terms are looked for in stderr alone. expect_never_seen would also search the replies,
  // where api_get_redaction_config rightly returns them.
  EXPECT_EQ(run.stderr_text.find("ACME-42"), std::string::npos);
}

// A chat-completions server that writes down the Authorization it was sent.
class ChatServer {
 public:
  ChatServer() {
    // The handler runs on the server's side while the test body runs elsewhere, so seen_ is
    // touched only under mu_. A request without the header is written down as "(none)", which
    // keeps it apart from an empty header and still counts the request.
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "(none)");
      res.set_content(R"({"choices":[{"message":{"content":"Hello"}}]})", "application/json");
    });
    // The redirect points at the recording route. A client that followed it would leave an extra
    // entry in seen_ and break the exact comparison at the end of the test.
    server_.server().Post("/moved/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/v1/chat/completions");
    });
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last, so it is constructed after mu_ and seen_ and destroyed before them; the
  // handlers registered on it use both through this.
  testing::HttpServer server_;
};

TEST(SettingsThroughPelkoInvoke, TheCustomEndpointKeepsItsKeyToItself) {
  test::UserProfile profile;
  ChatServer server;
  const std::string key = "sk-invoke-custom-7d3b";
  const std::string endpoint = server.url("/v1");
  auto run = test::invoke(
      profile,
      {
          "initialize_fresh_database",
          "api_get_custom_openai_config",
          R"(api_save_custom_openai_config {"endpoint": " )" + endpoint + R"(/ ", "apiKey": ")" + key +
              R"(", "model": " local-model ", "maxTokens": 256, "temperature": 0.5, "topP": null})",
          "api_get_custom_openai_config",
          R"(api_test_custom_openai_connection {"endpoint": ")" + endpoint + R"(", "model": "local-model"})",
          R"(api_test_custom_openai_connection {"endpoint": ")" + server.url("/moved") + R"(", "model": "m"})",
          R"(api_save_custom_openai_config {"endpoint": ")" + endpoint + R"(", "model": "m", "maxTokens": 0})",
          R"(api_save_custom_openai_config {"endpoint": ")" + endpoint + R"(", "model": "m", "maxTokens": 3000000000})",
          R"(api_save_custom_openai_config {"endpoint": ")" + server.url("/other") +
              R"(", "apiKey": "  ", "model": "m"})",
          "api_get_custom_openai_config",
          R"(api_test_custom_openai_connection {"endpoint": ")" + endpoint + R"(", "model": "m"})",
      });
  ASSERT_EQ(run.status, 0) << run.describe();
  const test::InvokeRun& r = run;

  EXPECT_TRUE(r.ok("api_get_custom_openai_config", 0).is_null());
  EXPECT_EQ(r.ok("api_save_custom_openai_config", 0)["status"], "success");
  // The endpoint was sent with a blank before it and "/ " after it, and the model as " local-model
  // "; both come back trimmed.
  EXPECT_EQ(r.ok("api_get_custom_openai_config", 1),
            json::parse(R"({"endpoint": ")" + endpoint + R"(", "apiKey": null, "hasApiKey": true,)"
                        R"( "model": "local-model", "maxTokens": 256, "temperature": 0.5, "topP": null})"));
  // The call passes no apiKey. Its endpoint equals the saved one, so the stored key is used, as
  // the first entry in server.seen() shows.
  EXPECT_EQ(r.ok("api_test_custom_openai_connection", 0),
            json::parse(R"({"http_status": 200, "message": "Connection successful and response validated",)"
                        R"( "status": "success"})"));
  EXPECT_EQ(r.error("api_test_custom_openai_connection", 1), "Connection failed with status 301 Moved Permanently");
  EXPECT_EQ(r.error("api_save_custom_openai_config", 1), "Max tokens must be at least 1");
  // 3000000000 is above 2147483647, the largest signed 32-bit value, and fails as an unreadable
  // argument. The 0 before it is readable and fails the range check, with a message of its own.
  EXPECT_NE(r.error("api_save_custom_openai_config", 2).find("invalid args `maxTokens`"), std::string::npos);
  // Another endpoint without a key of its own: the stored key is gone, and
  // the old endpoint no longer gets one either.
  EXPECT_EQ(r.ok("api_save_custom_openai_config", 3)["status"], "success");
  // The save sent a key of two blanks, which counts as no key and is not stored as one.
  EXPECT_EQ(r.ok("api_get_custom_openai_config", 2)["hasApiKey"], false);
  EXPECT_EQ(r.ok("api_test_custom_openai_connection", 2)["status"], "success");
  // Three connection tests give two entries, because the one to /moved stops at the 301 and that
  // route records nothing. The third goes to the first endpoint again, now without a key.
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"Bearer " + key, "(none)"}));

  expect_never_seen(run, {key});
}

TEST(SettingsThroughPelkoInvoke, TheOnboardingRecordIsStrictAndCompletesWithTheModelsOnDisk) {
  test::UserProfile profile;
  const std::string record =
      R"({"version": "1.0", "completed": false, "current_step": STEP, "last_updated": "x",)"
      R"( "model_status": {"parakeet": "downloaded", "summary": "not_downloaded"}})";
  // Works on a copy of the record, which is not valid JSON until STEP is replaced. The search is
  // case-sensitive, so it passes over "current_step", and the 4 is the length of the placeholder.
  auto with_step = [&](const std::string& step) {
    std::string text = record;
    text.replace(text.find("STEP"), 4, step);
    return "save_onboarding_status_cmd {\"status\": " + text + "}";
  };
  auto run = test::invoke(profile, {
                                       "initialize_fresh_database",
                                       "get_onboarding_status",
                                       with_step("256"),
                                       with_step("-1"),
                                       with_step("1.5"),
                                       "get_onboarding_status",
                                       with_step("2"),
                                       "get_onboarding_status",
                                       R"(complete_onboarding {"model": "gemma3:1b"})",
                                       "get_onboarding_status",
                                       "api_get_model_config",
                                       "api_get_transcript_config",
                                       "reset_onboarding_status_cmd",
                                       "get_onboarding_status",
                                   });
  ASSERT_EQ(run.status, 0) << run.describe();
  const test::InvokeRun& r = run;
  EXPECT_TRUE(r.ok("get_onboarding_status", 0).is_null());
  // The steps 256, -1 and 1.5 are refused as arguments: 256 is one more than an unsigned byte
  // holds, -1 is below zero and 1.5 is not whole.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(r.error("save_onboarding_status_cmd", i)
                    .starts_with("invalid args `status` for command `save_onboarding_status_cmd`: "))
        << i;
  }
  // Still null, so none of the three refused saves left a partial record.
  EXPECT_TRUE(r.ok("get_onboarding_status", 1).is_null());
  EXPECT_TRUE(r.ok("save_onboarding_status_cmd", 3).is_null());
  const json saved = r.ok("get_onboarding_status", 2);
  EXPECT_EQ(saved["current_step"], 2);
  // The caller's "x" is not kept: saving replaces last_updated with a value of its own.
  EXPECT_NE(saved["last_updated"], "x");
  EXPECT_FALSE(saved["model_status"].contains("selected_summary_model"));

  EXPECT_TRUE(r.ok("complete_onboarding").is_null());
  // Completing moves the step from 2 to 4 and works out model_status afresh, so the "downloaded"
  // claimed for parakeet in the saved record does not survive.
  const json done = r.ok("get_onboarding_status", 3);
  EXPECT_EQ(done["completed"], true);
  EXPECT_EQ(done["current_step"], 4);
  // Neither model is on this profile's disk, and the record says so.
  EXPECT_EQ(done["model_status"], json::parse(R"({"parakeet": "not_downloaded", "summary": "not_downloaded",)"
                                              R"( "selected_summary_model": "gemma3:1b"})"));
  // Completing also writes the model configuration: the name given to complete_onboarding is now
  // the model of the builtin-ai provider.
  const json model = r.ok("api_get_model_config");
  EXPECT_EQ(model["provider"], "builtin-ai");
  EXPECT_EQ(model["model"], "gemma3:1b");
  EXPECT_EQ(model["whisperModel"], "large-v3");
  EXPECT_EQ(r.ok("api_get_transcript_config")["model"], "parakeet-tdt-0.6b-v3-int8");
  EXPECT_TRUE(r.ok("reset_onboarding_status_cmd").is_null());
  // After a reset the record reads as null, as before the first save, and not as a default record.
  EXPECT_TRUE(r.ok("get_onboarding_status", 4).is_null());

  // A stored record that cannot be read comes back as the default record.
  const fs::path store = profile.config_home() / "com.dovrane.pelko" / "onboarding-status.json";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next run starts. The 1.5 spoils the whole record: "completed": true is readable by itself, yet
  // the fallback below reports false and step 1.
  std::ofstream(store) << R"({"status": {"version": "1.0", "completed": true, "current_step": 1.5}})";
  auto again = test::invoke(profile, {"get_onboarding_status"});
  ASSERT_EQ(again.status, 0) << again.describe();
  const json fallback = again.ok("get_onboarding_status");
  EXPECT_EQ(fallback["completed"], false);
  EXPECT_EQ(fallback["current_step"], 1);
  EXPECT_EQ(fallback["version"], "1.0");
  EXPECT_NE(again.stderr_text.find("Failed to deserialize onboarding status"), std::string::npos);
}

// The page hands its resolved theme over; what is stored is what the next
// start paints the window in (api::load_interface_theme), and a value that is
// not one of the two themes is refused without touching what is stored.
TEST(SettingsThroughPelkoInvoke, TheInterfaceThemeIsStoredForTheNextStart) {
  test::UserProfile profile;
  const fs::path config = profile.config_home() / "com.dovrane.pelko";
  EXPECT_EQ(api::load_interface_theme(config), std::nullopt);
  // The steps build on each other: the three refused calls expect Dark because the first step
  // stored it. "Dark" with a capital is refused, so names match by exact case, and the repeated
  // "light" shows that saving the same theme again succeeds.
  const struct {
    const char* call;
    std::optional<api::InterfaceTheme> stored;  // unset: the call is refused
    std::optional<api::InterfaceTheme> after;
  } steps[] = {
      {R"(save_interface_theme {"theme": "dark"})", api::InterfaceTheme::Dark, api::InterfaceTheme::Dark},
      {R"(save_interface_theme {"theme": "system"})", std::nullopt, api::InterfaceTheme::Dark},
      {R"(save_interface_theme {"theme": "Dark"})", std::nullopt, api::InterfaceTheme::Dark},
      {R"(save_interface_theme {})", std::nullopt, api::InterfaceTheme::Dark},
      {R"(save_interface_theme {"theme": "light"})", api::InterfaceTheme::Light, api::InterfaceTheme::Light},
      {R"(save_interface_theme {"theme": "light"})", api::InterfaceTheme::Light, api::InterfaceTheme::Light},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.call);
    // Each step is a separate run on the same profile, so the theme has to outlast the run that
    // saved it. No database is set up first; the command does without one.
    auto run = test::invoke(profile, {step.call});
    ASSERT_EQ(run.status, 0) << run.describe();
    // Here stored only tells an accepted call from a refused one; the theme itself is compared
    // through after.
    if (step.stored) EXPECT_TRUE(run.ok("save_interface_theme").is_null()) << run.describe();
    else EXPECT_FALSE(run.error("save_interface_theme").empty()) << run.describe();
    EXPECT_EQ(api::load_interface_theme(config), step.after);
  }
  // A file that holds no theme reads as none: the start follows the desktop.
  for (const char* text :
       {"", "{}", R"({"theme": "blue"})", R"({"theme": 1})", R"(["dark"])", R"({"theme":"dark","theme":"light"})"}) {
    // Overwrites the Light left by the last step, so an empty result shows that the file's present
    // content decides. The texts cover an empty file, a missing key, an unknown name, a wrong
    // type, an array and a repeated key, which is rejected instead of letting one of the two
    // values win.
    std::ofstream(config / "interface-theme.json", std::ios::trunc) << text;
    EXPECT_EQ(api::load_interface_theme(config), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace pelko::api
