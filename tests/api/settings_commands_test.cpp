// The model, transcript, custom endpoint and redaction settings commands and
// the onboarding status on a real database, with an in-memory credential
// store and real HTTP servers on 127.0.0.1 for the connection test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/custom_endpoint_commands.hpp"
#include "api/model_config_commands.hpp"
#include "api/onboarding.hpp"
#include "api/redaction_commands.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "platform/store/store.hpp"
#include "builtin_ai/sidecar.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::api {
namespace {

namespace fs = std::filesystem;
using database::repositories::RepositoryTest;
using database::repositories::SettingsRepository;
using nlohmann::json;
using nlohmann::ordered_json;
using secrets::CredentialDomain;
using namespace std::chrono_literals;

constexpr const char* kInvalidData = "encountered unexpected or invalid data: ";

// A reply as one line: its compact JSON, or "error: " and its text.
std::string dump(const Result<nlohmann::ordered_json>& reply) {
  return reply ? reply->dump() : "error: " + reply.error().message();
}

class SettingsCommandsTest : public RepositoryTest {
 protected:
  Result<nlohmann::ordered_json> save_model(const ModelConfigRequest& request) {
    return api_save_model_config(pool(), a_, store_, request, helper_, [](std::function<void()> job) { job(); });
  }
  builtin_ai::SidecarSlot helper_;
  std::optional<std::string> settings_column(std::string_view name) { return column("settings", name); }
};

TEST_F(SettingsCommandsTest, ModelConfigurationIsReadWithItsKeyPresenceOnly) {
  log::Capture capture;
  EXPECT_EQ(dump(api_get_model_config(pool(), a_, store_)), "null");
  EXPECT_TRUE(capture.contains("WARN app_lib::api::api: ⚠️ No model config found in database"));
  EXPECT_EQ(dump(api_has_api_key(pool(), a_, store_, "openai")), "false");

  ASSERT_TRUE(save_model({"openai", "gpt-4o", "large-v3", "sk-model-secret", std::nullopt}));
  EXPECT_EQ(dump(api_get_model_config(pool(), a_, store_)),
            R"({"provider":"openai","model":"gpt-4o","whisperModel":"large-v3","apiKey":null,"hasApiKey":true,)"
            R"("ollamaEndpoint":null})");
  EXPECT_EQ(settings_column("openaiApiKey"), std::string("keychain:v1"));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "openai"), std::string("sk-model-secret"));
  EXPECT_EQ(dump(api_has_api_key(pool(), a_, store_, "openai")), "true");
  EXPECT_EQ(dump(api_has_api_key(pool(), a_, store_, " OpenAI ")), "true");

  // Saving without a key (absent or empty) keeps the stored one.
  ASSERT_TRUE(save_model({"openai", "gpt-4.1", "base", std::nullopt, std::nullopt}));
  ASSERT_TRUE(save_model({"openai", "gpt-4.1", "base", "", std::nullopt}));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "openai"), std::string("sk-model-secret"));
  EXPECT_TRUE(api_get_model_config(pool(), a_, store_)->at("hasApiKey").get<bool>());

  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("sk-model-secret"), std::string::npos) << line;
}

