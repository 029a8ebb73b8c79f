/*
 * Links each hosted provider to its name and its address. Reading and replacing an address both go
 * through address_of, so they reach the same member.
 */
#include "llm/provider_hosts.hpp"

#include <array>

#include "common/url.hpp"

namespace pelko::llm {

namespace {

// Indexed by the enumerator's value in both directions, so the order must follow HostedProvider:
// Groq is 1 and Anthropic is 2, unlike the member order in ProviderHosts.
constexpr std::array<std::string_view, 4> kNames = {"openai", "groq", "anthropic", "openrouter"};

std::size_t index_of(HostedProvider provider) { return static_cast<std::size_t>(provider); }

// The address member of `provider`, const as `hosts` is.
template <class Hosts>
auto& address_of(Hosts& hosts, HostedProvider provider) {
  // There is no default case, so compilers can warn about an enumerator that is not handled;
  // OpenAI leaves through the final return.
  switch (provider) {
    case HostedProvider::Groq: return hosts.groq;
    case HostedProvider::Anthropic: return hosts.anthropic;
    case HostedProvider::OpenRouter: return hosts.openrouter;
    case HostedProvider::OpenAI: break;
  }
  return hosts.openai;
}

}  // namespace

std::string_view host_name_of(HostedProvider provider) { return kNames[index_of(provider)]; }

std::optional<HostedProvider> hosted_provider_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<HostedProvider>(i);
  }
  return std::nullopt;
}

const std::string& ProviderHosts::base_url(HostedProvider provider) const { return address_of(*this, provider); }

Status ProviderHosts::use_stand_in(HostedProvider provider, std::string_view stand_in) {
  auto address = common::loopback_base_url(stand_in);
  if (!address) {
    return failf(ErrorKind::InvalidData, "a stand-in for {} must be a plain-HTTP loopback address with a port",
                 host_name_of(provider));
  }
  address_of(*this, provider) = std::move(*address);
  return {};
}

}  // namespace pelko::llm
