#include "llm/provider_hosts.hpp"

#include <array>
#include <charconv>
#include <mutex>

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

// "http://<loopback host>:<port>" with nothing after the port but an optional
// slash; the address without that slash.
std::optional<std::string> loopback_address(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  for (std::string_view candidate : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (rest.starts_with(candidate)) host = candidate;
  }
  if (host.empty()) return std::nullopt;
  const std::string_view port = rest.substr(host.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return std::string(scheme) + std::string(rest);
}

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
  auto address = loopback_address(base_url);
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