TEST_F(SettingsCommandsTest, SavingTheModelNormalisesTheProviderAndChecksTheOllamaEndpoint) {
  struct Case {
    const char* name;
    ModelConfigRequest request;
    std::string reply;  // the reply, or "error: " and its text
    std::optional<std::string> provider;
    std::optional<std::string> endpoint;
  };
  const std::string saved = R"({"message":"Model configuration saved successfully","status":"success"})";
  const Case cases[] = {
      {"ollama in capitals, endpoint with spaces and slashes",
       {"OLLAMA", "llama3", "base", std::nullopt, "  http://127.0.0.1:11434// "}, saved, "ollama",
       "http://127.0.0.1:11434"},
      {"a key with an ollama in capitals goes to the ollama entry",
       {" Ollama", "llama3", "base", "ollama-key", std::nullopt}, saved, "ollama", std::nullopt},
      {"ollama with a blank endpoint stores none",
       {"ollama", "llama3", "base", std::nullopt, "   "}, saved, "ollama", std::nullopt},
      {"ollama over plain http to a remote host",
       {"ollama", "llama3", "base", std::nullopt, "http://ollama.example.com:11434"},
       "error: Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback", std::nullopt, std::nullopt},
      {"ollama with a query", {"ollama", "llama3", "base", std::nullopt, "https://o.example.com/?a=1"},
       "error: Endpoint URL must not include a query string or fragment", std::nullopt, std::nullopt},
      {"another provider's endpoint is stored unchecked",
       {"groq", "llama", "base", std::nullopt, "not a url"}, saved, "groq", "not a url"},
      {"an unknown provider is refused before anything is written",
       {"gemini", "g", "base", "k", std::nullopt}, std::string("error: ") + kInvalidData + "Invalid provider: gemini",
       std::nullopt, std::nullopt},
      {"builtin-ai stores no key", {"builtin-ai", "gemma", "base", "unused", std::nullopt}, saved, "builtin-ai",
       std::nullopt},
      {"the built-in model's older name is stored as builtin-ai", {"Local-Llama", "gemma", "base", std::nullopt, std::nullopt},
       saved, "builtin-ai", std::nullopt},
      {"custom-openai's key is not saved here", {"Custom-OpenAI", "m", "base", "custom-key", std::nullopt}, saved,
       "custom-openai", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM settings");
    store_.reset_calls();
    EXPECT_EQ(dump(save_model(c.request)), c.reply);
    EXPECT_EQ(settings_column("provider"), c.provider);
    EXPECT_EQ(settings_column("ollamaEndpoint"), c.endpoint);
  }
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "ollama"), std::string("ollama-key"));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "builtin-ai"), std::nullopt);
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::nullopt);
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "gemini"), std::nullopt);
  EXPECT_EQ(dump(api_has_api_key(pool(), a_, store_, "builtin-ai")), "false");
}

TEST_F(SettingsCommandsTest, ModelFailuresKeepWhatWasWrittenAndReportTheRepositoryText) {
  // A stored provider no read understands (an older version's) fails the read.
  exec("INSERT INTO settings (id, workspace_id, provider, model, whisperModel) VALUES ('1', 'local', 'gemini', 'g', 'b')");
  log::Capture capture;
  EXPECT_EQ(dump(api_get_model_config(pool(), a_, store_)),
            std::string("error: ") + kInvalidData + "Invalid provider: gemini");
  EXPECT_TRUE(capture.contains("Failed to get API key for provider gemini"));

  // A key the store refuses: the configuration stays, the helper stays.
  auto helper = std::make_shared<builtin_ai::SidecarManager>(builtin_ai::SidecarConfig{.helper = "/nonexistent"});
  helper_.put(helper);
  store_.fail_set();
  auto refused = save_model({"claude", "sonnet", "base", "k", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(std::string(kInvalidData) + "secrets: failed to write the API key"))
      << refused.error();
  EXPECT_EQ(settings_column("provider"), std::string("claude"));
  EXPECT_EQ(helper_.current(), helper);
  store_.fail_set(false);

  // A successful save retires the helper.
  ASSERT_TRUE(save_model({"claude", "sonnet", "base", std::nullopt, std::nullopt}));
  EXPECT_EQ(helper_.current(), nullptr);
  EXPECT_TRUE(helper->shutting_down());

  store_.fail_get();
  auto presence = api_has_api_key(pool(), a_, store_, "claude");
  ASSERT_FALSE(presence);
  EXPECT_TRUE(
      presence.error().message().starts_with(std::string("Failed to inspect API key presence: ") + kInvalidData))
      << presence.error();
  auto transcript_presence = api_has_transcript_api_key(pool(), a_, store_, "deepgram");
  ASSERT_FALSE(transcript_presence);
  EXPECT_TRUE(transcript_presence.error().message().starts_with("Failed to inspect transcript API key presence: "));
}

TEST_F(SettingsCommandsTest, TranscriptConfigurationHasDefaultsAndKeepsItsKeyOutOfReplies) {
  const std::string defaults =
      R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null,"hasApiKey":false})";
  const std::string saved = R"({"message":"Transcript configuration saved successfully","status":"success"})";
  EXPECT_EQ(dump(api_get_transcript_config(pool(), a_, store_)), defaults);

  EXPECT_EQ(dump(api_save_transcript_config(pool(), a_, store_, "Deepgram", "nova-2", "dg-secret")), saved);
  EXPECT_EQ(dump(api_get_transcript_config(pool(), a_, store_)),
            R"({"provider":"deepgram","model":"nova-2","apiKey":null,"hasApiKey":true})");
  EXPECT_EQ(column("transcript_settings", "deepgramApiKey"), std::string("keychain:v1"));
  EXPECT_EQ(stored_key(CredentialDomain::Transcript, "deepgram"), std::string("dg-secret"));
  EXPECT_EQ(dump(api_has_transcript_api_key(pool(), a_, store_, "deepgram")), "true");

  // An empty or absent key changes provider and model only.
  EXPECT_EQ(dump(api_save_transcript_config(pool(), a_, store_, "deepgram", "nova-3", "")), saved);
  EXPECT_EQ(stored_key(CredentialDomain::Transcript, "deepgram"), std::string("dg-secret"));

  // Parakeet has no key, whatever is sent or stored.
  EXPECT_EQ(dump(api_save_transcript_config(pool(), a_, store_, "parakeet", "p", "unused")), saved);
  EXPECT_EQ(stored_key(CredentialDomain::Transcript, "parakeet"), std::nullopt);
  EXPECT_EQ(dump(api_get_transcript_config(pool(), a_, store_)),
            R"({"provider":"parakeet","model":"p","apiKey":null,"hasApiKey":false})");

  // A provider without a key column is refused and nothing is written, so
  // every later read still works.
  log::Capture capture;
  EXPECT_EQ(dump(api_save_transcript_config(pool(), a_, store_, "whisper", "x", std::nullopt)),
            std::string("error: ") + kInvalidData + "Invalid provider: whisper");
  EXPECT_EQ(column("transcript_settings", "provider"), std::string("parakeet"));
  EXPECT_TRUE(api_get_transcript_config(pool(), a_, store_));
  EXPECT_TRUE(capture.contains("for an unknown provider (7 bytes)"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("whisper'"), std::string::npos) << line;

  // A row older versions left with such a provider fails the read.
  exec("UPDATE transcript_settings SET provider = 'whisper'");
  EXPECT_EQ(dump(api_get_transcript_config(pool(), a_, store_)),
            std::string("error: ") + kInvalidData + "Invalid provider: whisper");
}

