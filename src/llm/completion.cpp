/*
 * Sends one chat exchange to the chosen provider and turns its outcome into a reply text or a
 * failure. send_completion_request is the centre: the built-in model branches off to its local
 * helper, while the HTTP providers pass through prepare, which builds address, headers and body,
 * then a streaming transfer, then first_text, which extracts the answer. The other public
 * functions only fill in arguments and call it. The status code and the stop source shared with
 * the transfer's callbacks decide afterwards which failure is reported, so the order of those
 * checks matters.
 */
#include "llm/completion.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/http/response.hpp"
#include "common/text.hpp"
#include "llm/wire_format.hpp"
#include "llm/endpoint.hpp"

namespace pelko::llm {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("app_lib::summary::llm_client");
  return instance;
}

// Used for a token that fired before the call and for one that fired during it, so callers see the
// same text in both cases.
constexpr std::string_view kCancelled = "Summary generation was cancelled";

// Returns the bare error, which converts to a Result of either type used here, Prepared or string.
std::unexpected<Error> failure(std::string_view text, ErrorKind kind) {
  return fail(std::string(text), kind);
}

// Where the request goes and what it carries, before anything is sent.
struct Prepared {
  std::string url;
  http::Headers headers;
  std::string body;
  // Ollama and custom endpoints are reached through a client of the call's own.
  bool own_client = false;
};

std::vector<ChatMessage> chat_messages(const CompletionInputs& in) {
  return {{"system", in.system_prompt}, {"user", in.user_prompt}};
}

Result<Prepared> prepare(const CompletionInputs& in, const std::optional<strict_json::Value>& response_format,
                         const LlmClientSettings& settings) {
  Prepared out;
  const ProviderHosts& hosts = settings.hosts;
  switch (in.provider) {
    case LLMProvider::Claude:
      // The key becomes a header value as it stands, so one that cannot be a header is refused
      // before a request is built.
      if (!http::valid_header_value(in.api_key)) return failure("Invalid API key format", ErrorKind::InvalidData);
      out.url = hosts.anthropic + "/v1/messages";
      out.headers.add("x-api-key", in.api_key);
      out.headers.add("anthropic-version", "2023-06-01");
      break;
    case LLMProvider::Ollama: {
      auto endpoint = validate_llm_endpoint(in.ollama_endpoint.value_or(settings.default_ollama_endpoint));
      if (!endpoint) return failure(endpoint.error().message(), ErrorKind::InvalidData);
      out.url = *endpoint + "/v1/chat/completions";
      out.own_client = true;
      break;
    }
    case LLMProvider::CustomOpenAI: {
      if (!in.custom_endpoint) return failure("Custom OpenAI endpoint not configured", ErrorKind::InvalidData);
      auto endpoint = validate_llm_endpoint(*in.custom_endpoint);
      if (!endpoint) return failure(endpoint.error().message(), ErrorKind::InvalidData);
      // Unlike the Ollama case, no "/v1" is added: a custom endpoint has to contain its own
      // version segment if the server needs one.
      out.url = *endpoint + "/chat/completions";
      out.own_client = true;
      break;
    }
    case LLMProvider::OpenAI:
      out.url = hosts.openai + "/v1/chat/completions";
      break;
    case LLMProvider::Groq:
      out.url = hosts.groq + "/openai/v1/chat/completions";
      break;
    case LLMProvider::OpenRouter:
      out.url = hosts.openrouter + "/api/v1/chat/completions";
      break;
    // send_completion_request handles this provider before calling prepare; the case keeps the
    // switch complete and fails plainly if that order changes.
    case LLMProvider::BuiltInAI:
      return failure("The built-in AI model is not reached over HTTP", ErrorKind::Other);
  }

  // Trimming only decides whether there is a key. A key of blanks sends no Authorization header at
  // all, while " k" is sent with its leading blank.
  if (in.provider != LLMProvider::Claude && !common::trim_white_space(in.api_key).empty()) {
    std::string bearer = "Bearer " + in.api_key;
    if (!http::valid_header_value(bearer)) return failure("Invalid authorization header", ErrorKind::InvalidData);
    out.headers.add("Authorization", std::move(bearer));
  }
  out.headers.add("Content-Type", "application/json");

  // Claude takes the system prompt as a field of its own, not as a first message.
  // `response_format` and the sampling settings are not passed on in this branch.
  if (in.provider == LLMProvider::Claude) {
    ClaudeRequest body;
    body.model = in.model_name;
    body.system = in.system_prompt;
    body.messages = {{"user", in.user_prompt}};
    out.body = to_json(body);
  } else {
    ChatRequest body;
    body.model = in.model_name;
    body.messages = chat_messages(in);
    // For the other providers these three fields keep the defaults of ChatRequest, even when the
    // caller set them.
    if (in.provider == LLMProvider::CustomOpenAI) {
      body.max_tokens = in.max_tokens;
      body.temperature = in.temperature;
      body.top_p = in.top_p;
    }
    body.response_format = response_format;
    out.body = to_json(body);
  }
  return out;
}

