#pragma once
// Where the hosted language-model providers are reached: each provider's API
// address without a path ("https://api.openai.com"), to which a caller appends
// its own path. A test launch points a provider at a stand-in server on this
// machine; nothing else can change these addresses.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::llm {

enum class HostedProvider { OpenAI, Groq, Anthropic, OpenRouter };

// "openai", "groq", "anthropic", "openrouter".
std::string_view host_name_of(HostedProvider provider);
std::optional<HostedProvider> hosted_provider_named(std::string_view name);

// The providers' addresses: the public ones unless a stand-in was set. The
// application keeps one value, from its start options, and hands it to the
// model lists and the chat calls.
struct ProviderHosts {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string groq = "https://api.groq.com";
  std::string openrouter = "https://openrouter.ai";

  // The provider's API address.
  const std::string& base_url(HostedProvider provider) const;

  // Sends the provider's requests to `stand_in`. Only a plain-HTTP loopback
  // address with a port is accepted ("http://127.0.0.1:8080",
  // "http://localhost:8080", "http://[::1]:8080"), so no key can be sent
  // elsewhere through it; a refused address leaves the hosts as they were.
  Status use_stand_in(HostedProvider provider, std::string_view stand_in);
};

}  // namespace pelko::llm
