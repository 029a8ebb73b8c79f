#pragma once
// The provider settings one model request runs with: the provider named by
// the request, its API key, the Ollama server and the custom endpoint with its
// sampling settings, read from the workspace's settings and the credential
// store. The summary run, the meeting-question command and the rule miner
// resolve their providers here.

#include <expected>
#include <string>
#include <string_view>

#include "database/manager.hpp"
#include "common/context.hpp"
#include "llm/completion.hpp"
#include "platform/base/result.hpp"

namespace pelko::summary {

// The configuration for `provider_name` (a settings token, parsed with
// LLMProvider::from_str) and `model_name` (copied into `model`), or the one
// text the caller stores or shows unchanged:
//   from_str's refusal                                     unknown provider token
//   "API key not found for {}"                             OpenAI, Claude, Groq, OpenRouter without
//                                                          a key, or with an empty one
//   "Failed to retrieve API key for {}: {}"                the key lookup failed
//   "Failed to retrieve custom OpenAI config: {}"          the custom configuration is unreadable
//   "Custom OpenAI provider selected but no configuration found"
// The provider name in the texts is the one handed in, as spelled. A key of
// blanks is a key. Ollama takes the settings row's endpoint (none when unset,
// or when the row cannot be read, which is logged); the custom endpoint
// brings its own key (empty when it has none), `max_tokens`, `temperature`
// and `top_p`, and is logged by scheme and host only. Other providers get no
// endpoint and no sampling settings. Reads only; nothing is cached.
Result<llm::ProviderConfig> resolve_provider_config(const database::AppState& state, const AuthContext& ctx,
                                                    std::string_view provider_name, std::string_view model_name);

}  // namespace pelko::summary