Result<std::string> built_in(const CompletionInputs& in, const LlmClientSettings& settings) {
  // The data directory is checked before the helper, so a call lacking both reports the missing
  // directory.
  if (!in.app_data_dir) {
    return failure("app_data_dir is required for BuiltInAI provider", ErrorKind::InvalidData);
  }
  if (!settings.local_generation) {
    return failure("The built-in AI model is not available", ErrorKind::Unavailable);
  }
  return settings.local_generation->generate_with_sidecar(*in.app_data_dir, in.model_name, in.system_prompt,
                                                          in.user_prompt, in.cancel);
}

// The reply text of the first choice, or of the first content block.
Result<std::string> first_text(LLMProvider provider, std::string_view body) {
  auto parse_failure = [](const Error& e) {
    return failure(fmt::format("Failed to parse LLM response: error decoding response body: {}", e.message()),
                   ErrorKind::InvalidData);
  };
  // Stays empty when the reply lists no content block or choice, which is a failure below. A text
  // of blanks only is a success and trims to an empty string.
  std::optional<std::string> text;
  if (provider == LLMProvider::Claude) {
    auto reply = read_claude_chat_response(body);
    if (!reply) return parse_failure(reply.error());
    logger().info("🐞 LLM Response received from Claude");
    if (!reply->content.empty()) text = std::move(reply->content.front().text);
  } else {
    auto reply = read_chat_response(body);
    if (!reply) return parse_failure(reply.error());
    logger().info("🐞 LLM Response received from {}", provider.display_name());
    if (!reply->choices.empty()) text = std::move(reply->choices.front().message.content);
  }
  if (!text) return failure("No content in LLM response", ErrorKind::InvalidData);
  return std::string(common::trim_white_space(*text));
}

}  // namespace