// A key goes into a request header, where a line break could add a header of
// its own: a key holding a control character is never stored, on any path.
TEST_F(SettingsCommandsTest, KeysWithControlCharactersAreRefused) {
  const std::vector<std::string> keys = {"sk-a\r\nX-Injected: 1", std::string("sk-\0b", 4), "sk-\tb", "sk-\x7f",
                                         "sk-\u0085b"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    auto model = save_model({"claude", "sonnet", "base", key, std::nullopt});
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().message().find("API key must not contain control characters"), std::string::npos)
        << model.error();
    EXPECT_EQ(stored_key(CredentialDomain::Summary, "claude"), std::nullopt);

    auto transcript = api_save_transcript_config(pool(), a_, store_, "deepgram", "nova-2", key);
    ASSERT_FALSE(transcript);
    EXPECT_NE(transcript.error().message().find("API key must not contain control characters"), std::string::npos);
    EXPECT_EQ(stored_key(CredentialDomain::Transcript, "deepgram"), std::nullopt);

    auto custom = api_save_custom_openai_config(
        pool(), a_, store_, {"https://x.example/v1", key, "m", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(custom);
    EXPECT_NE(custom.error().message().find("API key must not contain control characters"), std::string::npos);
    EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::nullopt);
  }
  // Keys as providers issue them are stored as given.
  ASSERT_TRUE(save_model({"claude", "sonnet", "base", "sk-ant-api03-AbC_d-9", std::nullopt}));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "claude"), std::string("sk-ant-api03-AbC_d-9"));
}

