#pragma once
// Listing the audio devices and resolving a requested device to an endpoint of
// the audio host with the configuration to open it with.

#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices/audio_device.hpp"
#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"

namespace pelko::audio {

// The recording list: every output endpoint (as System), then every input
// endpoint (as Microphone), each in the host's order. A failed enumeration is
// logged and leaves the list empty; an empty list is then filled with the
// default input and output when there are any. Never fails; names are not made
// unique here (the host already keeps them apart).
std::vector<AudioDevice> list_audio_devices_linux(audio_host::Host& host);

// The list of the interface and of the device monitor: the recording list,
// followed by any endpoint whose name it does not hold yet (as System).
std::vector<AudioDevice> list_audio_devices(audio_host::Host& host);

// The names of the output endpoints, in the host's order.
// Error: "Failed to enumerate output devices: <cause>".
Result<std::vector<std::string>> list_system_audio_devices(audio_host::Host& host);

struct DeviceAndConfig {
  audio_host::Endpoint endpoint;
  audio_host::StreamConfig config;
};

// Resolves `device` to an endpoint of its flow and the configuration to open it
// with. An endpoint whose name equals the requested name wins; only when none
// does is the first endpoint whose name contains it taken. With no match, the
// default endpoint of the flow serves an output; an input fails. A matching input without any usable
// configuration ends the search with
//   "No compatible input configuration found for device: <name>";
// a matching output without one is skipped. Nothing usable at all:
//   "Device not found or no compatible configuration available: <name>".
Result<DeviceAndConfig> find_device_and_config(audio_host::Host& host, const AudioDevice& device);

inline constexpr std::string_view kSoundServerNotRunning = "the sound server is not running";

// The application's audio host: the PulseAudio host, connected on first use.
// A failed connection is tried again on the next call, and so is one whose
// server went away (a host that can no longer list its devices is dropped),
// so the host comes back with a restarted server. Without a server the
// error is kSoundServerNotRunning (Unavailable).
class SharedAudioHost {
 public:
  // `server`: the sound server's address; empty: the environment's, else the
  // user's own (see open_pulse_host).
  explicit SharedAudioHost(std::string server = {}) : server_(std::move(server)) {}
  Result<std::shared_ptr<audio_host::Host>> get();

 private:
  const std::string server_;
  std::mutex mu_;
  std::shared_ptr<audio_host::Host> host_;
};

}  // namespace pelko::audio
