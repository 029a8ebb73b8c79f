#include "llm/provider_hosts.hpp"

#include <array>
#include <mutex>

#include "common/url.hpp"

namespace pelko::llm {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"openai", "groq", "anthropic", "openrouter"};
constexpr std::array<std::string_view, 4> kPublic = {"https://api.openai.com", "https://api.groq.com",
                                                     "https://api.anthropic.com", "https://openrouter.ai"};

struct Overrides {
  std::mutex mutex;
  std::array<std::optional<std::string>, 4> urls;
};

Overrides& overrides() {
  static Overrides instance;
  return instance;
}

std::size_t index_of(HostedProvider provider) { return static_cast<std::size_t>(provider); }

}  // namespace

std::string_view host_name_of(HostedProvider provider) { return kNames[index_of(provider)]; }

std::optional<HostedProvider> hosted_provider_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<HostedProvider>(i);
  }
  return std::nullopt;
}

std::string provider_base_url(HostedProvider provider) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  if (const auto& url = o.urls[index_of(provider)]) return *url;
  return std::string(kPublic[index_of(provider)]);
}

Status use_stand_in_host(HostedProvider provider, std::string_view base_url) {
  auto address = common::loopback_base_url(base_url);
  if (!address) {
    return failf(ErrorKind::InvalidData, "a stand-in for {} must be a plain-HTTP loopback address with a port",
                 host_name_of(provider));
  }
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.urls[index_of(provider)] = std::move(*address);
  return {};
}

void restore_provider_host(HostedProvider provider) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.urls[index_of(provider)].reset();
}

}  // namespace pelko::llm