TEST_F(SettingsCommandsTest, TheRedactionPolicyRoundTripsAndOnlyItsTermsAreCounted) {
  EXPECT_EQ(dump(api_get_redaction_config(pool(), a_)),
            R"({"enabled":false,"use_default_patterns":true,"custom_terms":[]})");
  log::Capture capture;
  database::repositories::RedactionConfig config{true, false, {"Project Nightjar", "ACME-7731"}};
  EXPECT_EQ(dump(api_set_redaction_config(pool(), a_, config)),
            R"({"message":"Redaction configuration saved","status":"success"})");
  EXPECT_EQ(dump(api_get_redaction_config(pool(), a_)),
            R"({"enabled":true,"use_default_patterns":false,"custom_terms":["Project Nightjar","ACME-7731"]})");
  EXPECT_TRUE(capture.contains(
      "INFO app_lib::api::api: api_set_redaction_config called: enabled=true, default_patterns=false, custom_terms=2"));
  EXPECT_TRUE(capture.contains(
      "INFO app_lib::api::api: Loaded redaction config: enabled=true, default_patterns=false, custom_terms=2"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("Nightjar"), std::string::npos) << line;
    EXPECT_EQ(line.find("ACME"), std::string::npos) << line;
  }
  // A new row takes the fixed defaults of a policy document.
  EXPECT_EQ(settings_column("provider"), std::string("ollama"));

  // An unreadable stored policy reads as the default until a save replaces it.
  exec("UPDATE settings SET redactionConfig = '{\"enabled\":true}'");
  EXPECT_EQ(dump(api_get_redaction_config(pool(), a_)),
            R"({"enabled":false,"use_default_patterns":true,"custom_terms":[]})");
  config = {true, true, {}};
  ASSERT_TRUE(api_set_redaction_config(pool(), a_, config));
  EXPECT_EQ(dump(api_get_redaction_config(pool(), a_)),
            R"({"enabled":true,"use_default_patterns":true,"custom_terms":[]})");
}

TEST_F(SettingsCommandsTest, TheCustomEndpointIsValidatedInOrderAndStoredNormalised) {
  struct Case {
    database::repositories::CustomOpenAIConfig request;
    const char* error;
  };
  store_.reset_calls();
  const Case refused[] = {
      {{" ", std::nullopt, " ", std::nullopt, std::nullopt, std::nullopt}, "Endpoint URL is required"},
      {{"https://x.example", std::nullopt, "\t", std::nullopt, std::nullopt, std::nullopt}, "Model name is required"},
      {{"not a url", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt},
       "Endpoint must be a valid absolute URL"},
      {{"https://user@x.example", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt},
       "Endpoint URL must not include user credentials"},
      {{"https://:pw@x.example", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt},
       "Endpoint URL must not include user credentials"},
      {{"https://x.example/v1#top", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt},
       "Endpoint URL must not include a query string or fragment"},
      {{"http://x.example/v1", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt},
       "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback"},
      {{"ftp://x.example", std::nullopt, "m", std::nullopt, std::nullopt, std::nullopt},
       "Endpoint scheme must be HTTPS or loopback HTTP"},
      {{"https://x.example", std::nullopt, "m", 0, 2.01f, std::nullopt}, "Temperature must be between 0.0 and 2.0"},
      {{"https://x.example", std::nullopt, "m", std::nullopt, std::nullopt, -0.1f}, "Top P must be between 0.0 and 1.0"},
      {{"https://x.example", std::nullopt, "m", 0, std::nullopt, std::nullopt}, "Max tokens must be at least 1"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(dump(api_save_custom_openai_config(pool(), a_, store_, c.request)), std::string("error: ") + c.error);
  }
  EXPECT_FALSE(SettingsRepository::get_settings(pool(), a_).value());
  EXPECT_EQ(store_.calls().set, 0);

  const std::string saved = R"({"message":"Custom OpenAI configuration saved successfully","status":"success"})";
  for (const char* loopback : {"http://127.0.0.1:8080", "http://[::1]:8080", "http://LOCALHOST:8080"}) {
    EXPECT_EQ(dump(api_save_custom_openai_config(pool(), a_, store_,
                                                 {loopback, std::nullopt, "m", std::nullopt, 2.0f, 1.0f})),
              saved)
        << loopback;
  }
  EXPECT_EQ(dump(api_save_custom_openai_config(
                pool(), a_, store_, {"  https://LLM.example.com/v1/// ", "sk-custom", " my-model ", 512, 0.7f, 1.0f})),
            saved);
  EXPECT_EQ(dump(api_get_custom_openai_config(pool(), a_, store_)),
            R"({"endpoint":"https://llm.example.com/v1","apiKey":null,"hasApiKey":true,"model":"my-model",)"
            R"("maxTokens":512,"temperature":0.7,"topP":1.0})");
  // The row was created by the first save, as the custom endpoint's.
  EXPECT_EQ(settings_column("provider"), std::string("custom-openai"));

  // A blank key keeps the stored key for the same endpoint...
  ASSERT_TRUE(api_save_custom_openai_config(pool(), a_, store_,
                                            {"https://llm.example.com/v1", " ", "my-model", std::nullopt,
                                             std::nullopt, std::nullopt}));
  EXPECT_TRUE(api_get_custom_openai_config(pool(), a_, store_)->at("hasApiKey").get<bool>());
  // ...and never carries it to another endpoint.
  ASSERT_TRUE(api_save_custom_openai_config(pool(), a_, store_,
                                            {"https://attacker.example.net/v1", std::nullopt, "my-model",
                                             std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(dump(api_get_custom_openai_config(pool(), a_, store_)),
            R"({"endpoint":"https://attacker.example.net/v1","apiKey":null,"hasApiKey":false,"model":"my-model",)"
            R"("maxTokens":null,"temperature":null,"topP":null})");
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::nullopt);
}

// A chat-completions server on 127.0.0.1 that records what it was sent.
class ChatServer {
 public:
  struct Seen {
    std::string path;
    std::string content_type;
    std::optional<std::string> authorization;
    std::string body;
  };

  explicit ChatServer(std::function<void(httplib::Response&)> answer) : answer_(std::move(answer)) {
    server_.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Content-Type"),
                         req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                                         : std::nullopt,
                         req.body});
      }
      answer_(res);
    });
  }
  std::string endpoint() const { return server_.url("/v1"); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  testing::HttpServer& server() { return server_; }

 private:
  std::function<void(httplib::Response&)> answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  testing::HttpServer server_;
};

