/*
 * Answers requests about the audio devices of a running recording and describes the default output
 * device. The functions that take a RecordingSlot lock its manager and test the pointer inside,
 * since an empty slot means no recording, and keep the lock while they use the manager.
 * Reconnecting does that work on the runtime's blocking pool and waits for it; the two status
 * calls stay on the caller's thread. Describing the output needs no recording and asks the audio
 * host directly.
 */
#include "recording/device_reconnection.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "platform/base/json_optional.hpp"
#include "recording/recording_manager.hpp"
#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::recording_commands");

using Json = nlohmann::ordered_json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of a UTF-8 name can be as plain char.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

Result<bool> attempt_device_reconnect(runtime::Runtime& runtime, RecordingSlot& session, const std::string& device_name,
                                      std::string_view device_type) {
  audio::MonitoredDeviceType type;
  if (device_type == "Microphone") {
    type = audio::MonitoredDeviceType::Microphone;
  } else if (device_type == "SystemAudio") {
    type = audio::MonitoredDeviceType::SystemAudio;
  } else {
    return fail(fmt::format("Invalid device type: {}", device_type));
  }
  // The guard is a temporary that ends with this condition. Were it kept, the pool task below
  // would wait for the lock while this thread waits for the task.
  if (!*session.manager.lock()) return fail(std::string(kRecordingNotActive));

  Result<bool> result = false;
  try {
    // The captured references stay valid because get() holds this function until the task is over.
    result = runtime
                 .spawn_blocking([&session, &device_name, type]() -> Result<bool> {
                   auto manager = session.manager.lock();
                   // Tested again because the recording may have ended between the two locks.
                   if (!*manager) return fail(std::string(kRecordingNotActive));
                   return (*manager)->reconnect_device(device_name, type);
                 })
                 .get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Task join error: {}", e.what()));
  }
  if (!result) {
    kLog.error("Manual reconnection error: {}", result.error().long_form());
    return fail(result.error().long_form());
  }
  // False is a normal answer, not an error: the attempt ran but the device was not there.
  if (*result) {
    kLog.info("✅ Manual reconnection successful");
  } else {
    kLog.warn("❌ Manual reconnection failed - device not available");
  }
  return *result;
}

Json get_reconnection_status(RecordingSlot& session) {
  Json out{{"is_reconnecting", false}, {"disconnected_device", nullptr}};
  auto manager = session.manager.lock();
  if (!*manager) return out;
  const auto& state = *(*manager)->state();
  // Both the pair and the device inside it can be empty, so both are tested before the name is
  // read.
  if (auto device = state.get_disconnected_device(); device && device->first) {
    out["disconnected_device"] =
        Json{{"name", device->first->name}, {"device_type", device->second == audio::DeviceType::Microphone ? "Microphone" : "System"}};
  }
  out["is_reconnecting"] = state.is_reconnecting();
  return out;
}

Json poll_audio_device_events(RecordingSlot& session) {
  auto manager = session.manager.lock();
  if (!*manager) return nullptr;
  auto event = (*manager)->poll_device_event();
  if (!event) return nullptr;
  Json out = to_json(*event);
  kLog.info("📱 Device event polled: {}", out.dump());
  return out;
}

Result<Json> get_active_audio_output(audio_host::Host& host) {
  auto failed = [](std::string_view cause) { return fail(fmt::format("Failed to get audio output info: {}", cause)); };
  auto endpoint = host.default_endpoint(audio_host::Flow::Render);
  if (!endpoint) return failed(endpoint.error().long_form());
  // A query can succeed and still find no device, which is reported as an error too.
  if (!*endpoint) return failed("No default output device found");
  const std::string name = (*endpoint)->name.empty() ? std::string("Unknown") : (*endpoint)->name;
  std::optional<std::uint32_t> sample_rate;
  // A failed query or a rate of 0 leaves the rate null instead of failing the whole description.
  if (auto config = host.default_config(**endpoint); config && config->sample_rate != 0) sample_rate = config->sample_rate;

  const std::string l = lower(name);
  // Guessed from the name alone: "BT Speaker" becomes "bt speaker", which matches "bt " and then
  // "speaker", giving Bluetooth and "Speaker".
  const bool bluetooth = contains(l, "bluetooth") || contains(l, "wireless") || contains(l, "bt ") ||
                         contains(l, "airpods") || contains(l, "wh-") || contains(l, "headset");
  const char* kind = contains(l, "speaker")                                  ? "Speaker"
                     : contains(l, "headphone") || contains(l, "headset") ? "Headphones"
                                                                            : "Unknown";
  return Json{{"device_name", name},
              {"is_bluetooth", bluetooth},
              {"sample_rate", sample_rate},
              {"device_type", kind}};
}

}  // namespace pelko::recording
