#pragma once
// The commands around the devices of a running recording: rebuilding a
// stream on a device that has come back, the recording state's reconnection
// fields, the device monitor's queued events one at a time, and a description
// of the system's current default output device.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "recording/recording_manager.hpp"

namespace pelko::recording {

inline constexpr std::string_view kRecordingNotActive = "Recording not active";

// `device_type` "Microphone" or "SystemAudio" (exactly). Runs the manager's
// reconnection on the blocking pool, holding the recording slot throughout.
// True: reconnected; false: no such device present. Errors: "Invalid device
// type: {}", kRecordingNotActive, "Task join error: {}", the reconnection's.
Result<bool> attempt_device_reconnect(runtime::Runtime& runtime, RecordingSlot& session, const std::string& device_name,
                                      std::string_view device_type);

// {is_reconnecting, disconnected_device: null or {name, device_type:
// "Microphone"/"System"}}.
nlohmann::ordered_json get_reconnection_status(RecordingSlot& session);

// One queued device event as its JSON object, or null.
nlohmann::ordered_json poll_audio_device_events(RecordingSlot& session);

// {device_name, is_bluetooth, sample_rate (null when unknown), device_type:
// "Speaker"/"Headphones"/"Unknown"}. Error: "Failed to get audio output info: {}".
Result<nlohmann::ordered_json> get_active_audio_output(audio_host::Host& host);

}  // namespace pelko::recording
