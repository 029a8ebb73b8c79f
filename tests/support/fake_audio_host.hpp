#pragma once
// An audio host with scripted endpoints, configurations and failures. The
// streams it opens deliver nothing; it remembers which endpoints they were
// opened on.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host/audio_host.hpp"

namespace pelko::testing {

class FakeAudioHost : public audio_host::Host {
 public:
  struct Device {
    audio_host::Endpoint endpoint;
    // Failing when absent.
    std::optional<audio_host::StreamConfig> default_config;
    // Failing when absent.
    std::optional<std::vector<audio_host::SupportedRange>> supported;
  };

  // Adds a device with a default configuration and that configuration as its
  // only supported range.
  FakeAudioHost& add(audio_host::Flow flow, std::string name, audio_host::StreamConfig config = {2, 48000});
  FakeAudioHost& add(Device device);
  FakeAudioHost& set_default(audio_host::Flow flow, std::string name);
  // Takes every device of that name away (unplugged).
  FakeAudioHost& remove(const std::string& name);
  // Every enumeration fails from now on.
  FakeAudioHost& fail_enumeration(bool fail = true);

  std::string_view name() const override { return "Fake"; }
  Result<std::vector<audio_host::Endpoint>> endpoints() override;
  Result<std::optional<audio_host::Endpoint>> default_endpoint(audio_host::Flow flow) override;
  Result<audio_host::StreamConfig> default_config(const audio_host::Endpoint& endpoint) override;
  Result<std::vector<audio_host::SupportedRange>> supported_configs(const audio_host::Endpoint& endpoint) override;
  Result<std::unique_ptr<audio_host::InputStream>> open_input(const audio_host::Endpoint& endpoint,
                                                              const audio_host::StreamConfig& config,
                                                              audio_host::DataCallback on_data,
                                                              audio_host::ErrorCallback on_error) override;

  // The endpoints streams were opened on, in order.
  std::vector<std::string> opened() const;

 private:
  const Device* find(const audio_host::Endpoint& endpoint) const;
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::map<audio_host::Flow, std::string> defaults_;
  bool fail_enumeration_ = false;
  std::vector<std::string> opened_;
};

}  // namespace pelko::testing