void answer_json(httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); }

TEST_F(SettingsCommandsTest, TheConnectionTestSendsOneSmallChatRequestAndJudgesTheReply) {
  ChatServer server([](httplib::Response& res) {
    answer_json(res, R"({"choices":[{"message":{"role":"assistant","content":"Hello"}}]})");
  });
  const http::Client client;
  auto reply = api_test_custom_openai_connection(pool(), a_, store_, client, server.endpoint() + "//", "sk-given",
                                                 " model-as-typed ");
  EXPECT_EQ(dump(reply),
            R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})");
  ASSERT_EQ(server.seen().size(), 1u);
  const auto seen = server.seen().front();
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.authorization, std::string("Bearer sk-given"));
  EXPECT_EQ(json::parse(seen.body),
            json::parse(R"({"model":" model-as-typed ","messages":[{"role":"user","content":"Hi"}],"max_tokens":5})"));
}

TEST_F(SettingsCommandsTest, TheStoredKeyGoesOnlyToTheStoredEndpoint) {
  ChatServer stored([](httplib::Response& res) { answer_json(res, R"({"choices":[{"message":{"content":""}}]})"); });
  ChatServer other([](httplib::Response& res) { answer_json(res, R"({"choices":[{"message":{"content":""}}]})"); });
  const http::Client client;

  // Nothing stored: no Authorization header.
  ASSERT_TRUE(api_test_custom_openai_connection(pool(), a_, store_, client, stored.endpoint(), " ", "m"));
  ASSERT_EQ(stored.seen().size(), 1u);
  EXPECT_EQ(stored.seen().back().authorization, std::nullopt);

  ASSERT_TRUE(api_save_custom_openai_config(pool(), a_, store_,
                                            {stored.endpoint(), "sk-stored", "m", std::nullopt, std::nullopt,
                                             std::nullopt}));
  // The stored endpoint, however it is written, gets the stored key.
  ASSERT_TRUE(api_test_custom_openai_connection(pool(), a_, store_, client, " " + stored.endpoint() + "/", std::nullopt, "m"));
  EXPECT_EQ(stored.seen().back().authorization, std::string("Bearer sk-stored"));
  // Any other endpoint does not, not even on the same host.
  ASSERT_TRUE(api_test_custom_openai_connection(pool(), a_, store_, client, other.endpoint(), std::nullopt, "m"));
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen().back().authorization, std::nullopt);
  ASSERT_TRUE(api_test_custom_openai_connection(pool(), a_, store_, client, stored.server().url("/v2"), std::nullopt, "m"));
  EXPECT_EQ(stored.seen().back().authorization, std::nullopt);

  // A store that cannot be read refuses the test without sending anything.
  store_.fail_get();
  EXPECT_EQ(dump(api_test_custom_openai_connection(pool(), a_, store_, client, stored.endpoint(), std::nullopt, "m")),
            "error: Could not access the stored custom endpoint credential");
  EXPECT_EQ(stored.seen().size(), 3u);
  // A key given with the call needs no store.
  EXPECT_TRUE(api_test_custom_openai_connection(pool(), a_, store_, client, stored.endpoint(), "sk-typed", "m"));
}

