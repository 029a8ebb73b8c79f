/*
 * Answers audio device queries from a list that the test builds, and hands out input streams that
 * carry no data. Setup calls edit the devices, the default names and the enumeration switch, and
 * return the host so that they can be chained. Queries read the same state under one mutex, so a
 * test may change it while another thread asks. A missing configuration or range list becomes an
 * Unavailable error, while a missing default is a successful but empty result.
 */
#include "support/fake_audio_host.hpp"

#include <algorithm>

namespace pelko::testing {

using audio_host::Endpoint;
using audio_host::Flow;

namespace {
class FakeStream : public audio_host::InputStream {
 public:
  Status start() override { return {}; }
  Status pause() override { return {}; }
};
}  // namespace

FakeAudioHost& FakeAudioHost::add(Flow flow, std::string name, audio_host::StreamConfig config) {
  // Both rate fields get the same value, so the config {2, 48000} gives 2 channels at 48000 only.
  audio_host::SupportedRange range{config.channels, config.sample_rate, config.sample_rate, 0, 0, config.format};
  return add(Device{{name, name, flow}, config, std::vector<audio_host::SupportedRange>{range}});
}

FakeAudioHost& FakeAudioHost::add(Device device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  return *this;
}

FakeAudioHost& FakeAudioHost::set_default(Flow flow, std::string name) {
  std::lock_guard lock(mutex_);
  // Only the name is kept, and it is matched on each query. The default may therefore be set
  // before its device is added, and reads as empty once that device is removed.
  defaults_[flow] = std::move(name);
  return *this;
}

FakeAudioHost& FakeAudioHost::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const Device& d) { return d.endpoint.name == name; });
  return *this;
}

FakeAudioHost& FakeAudioHost::fail_enumeration(bool fail) {
  std::lock_guard lock(mutex_);
  fail_enumeration_ = fail;
  return *this;
}

Result<std::vector<Endpoint>> FakeAudioHost::endpoints() {
  std::lock_guard lock(mutex_);
  if (fail_enumeration_) return pelko::fail("enumeration failed (scripted)", ErrorKind::Unavailable);
  std::vector<Endpoint> out;
  // Render endpoints come before capture ones, each group in the order added: a microphone added
  // before a speaker is still listed after it.
  for (Flow flow : {Flow::Render, Flow::Capture})
    for (const auto& d : devices_)
      if (d.endpoint.flow == flow) out.push_back(d.endpoint);
  return out;
}

Result<std::optional<Endpoint>> FakeAudioHost::default_endpoint(Flow flow) {
  std::lock_guard lock(mutex_);
  auto it = defaults_.find(flow);
  if (it == defaults_.end()) return std::optional<Endpoint>();
  for (const auto& d : devices_)
    if (d.endpoint.flow == flow && d.endpoint.name == it->second) return std::optional<Endpoint>(d.endpoint);
  return std::optional<Endpoint>();
}

// The caller must hold mutex_ and use the pointer before releasing it, since it points into
// devices_ and a change to the list can invalidate it.
const FakeAudioHost::Device* FakeAudioHost::find(const Endpoint& endpoint) const {
  for (const auto& d : devices_)
    if (d.endpoint == endpoint) return &d;
  return nullptr;
}

Result<audio_host::StreamConfig> FakeAudioHost::default_config(const Endpoint& endpoint) {
  std::lock_guard lock(mutex_);
  const Device* d = find(endpoint);
  // An unknown endpoint and a device without a default configuration give the same error.
  if (!d || !d->default_config) return pelko::fail("no default configuration (scripted)", ErrorKind::Unavailable);
  return *d->default_config;
}

Result<std::vector<audio_host::SupportedRange>> FakeAudioHost::supported_configs(const Endpoint& endpoint) {
  std::lock_guard lock(mutex_);
  const Device* d = find(endpoint);
  if (!d || !d->supported) return pelko::fail("no supported configurations (scripted)", ErrorKind::Unavailable);
  return *d->supported;
}

Result<std::unique_ptr<audio_host::InputStream>> FakeAudioHost::open_input(const Endpoint& endpoint,
                                                                           const audio_host::StreamConfig&,
                                                                           audio_host::DataCallback,
                                                                           audio_host::ErrorCallback) {
  std::lock_guard lock(mutex_);
  // The endpoint is not looked up, so a removed one still opens and is recorded.
  opened_.push_back(endpoint.name);
  return std::unique_ptr<audio_host::InputStream>(std::make_unique<FakeStream>());
}

std::vector<std::string> FakeAudioHost::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace pelko::testing
