/*
 * Reads, stores and tries out the settings of a custom chat endpoint. Reading and saving go
 * through the settings repository, and both wipe their own copy of the key before answering. The
 * connection test validates the address, picks a key, posts one short message and judges the
 * answer in stages: transport error, HTTP status, JSON syntax, then the shape of the reply. The
 * helpers serve that test: one settles which key may go out, the others normalise the address and
 * look for the reply's text.
 */
#include "api/custom_endpoint_commands.hpp"
#include "api/logger.hpp"

#include <cerrno>

#include <cmath>

#include "platform/base/json_optional.hpp"
#include "database/repositories/blank.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/charset.hpp"
#include "platform/sql/key.hpp"
#include "llm/endpoint.hpp"
#include "records/save_refusal.hpp"

namespace pelko::api {

using database::repositories::CustomOpenAIConfig;
using database::repositories::is_blank;
using database::repositories::SettingsRepository;
using database::repositories::trim_blank;
using nlohmann::ordered_json;

namespace {

// Names both fields that message_content_value accepts, so the two must change together.
constexpr std::string_view kShapeRefusal =
    "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array or "
    "'message.content' / 'message.reasoning_content' field.";

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The member of a chat reply's message that carries its text: `content` if
// present (whatever its value), else `reasoning_content`; null otherwise.
const nlohmann::json* message_content_value(const nlohmann::json* message) {
  // Accepts a null pointer and a message that is not an object, so a reply with "message": "Hi" is
  // refused instead of being searched for keys.
  if (message == nullptr || !message->is_object()) return nullptr;
  if (auto it = message->find("content"); it != message->end()) return &*it;
  if (auto it = message->find("reasoning_content"); it != message->end()) return &*it;
  return nullptr;
}

// Asks only whether the text field is there, not what it holds:
// {"choices":[{"message":{"content":null}}]} passes, while {"choices":[]} does not. Only the first
// choice is looked at.
bool has_chat_reply_shape(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto choices = reply.find("choices");
  // The test for an empty array must come before front(), which is undefined on an empty array.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return false;
  const auto& first = choices->front();
  if (!first.is_object()) return false;
  auto message = first.find("message");
  return message != first.end() && message_content_value(&*message) != nullptr;
}

// The key the test may send: the caller's own, else the stored key when the
// endpoint under test is the stored endpoint. Fails only when the stored
// configuration cannot be read.
Result<std::optional<std::string>> key_for_test(sql::Pool& pool, const AuthContext& ctx,
                                                secrets::CredentialBackend& store, const std::string& endpoint,
                                                const std::optional<std::string>& api_key) {
  // A key typed by the caller wins without the stored settings being read, so a store that cannot
  // be read does not stop such a test.
  if (api_key && !is_blank(*api_key)) return api_key;
  auto stored = SettingsRepository::get_custom_openai_config(pool, ctx, store);
  if (!stored) return fail(stored.error().message());
  if (!*stored || !(*stored)->apiKey) return std::optional<std::string>();
  auto stored_endpoint = llm::validate_llm_endpoint((*stored)->endpoint);
  std::optional<std::string> key = std::move((*stored)->apiKey);
  // A stored address that no longer validates counts as a different one. The key is then wiped and
  // the test goes on without it, which is not an error.
  if (!stored_endpoint || without_trailing_slashes(*stored_endpoint) != endpoint) {
    sql::wipe(*key);
    return std::optional<std::string>();
  }
  return key;
}

}  // namespace

Result<nlohmann::ordered_json> api_get_custom_openai_config(sql::Pool& pool, const AuthContext& ctx,
                                                            secrets::CredentialBackend& store) {
  const auto& log = api_logger();
  log.info("api_get_custom_openai_config called");
  auto config = SettingsRepository::get_custom_openai_config(pool, ctx, store);
  if (!config) {
    log.error("❌ Failed to get custom OpenAI config: {}", config.error().message());
    return fail("Failed to get custom OpenAI configuration: " + config.error().message());
  }
  // The outer result tells whether the read worked, the inner optional whether anything is
  // configured. The null returned here becomes a JSON null, a success.
  if (!*config) {
    log.info("No custom OpenAI config found");
    return nullptr;
  }
  log.info("Found custom OpenAI config");
  CustomOpenAIConfig& c = **config;
  // Noted before the wipe, so that the answer does not depend on what wiping leaves in the string.
  const bool has_key = c.apiKey.has_value();
  if (c.apiKey) sql::wipe(*c.apiKey);
  return ordered_json{{"endpoint", c.endpoint},
                      {"apiKey", nullptr},
                      {"hasApiKey", has_key},
                      {"model", c.model},
                      {"maxTokens", c.maxTokens},
                      {"temperature", strict_json::optional_number(c.temperature)},
                      {"topP", strict_json::optional_number(c.topP)}};
}

Result<nlohmann::ordered_json> api_save_custom_openai_config(sql::Pool& pool, const AuthContext& ctx,
                                                             secrets::CredentialBackend& store,
                                                             const CustomOpenAIConfig& request) {
  const auto& log = api_logger();
  log.info("api_save_custom_openai_config called");
  // The blank checks come before the address validation so that an empty field gets its own
  // message rather than the validator's.
  if (is_blank(request.endpoint)) return fail("Endpoint URL is required", ErrorKind::InvalidData);
  if (is_blank(request.model)) return fail("Model name is required", ErrorKind::InvalidData);
  auto endpoint = llm::validate_llm_endpoint(request.endpoint);
  // Passed on whole, so the validator's text and error kind reach the caller unchanged.
  if (!endpoint) return fail(std::move(endpoint.error()));
  // Written so that a value that is not a number fails too.
  if (request.temperature && !(*request.temperature >= 0.0f && *request.temperature <= 2.0f))
    return fail("Temperature must be between 0.0 and 2.0", ErrorKind::InvalidData);
  // Both ends are allowed: 0.0 and 1.0 pass, 1.01 fails. A value that was not given skips the
  // check and is stored as absent.
  if (request.topP && !(*request.topP >= 0.0f && *request.topP <= 1.0f))
    return fail("Top P must be between 0.0 and 1.0", ErrorKind::InvalidData);
  if (request.maxTokens && *request.maxTokens < 1) return fail("Max tokens must be at least 1", ErrorKind::InvalidData);

  // The request is const, so this holds a second copy of the key. A blank key becomes none, but
  // any other is handed on untrimmed, unlike the model name.
  CustomOpenAIConfig config{.endpoint = std::move(*endpoint),
                            .apiKey = request.apiKey && !is_blank(*request.apiKey) ? request.apiKey : std::nullopt,
                            .model = std::string(trim_blank(request.model)),
                            .maxTokens = request.maxTokens,
                            .temperature = request.temperature,
                            .topP = request.topP};
  auto stored = SettingsRepository::save_custom_openai_config(pool, ctx, store, config);
  // Done before the result is looked at, so that the copy is wiped on failure as well as on
  // success.
  if (config.apiKey) sql::wipe(*config.apiKey);
  if (!stored) {
    log.error("❌ Failed to save custom OpenAI config: {}", stored.error().message());
    return fail("Failed to save custom OpenAI configuration: " +
                records::save_failure_text("the server settings", stored.error()));
  }
  log.info("Successfully saved custom OpenAI config");
  return ordered_json{{"message", "Custom OpenAI configuration saved successfully"}, {"status", "success"}};
}

Result<nlohmann::ordered_json> api_test_custom_openai_connection(
    sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store, const http::Client& client,
    const std::string& endpoint, const std::optional<std::string>& api_key, const std::string& model,
    const ConnectionTestOptions& options) {
  const auto& log = api_logger();
  log.info("api_test_custom_openai_connection called");
  auto checked = llm::validate_llm_endpoint(endpoint);
  if (!checked) return fail(std::move(checked.error()));
  // Used both to build the request address and to compare with the stored endpoint; the two uses
  // need the same normalised form.
  const std::string base = without_trailing_slashes(std::move(*checked));

  const ordered_json body{{"model", model},
                          {"messages", ordered_json::array({{{"role", "user"}, {"content", "Hi"}}})},
                          {"max_tokens", 5}};
  http::Request request = http::Request::post(base + "/chat/completions", body.dump(), "application/json");
  // Both limits are equal, so connecting may use up the whole allowance but cannot extend it.
  request.timeouts.total = options.timeout;
  request.timeouts.connect = options.timeout;
  // A redirect could lead to a host that was not validated, and the message and key are meant only
  // for the address under test.
  request.redirects = http::RedirectPolicy::none();
  // The answer to five tokens of "Hi": anything near this size is no chat reply.
  request.max_response_bytes = std::size_t{1} << 20;

  auto key = key_for_test(pool, ctx, store, base, api_key);
  // The cause is left out of both the answer and the log; the caller learns only that the
  // credential could not be read.
  if (!key) return fail("Could not access the stored custom endpoint credential");
  // Two layers again: the result held a value, and this asks whether that value is a key. The
  // local copy is wiped only after the header text has been built from it.
  if (*key) {
    request.headers.set("Authorization", "Bearer " + **key);
    sql::wipe(**key);
  }

  auto response = client.send(request);
  if (!response) {
    log.error("Custom OpenAI connection test failed");
    // The log line above gives no cause; the caller gets a text chosen by the kind of failure.
    // Only the timeout keeps its kind here.
    switch (response.error().kind()) {
      case ErrorKind::Timeout:
        return fail("Connection timed out. Please check the endpoint URL.", ErrorKind::Timeout);
      case ErrorKind::Unavailable:
        // EACCES means the system refused permission for the connection, so the advice to check
        // the address and the server would mislead; the error's own message is given instead.
        if (response.error().os_error() == EACCES) return fail(response.error().message());
        return fail("Could not connect to endpoint. Please verify the URL is correct and the server is running.");
      default:
        return fail("Connection failed");
    }
  }
  const std::string text = http::body_text(response->body, response->headers.get("Content-Type").value_or(""));
  // Checked before parsing, so that an HTML error page is reported by its status and not as
  // invalid JSON.
  if (!response->ok()) {
    const std::string status = http::status_text(response->status);
    log.warn("Custom OpenAI connection test failed with status {}", status);
    return fail("Connection failed with status " + status);
  }
  // The last argument turns exceptions off: malformed text yields a discarded value, which the
  // next check catches.
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_discarded()) {
    log.warn("Endpoint returned success but invalid JSON");
    return fail("Endpoint is reachable but returned invalid JSON");
  }
  if (!has_chat_reply_shape(reply)) {
    log.warn("Endpoint returned success but not the expected OpenAI response shape");
    return fail(std::string(kShapeRefusal));
  }
  log.info("✅ Custom OpenAI connection test successful - response validated");
  return ordered_json{{"http_status", response->status},
                      {"message", "Connection successful and response validated"},
                      {"status", "success"}};
}

}  // namespace pelko::api