TEST_F(SettingsCommandsTest, TheConnectionTestReportsEachFailureInItsOwnWords) {
  const std::string shape =
      "error: Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array "
      "or 'message.content' / 'message.reasoning_content' field.";
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    std::string reply;
  };
  const std::string ok =
      R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})";
  const Case cases[] = {
      {"content null", [](httplib::Response& r) { answer_json(r, R"({"choices":[{"message":{"content":null}}]})"); },
       ok},
      {"reasoning content only",
       [](httplib::Response& r) { answer_json(r, R"({"choices":[{"message":{"reasoning_content":"hm"}}]})"); }, ok},
      {"a 201 is a success too",
       [](httplib::Response& r) {
         r.status = 201;
         answer_json(r, R"({"choices":[{"message":{"content":"x"}}]})");
       },
       R"({"http_status":201,"message":"Connection successful and response validated","status":"success"})"},
      {"latin-1 body", [](httplib::Response& r) {
         r.set_content("{\"choices\":[{\"message\":{\"content\":\"caf\xe9\"}}]}", "application/json; charset=ISO-8859-1");
       }, ok},
      {"empty choices", [](httplib::Response& r) { answer_json(r, R"({"choices":[]})"); }, shape},
      {"no message object", [](httplib::Response& r) { answer_json(r, R"({"choices":[{"text":"hi"}]})"); }, shape},
      {"message without content", [](httplib::Response& r) { answer_json(r, R"({"choices":[{"message":{}}]})"); },
       shape},
      {"not JSON", [](httplib::Response& r) { r.set_content("<html>hello</html>", "text/html"); },
       "error: Endpoint is reachable but returned invalid JSON"},
      {"a redirect is not followed",
       [](httplib::Response& r) {
         r.status = 301;
         r.set_header("Location", "http://127.0.0.1:1/elsewhere");
       },
       "error: Connection failed with status 301 Moved Permanently"},
      {"not found", [](httplib::Response& r) {
         r.status = 404;
         r.set_content("secret detail", "text/plain");
       }, "error: Connection failed with status 404 Not Found"},
      {"a status without a phrase", [](httplib::Response& r) { r.status = 599; },
       "error: Connection failed with status 599 <unknown status code>"},
  };
  const http::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server(c.answer);
    EXPECT_EQ(dump(api_test_custom_openai_connection(pool(), a_, store_, client, server.endpoint(), "k", "m")), c.reply);
    EXPECT_EQ(server.seen().size(), 1u);
  }
}

TEST_F(SettingsCommandsTest, TheConnectionTestGivesUpOnSilentAndAbsentServers) {
  const http::Client client;
  // A port nothing listens on.
  int closed_port = 0;
  {
    testing::HttpServer gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(dump(api_test_custom_openai_connection(pool(), a_, store_, client,
                                                   "http://127.0.0.1:" + std::to_string(closed_port), "k", "m")),
            "error: Could not connect to endpoint. Please verify the URL is correct and the server is running.");
  EXPECT_EQ(dump(api_test_custom_openai_connection(pool(), a_, store_, client, "https://user:pw@127.0.0.1", "k", "m")),
            "error: Endpoint URL must not include user credentials");

  // A server that never answers: the time-out (shortened for the test).
  testing::HttpServer silent;
  silent.server().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    silent.wait_for_stop(60s);
    res.status = 200;
  });
  EXPECT_EQ(dump(api_test_custom_openai_connection(pool(), a_, store_, client, silent.url("/v1"), "k", "m",
                                                   {.timeout = 300ms})),
            "error: Connection timed out. Please check the endpoint URL.");
}

class OnboardingTest : public RepositoryTest {
 protected:
  void TearDown() override {
    store::Store::close(store_file());
    RepositoryTest::TearDown();
  }
  fs::path store_file() const { return config_.path() / "onboarding-status.json"; }
  json file() const {
    std::ifstream in(store_file());
    return json::parse(in);
  }
  // Writes the store file by hand, as an older or damaged one would be.
  void write_file(const std::string& text) {
    store::Store::close(store_file());
    std::ofstream(store_file()) << text;
  }

