/*
 * Lists the audio host's endpoints as named devices and turns a requested device back into an
 * endpoint with a configuration to open it. A request enters at find_device_and_config, which
 * strips the display suffix, takes one listing of the endpoints and hands it to find_input or
 * find_output. Both narrow that listing with matching and choose among supported ranges with
 * preferred_range, but an input asks for its default configuration first and an output asks for it
 * last. The listing and lookup functions keep no state between calls; SharedAudioHost holds one
 * connection under its mutex and tests it before handing it out again.
 */
#include "audio/devices/discovery.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

using audio_host::Endpoint;
using audio_host::Flow;
using audio_host::SampleFormat;
using audio_host::StreamConfig;
using audio_host::SupportedRange;

const log::Logger kLog("app_lib::audio::devices::discovery");

DeviceType role_of(Flow flow) { return flow == Flow::Render ? DeviceType::System : DeviceType::Microphone; }

// Removes every trailing copy of `suffix` (exact case).
std::string strip_all(std::string name, std::string_view suffix) {
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// The first range matching `pred`, or none.
template <class Pred>
const SupportedRange* first_where(const std::vector<SupportedRange>& ranges, Pred pred) {
  auto it = std::find_if(ranges.begin(), ranges.end(), pred);
  // The pointer refers into the caller's vector, so it is good only while that vector lives and is
  // not changed.
  return it == ranges.end() ? nullptr : &*it;
}

// Stereo float first, then any float, then whatever comes first.
const SupportedRange* preferred_range(const std::vector<SupportedRange>& ranges, const SupportedRange** fallback) {
  // A non-null result leaves *fallback untouched; null means that no range is float and *fallback
  // holds the first one. With a stereo non-float range followed by a mono float range, the first
  // test finds nothing and the second returns the mono one.
  if (auto* r = first_where(ranges, [](auto& r) { return r.format == SampleFormat::F32 && r.channels == 2; })) return r;
  if (auto* r = first_where(ranges, [](auto& r) { return r.format == SampleFormat::F32; })) return r;
  *fallback = ranges.empty() ? nullptr : &ranges.front();
  return nullptr;
}

// The candidates of the requested flow: an exact name first, else the first
// containing the name.
std::vector<Endpoint> matching(const std::vector<Endpoint>& endpoints, Flow flow, const std::string& base) {
  // Two lists keep the host's order within each group while putting exact names in front: for the
  // base "Mic", endpoints "Mic 2" and "Mic" come back as "Mic", "Mic 2". An empty base is
  // contained in every name, so it selects every endpoint of the flow.
  std::vector<Endpoint> exact, containing;
  for (const auto& e : endpoints) {
    if (e.flow != flow) continue;
    kLog.info("{} {}", flow == Flow::Capture ? "Checking input device:" : "Checking output device:", e.name);
    if (e.name == base) exact.push_back(e);
    else if (e.name.find(base) != std::string::npos) containing.push_back(e);
  }
  exact.insert(exact.end(), containing.begin(), containing.end());
  return exact;
}

// Serves the default output endpoint, where no sample format is preferred: the host's default
// configuration, else the first supported range at its highest rate.
Result<StreamConfig> default_or_first(audio_host::Host& host, const Endpoint& e) {
  if (auto config = host.default_config(e)) return *config;
  auto ranges = host.supported_configs(e);
  if (ranges && !ranges->empty()) return ranges->front().at_max_rate();
  return fail("no configuration", ErrorKind::Unavailable);
}

Result<DeviceAndConfig> find_input(audio_host::Host& host, const std::vector<Endpoint>& endpoints,
                                   const std::string& base, const AudioDevice& device) {
  auto candidates = matching(endpoints, Flow::Capture, base);
  if (!candidates.empty()) {
    // Only the front candidate is tried. If it has no configuration the search fails, even when
    // other names matched too.
    const Endpoint& e = candidates.front();
    auto config = host.default_config(e);
    if (config) return DeviceAndConfig{e, *config};
    kLog.warn("Failed to get default input config: {}. Trying supported configs...", config.error());
    auto ranges = host.supported_configs(e);
    if (!ranges) kLog.warn("Could not enumerate supported configurations for device: {}", e.name);
    else if (ranges->empty()) kLog.warn("No supported input configurations found for device: {}", e.name);
    // This return also guards the code below: with at least one range, preferred_range gives
    // either a pick or a non-null fallback, so pick can be dereferenced.
    if (!ranges || ranges->empty())
      return failf(ErrorKind::Unavailable, "No compatible input configuration found for device: {}", e.name);
    const SupportedRange* fallback = nullptr;
    const SupportedRange* pick = preferred_range(*ranges, &fallback);
    if (!pick) {
      pick = fallback;
      kLog.info("Using fallback input config: {}", audio_host::to_string(pick->at_max_rate()));
    }
    return DeviceAndConfig{e, pick->at_max_rate()};
  }
  // A microphone the user chose that is not connected is never swapped for
  // another without a word: whoever speaks into another device is not the
  // person the user meant to record.
  kLog.warn("No input device matches {}", device.name);
  return failf(ErrorKind::NotFound, "Device not found or no compatible configuration available: {}", device.name);
}

Result<DeviceAndConfig> find_output(audio_host::Host& host, const std::vector<Endpoint>& endpoints,
                                    const std::string& base, const AudioDevice& device) {
  // Supported ranges come before the default configuration here, so that a stereo float range wins
  // over whatever the host has as default. A candidate with neither is passed over and the next
  // one is tried.
  for (const Endpoint& e : matching(endpoints, Flow::Render, base)) {
    auto ranges = host.supported_configs(e);
    if (ranges && !ranges->empty()) {
      const SupportedRange* fallback = nullptr;
      const SupportedRange* pick = preferred_range(*ranges, &fallback);
      if (pick && pick->channels == 2 && pick->format == SampleFormat::F32)
        kLog.info("Using stereo F32 output config: {}", audio_host::to_string(pick->at_max_rate()));
      return DeviceAndConfig{e, (pick ? pick : fallback)->at_max_rate()};
    }
    if (ranges) kLog.warn("No supported output configurations found for device: {}", e.name);
    else kLog.warn("Could not enumerate supported configurations for device: {}", e.name);
    if (auto config = host.default_config(e)) return DeviceAndConfig{e, *config};
  }
  kLog.info("No matching output device found, trying default output device");
  auto fallback = host.default_endpoint(Flow::Render);
  // The query itself can fail, or succeed without an endpoint; both cases end in the NotFound
  // error below, as does a default endpoint without a configuration.
  if (fallback && *fallback) {
    kLog.info("Using default output device: {}", (*fallback)->name);
    if (auto config = default_or_first(host, **fallback)) return DeviceAndConfig{**fallback, *config};
  }
  return failf(ErrorKind::NotFound, "Device not found or no compatible configuration available: {}", device.name);
}

}  // namespace

