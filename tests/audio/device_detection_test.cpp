// The two name-based device classifiers.

#include <gtest/gtest.h>

#include "audio/device_detection.hpp"

namespace pelko::audio {
namespace {

// Pins two classifiers to expected results. detect_device_type() settles a recognised name first
// and uses the latency given by buffer and rate only for other names, while
// classify_device_connection() sees the name alone. Each goes by its own words, so a result from
// one says nothing about the other.
TEST(DetectDeviceType, NamesDecideBeforeTheBufferLatency) {
  struct Row {
    const char* name;
    // Frames and Hz; frames divided by rate is the latency. 512 frames last 20 ms at 25600 Hz and
    // 50 ms at 10240 Hz, and both ends give Unknown, as does a zero in either field. "Realtek HD"
    // at 8000 Hz lasts 64 ms yet stays Wired, which shows the name deciding.
    std::uint32_t buffer, rate;
    DeviceKind kind;
  };
  const Row rows[] = {
      {"Headset BLUETOOTH Hands-Free", 512, 48000, DeviceKind::Bluetooth},
      {"Bluetooth Audio Device", 512, 48000, DeviceKind::Bluetooth},
      {"My bluetooth thing", 512, 48000, DeviceKind::Bluetooth},
      {"AirPods PRO", 512, 48000, DeviceKind::Bluetooth},
      {"Wireless USB Audio Adapter", 512, 48000, DeviceKind::Wired},  // platform rules run first
      {"Realtek HD", 512, 8000, DeviceKind::Wired},
      {"Monitor of Bluetooth Speaker", 512, 48000, DeviceKind::Bluetooth},  // tiers before virtual devices
      {"Monitor of Null Output", 512, 8000, DeviceKind::Wired},
      {"Office BT headset", 512, 48000, DeviceKind::Bluetooth},
      // Unrecognised names: 512 frames are wired above 25600 Hz, unknown from
      // 10240 Hz to 25600 Hz inclusive, Bluetooth below.
      {"Desk Mic", 512, 48000, DeviceKind::Wired},
      {"Desk Mic", 512, 25601, DeviceKind::Wired},
      {"Desk Mic", 512, 25600, DeviceKind::Unknown},
      {"Desk Mic", 512, 16000, DeviceKind::Unknown},
      {"Desk Mic", 512, 10240, DeviceKind::Unknown},
      {"Desk Mic", 512, 10239, DeviceKind::Bluetooth},
      {"Desk Mic", 0, 48000, DeviceKind::Unknown},
      {"Desk Mic", 512, 0, DeviceKind::Unknown},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.name << " " << r.buffer << "@" << r.rate);
    EXPECT_EQ(detect_device_type(r.name, r.buffer, r.rate), r.kind);
  }
}

TEST(DeviceKind, NamesAndBufferRanges) {
  EXPECT_EQ(to_string(DeviceKind::Bluetooth), "Bluetooth");
  EXPECT_EQ(format_buffer_range(DeviceKind::Wired), "(20ms, 50ms)");
  EXPECT_EQ(format_buffer_range(DeviceKind::Bluetooth), "(80ms, 200ms)");
  EXPECT_EQ(format_buffer_range(DeviceKind::Unknown), "(80ms, 180ms)");
}

TEST(ClassifyDeviceConnection, UsesItsOwnWords) {
  EXPECT_EQ(classify_device_connection("Studio HEADPHONES"), "Bluetooth");
  // "BT" decides here, since "headset" alone gives Wired in the Jabra line below.
  EXPECT_EQ(classify_device_connection("BT headset"), "Bluetooth");
  EXPECT_EQ(classify_device_connection("Wireless thing"), "Bluetooth");
  EXPECT_EQ(classify_device_connection("Jabra Evolve headset"), "Wired");  // not among its six words
  EXPECT_EQ(classify_device_connection("Built-in Audio"), "Wired");
}

}  // namespace
}  // namespace pelko::audio