  testing::TempDir config_{"pelko-onboarding"};
};

TEST_F(OnboardingTest, TheRecordIsStoredStampedAndResetInItsStoreFile) {
  EXPECT_EQ(dump(get_onboarding_status(config_.path())), "null");
  const OnboardingStatus fresh = load_onboarding_status(config_.path());
  EXPECT_EQ(fresh.version, "1.0");
  EXPECT_FALSE(fresh.completed);
  EXPECT_EQ(fresh.current_step, 1);
  EXPECT_EQ(fresh.model_status.parakeet, "not_downloaded");
  EXPECT_EQ(fresh.model_status.summary, "not_downloaded");
  EXPECT_EQ(fresh.model_status.selected_summary_model, std::nullopt);
  EXPECT_TRUE(fresh.last_updated.ends_with("+00:00")) << fresh.last_updated;

  auto status = read_onboarding_status(json::parse(
      R"({"version":"0.9","completed":false,"current_step":2,"last_updated":"x","extra":1,)"
      R"("model_status":{"parakeet":"downloaded","summary":"not_downloaded"}})"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(dump(save_onboarding_status_cmd(config_.path(), *status)), "null");
  const json stored = file().at("status");
  EXPECT_NE(stored.at("last_updated"), "x");
  EXPECT_TRUE(stored.at("last_updated").get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(stored.at("model_status").contains("selected_summary_model"));
  EXPECT_EQ(stored.at("version"), "0.9");

  const auto got = get_onboarding_status(config_.path());
  ASSERT_TRUE(got);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "completed", "current_step", "model_status", "last_updated"}));
  EXPECT_EQ(got->at("current_step"), 2);

  EXPECT_EQ(dump(reset_onboarding_status_cmd(config_.path())), "null");
  EXPECT_EQ(dump(get_onboarding_status(config_.path())), "null");
  EXPECT_FALSE(file().contains("status"));
}

TEST_F(OnboardingTest, OnlyAWellFormedRecordIsRead) {
  const std::string models = R"("model_status":{"parakeet":"downloaded","summary":"downloaded"})";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"version":"1.0","completed":true,"current_step":255,"last_updated":"t",)" + models + "}", ""},
      {R"({"version":"1.0","completed":true,"current_step":0,"last_updated":"t",)" + models + "}", ""},
      {R"({"version":"1.0","completed":true,"current_step":256,"last_updated":"t",)" + models + "}",
       "invalid value: integer out of range, expected u8 at field `current_step`"},
      {R"({"version":"1.0","completed":true,"current_step":-1,"last_updated":"t",)" + models + "}",
       "invalid value: integer out of range, expected u8 at field `current_step`"},
      {R"({"version":"1.0","completed":true,"current_step":1.5,"last_updated":"t",)" + models + "}",
       "invalid type: floating point, expected u8 at field `current_step`"},
      {R"({"version":"1.0","completed":"yes","current_step":1,"last_updated":"t",)" + models + "}",
       "invalid type: string, expected a boolean at field `completed`"},
      {R"({"version":"1.0","completed":true,"current_step":1,)" + models + "}", "missing field `last_updated`"},
      {R"({"version":"1.0","completed":true,"current_step":1,"last_updated":"t","model_status":{"summary":"x"}})",
       "missing field `parakeet` at field `model_status`"},
      {R"({"version":"1.0","completed":true,"current_step":1,"last_updated":"t",)"
       R"("model_status":{"parakeet":"a","summary":"b","selected_summary_model":null}})",
       ""},
      {R"(["1.0",false,3,["downloaded","not_downloaded"],"t"])", ""},
      {R"(["1.0",false,3,["downloaded","not_downloaded","m"],"t"])", ""},
      {R"(["1.0",false,3,["downloaded"],"t"])", "invalid length 1"},
      {R"(["1.0",false,3,["a","b","c","d"],"t"])", "invalid length 4"},
      {R"(["1.0",false,3])", "invalid length 3"},
      {R"(["1.0",false,3,["a","b"],"t","extra"])", "invalid length 6"},
      {R"("a text")", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = read_onboarding_status(json::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().message();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.text << ": " << read.error().message();
    }
  }
}

