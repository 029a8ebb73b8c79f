#pragma once
// The one chat call of every provider: a system prompt and a user prompt go to
// the provider the user chose, and one reply text, or one failure, comes back.
// Summaries, structured drafts, questions about a meeting and rule mining all
// go through send_completion_request.
//
// Failures carry the exact text that callers store or show, in the order in
// which a call can meet them:
//   "Summary generation was cancelled"                    (kind Cancelled) the token had fired
//        before the call, or fired at any time during the exchange
//   "app_data_dir is required for BuiltInAI provider"     (InvalidData)
//   the built-in helper's own failure text, unchanged     (its kind)
//   "Invalid API key format"                              (InvalidData) Claude: the key cannot be a header
//   validate_llm_endpoint's refusal, unchanged            (InvalidData) Ollama and custom endpoints
//   "Custom OpenAI endpoint not configured"               (InvalidData)
//   "Invalid authorization header"                        (InvalidData) "Bearer <key>" cannot be a header
//   "LLM request timed out after 300 seconds"             (Timeout) no reply headers within the time-out
//   "Could not connect to the configured LLM provider"    (Unavailable)
//   "The server on 127.0.0.1:11434 belongs to another user (uid 1001); nothing was sent to it"
//                                                         (Unavailable) plain HTTP to this
//        machine reached another user's server
//   "Failed to send request to the configured LLM provider"  (Io) any other failure before the headers
//   "LLM API request failed with HTTP status 429 Too Many Requests"  (Io) a status outside 200-299;
//        "<unknown status code>" stands in for a missing reason phrase; the body is not read
//   "Failed to parse LLM response: {}"                    (InvalidData) the body could not be read to
//        its end (the time-out included, or a body beyond max_reply_bytes, whose limit the text
//        names) or is not the provider's reply format
//   "No content in LLM response"                          (InvalidData) no choice, or no content block
// No text carries the key, a prompt or the reply; nothing is logged but the
// provider's name; nothing is retried.
//
// No request follows a redirect: a redirect answered by any provider is a
// status outside 200-299 and fails as such, so a key never reaches a host the
// user did not name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/base/result.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/client.hpp"
#include "llm/provider.hpp"
#include "llm/provider_hosts.hpp"
#include "builtin_ai/generation.hpp"

namespace pelko::llm {

// The whole exchange, from the connection to the last byte of the reply.
inline constexpr std::chrono::milliseconds kCompletionTimeout = std::chrono::seconds(300);
inline constexpr std::size_t kMaxChatReplyBytes = 16u << 20;

// What a deployment fixes once for every call. Tests point the hosts and the
// default Ollama server at a local server and shorten the time-out.
struct LlmClientSettings {
  // Where the hosted services are reached; the request paths are fixed. The
  // application gives the hosts its model lists use, so a stand-in host set
  // for a test serves chat calls as well.
  ProviderHosts hosts;
  // The address an absent Ollama endpoint stands for (an empty one is checked
  // as given and refused).
  std::string default_ollama_endpoint = "http://localhost:11434";
  std::chrono::milliseconds timeout = kCompletionTimeout;
  // A reply body beyond this is an error that names the limit; no answer a
  // summary or a question can use comes near it.
  std::size_t max_reply_bytes = kMaxChatReplyBytes;
  // The built-in model's helper; without one, BuiltInAI calls fail with
  // "The built-in AI model is not available".
  std::shared_ptr<builtin_ai::LocalGeneration> local_generation;
};

// One call's inputs.
struct CompletionInputs {
  LLMProvider provider = LLMProvider::OpenAI;
  // Sent as `model`, or the built-in catalogue name for BuiltInAI.
  std::string model_name;
  // Claude: sent as x-api-key, even empty. Others: "Bearer <key>" unless the
  // key is blank. Sent exactly as given, surrounding blanks included. Ignored
  // for BuiltInAI.
  std::string api_key;
  std::string system_prompt;
  std::string user_prompt;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_endpoint;
  // Sent only to a custom endpoint; left out for every other provider.
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // Required for BuiltInAI, ignored otherwise.
  std::optional<std::filesystem::path> app_data_dir;
  // Observed before anything is sent and for the whole exchange: firing it
  // drops the transfer at once, also in the middle of the reply's body. A
  // default token never fires.
  std::stop_token cancel;
};

// The reply text: trimmed of white space at both ends for the HTTP providers
// (possibly empty), as the helper delivered it for BuiltInAI. OpenAI, Claude,
// Groq and OpenRouter go through `client`; Ollama and custom endpoints through
// a client of the call's own. `response_format` goes to the OpenAI-compatible
// providers only. Blocks the calling thread for the one exchange.
Result<std::string> send_completion_request(const http::Client& client, const CompletionInputs& inputs,
                                            const std::optional<strict_json::Value>& response_format,
                                            const LlmClientSettings& settings = {});

// The markdown summary path's entry: no response format.
Result<std::string> generate_completion(const http::Client& client, const CompletionInputs& inputs,
                                        const LlmClientSettings& settings = {});

// The structured summary path's entry: every value goes to
// send_completion_request unchanged, and its result comes back unchanged.
Result<std::string> request_structured_completion(const http::Client& client, const CompletionInputs& inputs,
                                                  const std::optional<strict_json::Value>& response_format,
                                                  const LlmClientSettings& settings = {});

// The provider settings of a workspace, as the meeting-question command and
// the rule miner hand them over; the last three come from the custom
// endpoint's configuration.
struct ProviderConfig {
  LLMProvider provider = LLMProvider::OpenAI;
  std::string model;
  std::string api_key;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_endpoint;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

// One chat call with the workspace's settings on a client of its own, through
// request_structured_completion with no cancellation token and no response
// format.
Result<std::string> complete_with_provider_config(const ProviderConfig& config, std::string system_prompt,
                                                  std::string user_prompt,
                                                  std::optional<std::filesystem::path> app_data_dir,
                                                  const LlmClientSettings& settings = {});

}  // namespace pelko::llm
