#pragma once
// Name-based guesses about a device's connection. They only describe devices
// in log lines and analytics; nothing in the recording depends on them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::audio {

enum class DeviceKind : std::uint8_t { Wired, Bluetooth, Unknown };

// "Wired", "Bluetooth", "Unknown".
std::string_view to_string(DeviceKind kind);
// The buffer range a device of this kind usually needs: (20ms, 50ms) wired,
// (80ms, 200ms) Bluetooth, (80ms, 180ms) unknown.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> buffer_range(DeviceKind kind);
// "(20ms, 50ms)".
std::string format_buffer_range(DeviceKind kind);

// Guesses from the name (known Bluetooth and wired names, then virtual devices)
// and, failing that, from the latency of a buffer of `buffer_size` frames at
// `sample_rate`: below 20 ms wired, above 50 ms Bluetooth, otherwise unknown.
// A zero size or rate skips the latency test.
DeviceKind detect_device_type(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate);

// "Bluetooth" or "Wired" for analytics.
std::string classify_device_connection(std::string_view name);

}  // namespace pelko::audio