TEST_F(OnboardingTest, AnUnreadableStoredRecordReadsAsTheDefaultAndIsLeftInPlace) {
  write_file(R"({"status":{"version":"1.0","completed":true,"current_step":999}})");
  log::Capture capture;
  const auto got = get_onboarding_status(config_.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("completed"), false);
  EXPECT_EQ(got->at("current_step"), 1);
  EXPECT_TRUE(capture.contains("WARN app_lib::api::api: Failed to deserialize onboarding status: "));
  EXPECT_EQ(file().at("status").at("current_step"), 999);

  // A store file that is not a JSON object: the default record, and saving
  // reports the store it cannot open.
  write_file("not json");
  EXPECT_FALSE(load_onboarding_status(config_.path()).completed);
  EXPECT_TRUE(capture.contains("WARN app_lib::api::api: Failed to access onboarding store: "));
  auto saved = save_onboarding_status_cmd(config_.path(), default_onboarding_status());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      saved.error().message().starts_with("Failed to save onboarding status: Failed to access onboarding store: "))
      << saved.error();
}

TEST_F(OnboardingTest, CompletingStoresBothModelsAndTheCompletedRecord) {
  auto status = default_onboarding_status();
  status.version = "0.5";
  status.current_step = 3;
  ASSERT_TRUE(save_onboarding_status_cmd(config_.path(), status));
  exec("INSERT INTO settings (id, workspace_id, provider, model, whisperModel, ollamaEndpoint) "
       "VALUES ('1', 'local', 'ollama', 'llama', 'base', 'http://127.0.0.1:11434')");

  EXPECT_EQ(dump(complete_onboarding(config_.path(), pool(), a_, "gemma3:1b", {.parakeet = true, .summary = true})),
            "null");
  const json stored = file().at("status");
  EXPECT_EQ(stored.at("completed"), true);
  EXPECT_EQ(stored.at("current_step"), 4);
  EXPECT_EQ(stored.at("version"), "0.5");
  EXPECT_EQ(stored.at("model_status"),
            json::parse(R"({"parakeet":"downloaded","summary":"downloaded","selected_summary_model":"gemma3:1b"})"));
  EXPECT_EQ(column("settings", "provider"), std::string("builtin-ai"));
  EXPECT_EQ(column("settings", "model"), std::string("gemma3:1b"));
  EXPECT_EQ(column("settings", "whisperModel"), std::string("large-v3"));
  EXPECT_EQ(column("settings", "ollamaEndpoint"), std::nullopt);
  EXPECT_EQ(column("transcript_settings", "provider"), std::string("parakeet"));
  EXPECT_EQ(column("transcript_settings", "model"), std::string("parakeet-tdt-0.6b-v3-int8"));

  // The settings row of another workspace: nothing is written and the record
  // is left as it was.
  exec("UPDATE settings SET workspace_id = 'other'");
  auto refused = complete_onboarding(config_.path(), pool(), a_, "qwen3.5:2b", {.parakeet = true, .summary = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to save builtin-ai model config: ")) << refused.error();
  EXPECT_EQ(file().at("status").at("model_status").at("selected_summary_model"), "gemma3:1b");
}

// A guide finished without the internet: the record says which models are
// there, so that what needs a missing one offers its download later.
TEST_F(OnboardingTest, CompletingRecordsTheModelsFoundOnDisk) {
  const struct {
    OnboardingModelsOnDisk on_disk;
    const char* parakeet;
    const char* summary;
  } cases[] = {
      {{.parakeet = false, .summary = false}, "not_downloaded", "not_downloaded"},
      {{.parakeet = true, .summary = false}, "downloaded", "not_downloaded"},
      {{.parakeet = false, .summary = true}, "not_downloaded", "downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parakeet) + " " + c.summary);
    ASSERT_EQ(dump(complete_onboarding(config_.path(), pool(), a_, "gemma3:1b", c.on_disk)), "null");
    const json stored = file().at("status");
    EXPECT_EQ(stored.at("completed"), true);
    EXPECT_EQ(stored.at("model_status").at("parakeet"), c.parakeet);
    EXPECT_EQ(stored.at("model_status").at("summary"), c.summary);
  }
}

}  // namespace
}  // namespace pelko::api
