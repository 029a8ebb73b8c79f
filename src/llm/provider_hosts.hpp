#pragma once
// Where the hosted language-model providers are reached: each provider's API
// address without a path ("https://api.openai.com"), to which a caller appends
// its own path. Tests point a provider at a stand-in server on this machine;
// nothing else can change these addresses.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::llm {

enum class HostedProvider { OpenAI, Groq, Anthropic, OpenRouter };

// "openai", "groq", "anthropic", "openrouter".
std::string_view host_name_of(HostedProvider provider);
std::optional<HostedProvider> hosted_provider_named(std::string_view name);

// The provider's API address: the public one, or the stand-in a test set.
std::string provider_base_url(HostedProvider provider);

// Test seam: sends the provider's requests to `base_url` for the rest of the
// process (or until restored). Only a plain-HTTP loopback address with a port
// is accepted ("http://127.0.0.1:8080", "http://localhost:8080",
// "http://[::1]:8080"), so no key can be sent elsewhere through it.
Status use_stand_in_host(HostedProvider provider, std::string_view base_url);
void restore_provider_host(HostedProvider provider);

}  // namespace pelko::llm
