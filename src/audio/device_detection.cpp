/*
 * Guesses how an audio device is connected by looking for known words in its lower-cased name, and
 * falls back to the duration of its buffer when no word fits. The tests run in a fixed order and
 * the first hit returns, so that order decides names that fit several patterns. The resulting kind
 * can be turned into text or a buffer range, while a separate two-way classification uses its own
 * word list and ignores the buffer. No state is kept between calls.
 */
#include "audio/device_detection.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::device_detection");

constexpr std::array<std::string_view, 3> kTier1 = {"airpods", "airpods pro", "airpods max"};
constexpr std::array<std::string_view, 9> kTier2 = {"bluetooth", "wh-1000xm", "quietcomfort", "freebuds",
                                                    "galaxy buds", "surface headphones", "beats", "jabra",
                                                    "plantronics"};
// The blank beside "bt" demands a word edge on that side, so "subtone" does not match while "My BT
// speaker" does.
constexpr std::array<std::string_view, 3> kLowConfidence = {"bt ", " bt", "wireless"};
constexpr std::array<std::string_view, 5> kVirtual = {"blackhole", "vb-audio", "virtual", "loopback", "monitor"};
constexpr std::array<std::string_view, 6> kConnection = {"bluetooth", "airpods", "beats", "headphones", "bt ", "wireless"};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

template <std::size_t N>
const std::string_view* first_in(const std::string& name, const std::array<std::string_view, N>& list) {
  // List order decides, not the position in the name: a name holding both "monitor" and "virtual"
  // reports "virtual". The pointer refers to the list's own entry, so the list must outlive it.
  auto it = std::find_if(list.begin(), list.end(), [&](std::string_view p) { return name.find(p) != std::string::npos; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::string_view to_string(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Wired: return "Wired";
    case DeviceKind::Bluetooth: return "Bluetooth";
    case DeviceKind::Unknown: break;
  }
  return "Unknown";
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds> buffer_range(DeviceKind kind) {
  using std::chrono::milliseconds;
  switch (kind) {
    case DeviceKind::Wired: return {milliseconds(20), milliseconds(50)};
    case DeviceKind::Bluetooth: return {milliseconds(80), milliseconds(200)};
    case DeviceKind::Unknown: break;
  }
  // Unknown shares Bluetooth's 80 ms lower bound instead of the short wired one.
  return {milliseconds(80), milliseconds(180)};
}

std::string format_buffer_range(DeviceKind kind) {
  auto [lo, hi] = buffer_range(kind);
  return fmt::format("({}ms, {}ms)", lo.count(), hi.count());
}

DeviceKind detect_device_type(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate) {
  kLog.info("🔍 Detecting device type for: '{}'", name);
  const std::string l = lower(name);
  auto has = [&](std::string_view p) { return l.find(p) != std::string::npos; };

  if (l.starts_with("bluetooth audio")) {
    kLog.info("✅ Linux: Bluetooth Audio prefix detected for '{}'", name);
    return DeviceKind::Bluetooth;
  }
  if (has("bluetooth hands-free")) {
    kLog.info("✅ Linux: Bluetooth Hands-Free detected for '{}'", name);
    return DeviceKind::Bluetooth;
  }
  if (has("bluetooth stereo")) {
    kLog.info("✅ Linux: Bluetooth Stereo detected for '{}'", name);
    return DeviceKind::Bluetooth;
  }
  // Standing before the Bluetooth lists, this makes "USB Audio Wireless" Wired although it also
  // holds "wireless".
  if (has("usb audio")) {
    kLog.info("✅ Linux: USB Audio detected for '{}'", name);
    return DeviceKind::Wired;
  }
  if (has("realtek") || has("conexant")) {
    kLog.info("✅ Linux: Built-in audio detected for '{}'", name);
    return DeviceKind::Wired;
  }
  if (auto* p = first_in(l, kTier1)) {
    kLog.info("🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *p);
    return DeviceKind::Bluetooth;
  }
  if (auto* p = first_in(l, kTier2)) {
    kLog.info("🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *p);
    return DeviceKind::Bluetooth;
  }
  if (first_in(l, kLowConfidence)) {
    kLog.warn("Low-confidence Bluetooth device pattern matched: '{}'", name);
    return DeviceKind::Bluetooth;
  }
  if (auto* p = first_in(l, kVirtual)) {
    kLog.info("🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired", name, *p);
    return DeviceKind::Wired;
  }
  // Both values must be nonzero, as the rate is the divisor. At 48000 Hz, 480 frames last 10 ms
  // (Wired), 1024 about 21.3 ms (Unknown) and 4096 about 85.3 ms (Bluetooth); exactly 20 or 50 ms
  // stays Unknown.
  if (buffer_size != 0 && sample_rate != 0) {
    const double latency = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    if (latency > 50.0) {
      kLog.warn("⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency, buffer_size,
                sample_rate);
      kLog.warn("   Treating as Bluetooth device (buffer size heuristic)");
      return DeviceKind::Bluetooth;
    }
    if (latency < 20.0) {
      kLog.debug("✓ Low buffer latency: {:.2f}ms - likely wired device", latency);
      return DeviceKind::Wired;
    }
    kLog.debug("⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size", latency);
  }
  kLog.warn("Could not determine recording device type; using conservative settings");
  return DeviceKind::Unknown;
}

std::string classify_device_connection(std::string_view name) {
  // Here "headphones" alone is enough, so "USB Audio Headphones" is "Bluetooth" although
  // detect_device_type calls it Wired.
  return first_in(lower(name), kConnection) ? "Bluetooth" : "Wired";
}

}  // namespace pelko::audio