std::vector<AudioDevice> list_audio_devices_linux(audio_host::Host& host) {
  kLog.debug("Using {} host for Linux audio device enumeration", host.name());
  std::vector<AudioDevice> devices;
  auto endpoints = host.endpoints();
  if (!endpoints) {
    kLog.warn("Failed to enumerate audio devices: {}", endpoints.error());
  } else {
    // The outer loop runs over the flows, which puts all outputs ahead of all inputs whatever
    // order the host mixes them in.
    for (Flow flow : {Flow::Render, Flow::Capture})
      for (const auto& e : *endpoints)
        if (e.flow == flow) devices.push_back({e.name, role_of(flow)});
  }
  // Covers a failed enumeration as well as a successful one that found nothing. Here the input is
  // added before the output, the reverse of the normal order.
  if (devices.empty()) {
    kLog.warn("No audio devices found, adding default devices only");
    for (Flow flow : {Flow::Capture, Flow::Render}) {
      auto e = host.default_endpoint(flow);
      if (e && *e) devices.push_back({(*e)->name, role_of(flow)});
    }
  }
  kLog.debug("Found {} Linux audio devices", devices.size());
  return devices;
}

std::vector<AudioDevice> list_audio_devices(audio_host::Host& host) {
  auto devices = list_audio_devices_linux(host);
  // The host is asked a second time, so an endpoint that appeared since the first listing, or was
  // missed because that listing failed, is still added. If this second call fails, the first list
  // stands as it is.
  if (auto endpoints = host.endpoints()) {
    for (const auto& e : *endpoints) {
      // Names are compared without the role: an output that shares its name with a listed input
      // counts as known. Entries added by this loop are checked too, so it adds no name twice.
      bool known = std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.name == e.name; });
      if (!known) devices.push_back({e.name, DeviceType::System});
    }
  }
  return devices;
}

Result<std::vector<std::string>> list_system_audio_devices(audio_host::Host& host) {
  auto endpoints = host.endpoints();
  // Unlike the two lists above, a failed enumeration goes back to the caller, who can tell it from
  // a machine without outputs.
  if (!endpoints) return fail(Error::wrap(endpoints.error(), "Failed to enumerate output devices"));
  std::vector<std::string> names;
  for (const auto& e : *endpoints)
    if (e.flow == Flow::Render) names.push_back(e.name);
  return names;
}

Result<DeviceAndConfig> find_device_and_config(audio_host::Host& host, const AudioDevice& device) {
  std::string base = device.name;
  // Only the kind of suffix that ends the name is removed: "Mic (input) (input)" becomes "Mic",
  // while "Mic (output) (input)" becomes "Mic (output)". The suffix does not choose the flow;
  // device_type does that below.
  if (base.ends_with(" (input)")) base = strip_all(base, " (input)");
  else if (base.ends_with(" (output)")) base = strip_all(base, " (output)");
  kLog.info("Looking for Linux device with base name: {}", base);
  auto endpoints = host.endpoints();
  if (!endpoints) return fail(endpoints.error());
  return device.device_type == DeviceType::Microphone ? find_input(host, *endpoints, base, device)
                                                      : find_output(host, *endpoints, base, device);
}

Result<std::shared_ptr<audio_host::Host>> SharedAudioHost::get() {
  // Held through the check and the connection attempt, so simultaneous callers wait and then share
  // one host instead of each opening their own.
  std::lock_guard lock(mu_);
  // A connection to a sound server that went away stays dead when the server
  // comes back: a host that cannot list its devices any more is replaced.
  if (host_) {
    if (auto listing = host_->endpoints(); !listing) {
      kLog.warn("The audio host stopped answering ({}); connecting again", listing.error());
      // Drops this object's reference only; a caller that still holds the old host keeps it alive
      // until it lets go.
      host_.reset();
    }
  }
  if (!host_) {
    auto host = audio_host::open_pulse_host(server_);
    if (!host) {
      kLog.warn("{}", host.error());
      // The precise cause goes to the log and the caller gets the fixed text. host_ stays empty,
      // which is what makes the next call try again.
      return fail(std::string(kSoundServerNotRunning), ErrorKind::Unavailable);
    }
    host_ = std::move(*host);
  }
  return host_;
}

}  // namespace pelko::audio