Result<std::string> send_completion_request(const http::Client& client, const CompletionInputs& inputs,
                                            const std::optional<strict_json::Value>& response_format,
                                            const LlmClientSettings& settings) {
  // A token that has already fired wins over configuration errors, since nothing has been checked
  // yet.
  if (inputs.cancel.stop_requested()) return failure(kCancelled, ErrorKind::Cancelled);
  if (inputs.provider == LLMProvider::BuiltInAI) return built_in(inputs, settings);

  auto prepared = prepare(inputs, response_format, settings);
  if (!prepared) return fail(std::move(prepared.error()));

  logger().info("LLM request started for {}", inputs.provider.display_name());

  // The caller's token stops the transfer at any point, the body included: a
  // cancelled summary has no use for the rest of its reply.
  std::stop_source transfer_stop;
  // If the token fired since the check above, the constructor runs the callback at once, so no
  // cancellation slips through between the two. `transfer_stop` must be declared first: it is then
  // destroyed after the callback that refers to it.
  std::stop_callback forward(inputs.cancel, [&] { transfer_stop.request_stop(); });

  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(prepared->url);
  request.headers = std::move(prepared->headers);
  request.body = std::move(prepared->body);
  // The one limit covers the whole exchange, the connection included.
  request.timeouts.total = settings.timeout;
  request.timeouts.connect = std::chrono::milliseconds(0);
  request.redirects = http::RedirectPolicy::none();
  request.stop = transfer_stop.get_token();
  request.max_response_bytes = settings.max_reply_bytes;

  // Zero means that no reply head arrived. The failure handling below relies on this to tell a
  // failed connection from a broken body.
  int status = 0;
  std::string body;
  const http::Client own_client;
  // The strings and headers of `prepared` have been moved out by now; the flag is a plain bool and
  // still valid. Both possible clients outlive the transfer.
  const http::Client& transport = prepared->own_client ? own_client : client;
  auto sent = transport.send_streaming(
      request,
      [&](int code, const http::Headers&) {
        status = code;
        // A failed status ends the exchange here: its body is not read.
        return code >= 200 && code < 300;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });

  // Checked before `sent`, because the header callback stops the transfer itself on such a status
  // and that stop must not be reported as a transport failure. A 429 ends here, while 200 and 0 go
  // on.
  if (status != 0 && (status < 200 || status > 299)) {
    return failure(fmt::format("LLM API request failed with HTTP status {}", http::status_text(status)),
                   ErrorKind::Io);
  }
  if (!sent) {
    const Error& e = sent.error();
    // Tested before the status, so a cancellation in the middle of the body is reported as one and
    // not as an unreadable reply.
    if (e.kind() == ErrorKind::Cancelled && transfer_stop.stop_requested()) {
      return failure(kCancelled, ErrorKind::Cancelled);
    }
    // The status can only be 200 to 299 here, so the head was fine and the body broke off. A
    // time-out at this stage is therefore InvalidData, not Timeout.
    if (status != 0) {
      return failure(fmt::format("Failed to parse LLM response: error reading response body: {}", e.message()),
                     ErrorKind::InvalidData);
    }
    // From here on no head has arrived, and the transport's error kind chooses the text.
    switch (e.kind()) {
      case ErrorKind::Timeout:
        // The {:g} format drops needless decimals: 300000 ms reads "300" and 1500 ms reads "1.5".
        return failure(fmt::format("LLM request timed out after {:g} seconds",
                                   std::chrono::duration<double>(settings.timeout).count()),
                       ErrorKind::Timeout);
      case ErrorKind::Unavailable:
        // Another user's server where the user's own was expected: say so.
        if (e.os_error() == EACCES) return failure(e.message(), ErrorKind::Unavailable);
        return failure("Could not connect to the configured LLM provider", ErrorKind::Unavailable);
      case ErrorKind::InvalidData:
        // The reply's declared length passed the limit: refused at its head.
        return failure(fmt::format("Failed to parse LLM response: error reading response body: {}", e.message()),
                       ErrorKind::InvalidData);
      default: return failure("Failed to send request to the configured LLM provider", ErrorKind::Io);
    }
  }
  // The token is not consulted again, so a cancellation after the last byte leaves the finished
  // reply standing.
  return first_text(inputs.provider, body);
}

Result<std::string> generate_completion(const http::Client& client, const CompletionInputs& inputs,
                                        const LlmClientSettings& settings) {
  return send_completion_request(client, inputs, std::nullopt, settings);
}

Result<std::string> request_structured_completion(const http::Client& client, const CompletionInputs& inputs,
                                                  const std::optional<strict_json::Value>& response_format,
                                                  const LlmClientSettings& settings) {
  return send_completion_request(client, inputs, response_format, settings);
}

Result<std::string> complete_with_provider_config(const ProviderConfig& config, std::string system_prompt,
                                                  std::string user_prompt,
                                                  std::optional<std::filesystem::path> app_data_dir,
                                                  const LlmClientSettings& settings) {
  // Everything but `cancel` is filled in below. Its default token never fires, so an HTTP call
  // made this way cannot be cancelled by the caller and is bounded by `settings.timeout`.
  CompletionInputs inputs;
  inputs.provider = config.provider;
  inputs.model_name = config.model;
  inputs.api_key = config.api_key;
  inputs.system_prompt = std::move(system_prompt);
  inputs.user_prompt = std::move(user_prompt);
  inputs.ollama_endpoint = config.ollama_endpoint;
  inputs.custom_endpoint = config.custom_endpoint;
  inputs.max_tokens = config.max_tokens;
  inputs.temperature = config.temperature;
  inputs.top_p = config.top_p;
  inputs.app_data_dir = std::move(app_data_dir);
  // Serves the hosted providers for this one call; Ollama and custom endpoints still use the
  // client made inside send_completion_request.
  const http::Client client;
  return request_structured_completion(client, inputs, std::nullopt, settings);
}

}  // namespace pelko::llm
