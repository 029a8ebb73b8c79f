// Device names, lists and resolution: on scripted devices for the rules, and
// on the test PulseAudio server (null sinks "speakers" and "micsrc", the
// remapped source "mic") for the real host, and the shared host across a
// restart of a sound server of the test's own.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/devices/discovery.hpp"
#include "support/own_sound_server.hpp"
#include "support/fake_audio_host.hpp"
#include "support/temp_dir.hpp"

namespace pelko::audio {
namespace {

using audio_host::Flow;
using audio_host::SampleFormat;
using audio_host::StreamConfig;
using audio_host::SupportedRange;
using pelko::testing::FakeAudioHost;

TEST(DisplayName, ParsesTheSuffix) {
  struct Row {
    const char* text;
    const char* name;  // nullptr: an error
    DeviceType type;
    const char* error;
  };
  const Row rows[] = {
      {"", nullptr, DeviceType::Microphone, "Device name cannot be empty"},
      {"   ", nullptr, DeviceType::Microphone, "Device name cannot be empty"},
      {"Desk Mic", nullptr, DeviceType::Microphone, "Device type (input/output) not specified in the name"},
      {"Desk Mic (input)", "Desk Mic", DeviceType::Microphone, nullptr},
      {"Speakers (Realtek) (output)", "Speakers (Realtek)", DeviceType::System, nullptr},
      {"Mic(input)(input)", "Mic", DeviceType::Microphone, nullptr},
      {"Mic (INPUT)", "Mic", DeviceType::Microphone, nullptr},
      {"(input)", "", DeviceType::Microphone, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto d = AudioDevice::from_display_name(r.text);
    if (!r.name) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().long_form();
    EXPECT_EQ(d->name, r.name);
    EXPECT_EQ(d->device_type, r.type);
  }
  AudioDevice out{"Speakers (Realtek)", DeviceType::System};
  EXPECT_EQ(out.display_name(), "Speakers (Realtek) (output)");
  EXPECT_EQ(AudioDevice::from_display_name(out.display_name()).value(), out);
  EXPECT_EQ(to_json(out).dump(), R"j({"name":"Speakers (Realtek)","device_type":"Output"})j");
}

TEST(DeviceLists, OutputsComeBeforeInputs) {
  FakeAudioHost host;
  host.add(Flow::Capture, "Desk Mic").add(Flow::Render, "Speakers").add(Flow::Capture, "Headset Mic").add(Flow::Render, "HDMI");
  const std::vector<AudioDevice> expected = {{"Speakers", DeviceType::System},
                                             {"HDMI", DeviceType::System},
                                             {"Desk Mic", DeviceType::Microphone},
                                             {"Headset Mic", DeviceType::Microphone}};
  EXPECT_EQ(list_audio_devices(host), expected);
  EXPECT_EQ(list_system_audio_devices(host).value(), (std::vector<std::string>{"Speakers", "HDMI"}));
}

TEST(DeviceLists, AFailedEnumerationFallsBackToTheDefaultsOrNothing) {
  FakeAudioHost host;
  host.add(Flow::Capture, "Desk Mic").add(Flow::Render, "Speakers").fail_enumeration();
  EXPECT_TRUE(list_audio_devices(host).empty());
  auto system = list_system_audio_devices(host);
  ASSERT_FALSE(system);
  EXPECT_TRUE(system.error().long_form().starts_with("Failed to enumerate output devices: "));

  host.set_default(Flow::Capture, "Desk Mic").set_default(Flow::Render, "Speakers");
  const std::vector<AudioDevice> defaults = {{"Desk Mic", DeviceType::Microphone}, {"Speakers", DeviceType::System}};
  EXPECT_EQ(list_audio_devices(host), defaults);
}

TEST(FindDevice, AnExactNameWinsOverAnEarlierContainingName) {
  FakeAudioHost host;
  host.add(Flow::Capture, "Monitor of USB Mic", {1, 44100})
      .add(Flow::Capture, "USB Mic", {1, 16000})
      .add(Flow::Capture, "Headset USB Microphone", {1, 32000})
      .set_default(Flow::Capture, "Headset USB Microphone");
  auto exact = find_device_and_config(host, {"USB Mic", DeviceType::Microphone});
  ASSERT_TRUE(exact) << exact.error().long_form();
  EXPECT_EQ(exact->endpoint.name, "USB Mic");
  EXPECT_EQ(exact->config.sample_rate, 16000u);
  // No exact name: the first one containing it.
  auto partial = find_device_and_config(host, {"USB Micro", DeviceType::Microphone});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->endpoint.name, "Headset USB Microphone");
  // Nothing matches: no other microphone stands in for it.
  auto gone = find_device_and_config(host, {"Gone", DeviceType::Microphone});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Device not found or no compatible configuration available: Gone");
  // A microphone is never resolved to an output, nor an output to a microphone.
  host.add(Flow::Render, "Speakers").set_default(Flow::Render, "Speakers");
  auto output = find_device_and_config(host, {"USB Mic", DeviceType::System});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->endpoint.name, "Speakers");
}

TEST(FindDevice, PicksStereoFloatThenFloatThenTheFirstRange) {
  const SupportedRange i16{2, 8000, 44100, 0, 0, SampleFormat::I16};
  const SupportedRange f32_mono{1, 8000, 96000, 0, 0, SampleFormat::F32};
  const SupportedRange f32_stereo{2, 8000, 48000, 0, 0, SampleFormat::F32};
  struct Row {
    std::vector<SupportedRange> ranges;
    StreamConfig expected;
  };
  const Row rows[] = {
      {{i16, f32_mono, f32_stereo}, {2, 48000, SampleFormat::F32}},
      {{i16, f32_mono}, {1, 96000, SampleFormat::F32}},
      {{i16}, {2, 44100, SampleFormat::I16}},
  };
  for (const auto& r : rows) {
    FakeAudioHost host;
    // An input without a default configuration falls back to its ranges;
    // an output always picks from its ranges.
    host.add({{"Mic", "Mic", Flow::Capture}, std::nullopt, r.ranges});
    host.add({{"Out", "Out", Flow::Render}, StreamConfig{6, 8000}, r.ranges});
    EXPECT_EQ(find_device_and_config(host, {"Mic", DeviceType::Microphone})->config, r.expected);
    EXPECT_EQ(find_device_and_config(host, {"Out", DeviceType::System})->config, r.expected);
  }
}

TEST(FindDevice, AnUnconfigurableInputEndsTheSearchButAnOutputIsSkipped) {
  FakeAudioHost host;
  host.add({{"Mic", "Mic", Flow::Capture}, std::nullopt, std::vector<SupportedRange>{}})
      .add(Flow::Capture, "Working Mic")
      .set_default(Flow::Capture, "Working Mic");
  auto mic = find_device_and_config(host, {"Mic", DeviceType::Microphone});
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "No compatible input configuration found for device: Mic");

  host.add({{"Speakers", "Speakers", Flow::Render}, std::nullopt, std::nullopt})
      .add(Flow::Render, "Speakers 2", {2, 44100});
  auto out = find_device_and_config(host, {"Speakers", DeviceType::System});
  ASSERT_TRUE(out) << out.error().long_form();
  EXPECT_EQ(out->endpoint.name, "Speakers 2");

  FakeAudioHost empty;
  auto none = find_device_and_config(empty, {"Speakers", DeviceType::System});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Device not found or no compatible configuration available: Speakers");
}

// The test server's devices. Its two null sinks share the description "Null
// Output", so the host tells them apart by their server names.
class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = audio_host::open_pulse_host();
    ASSERT_TRUE(host) << host.error().long_form() << " (run inside scripts/with-test-services)";
    host_ = *host;
  }
  std::shared_ptr<audio_host::Host> host_;
};

TEST_F(PulseDevices, ListsBothNullSinksAsOutputsAndTheMicrophoneAsInput) {
  const std::vector<AudioDevice> expected = {{"Null Output (speakers)", DeviceType::System},
                                             {"Null Output (micsrc)", DeviceType::System},
                                             {"Remapped Monitor of Null Output", DeviceType::Microphone}};
  // Other tests add and remove devices of their own ("pelko_..."), maybe now.
  auto devices = list_audio_devices(*host_);
  std::erase_if(devices, [](const AudioDevice& d) { return d.name.find("pelko_") != std::string::npos; });
  EXPECT_EQ(devices, expected);
  auto names = list_system_audio_devices(*host_).value();
  std::erase_if(names, [](const std::string& n) { return n.find("pelko_") != std::string::npos; });
  EXPECT_EQ(names, (std::vector<std::string>{"Null Output (speakers)", "Null Output (micsrc)"}));
}

TEST_F(PulseDevices, ResolvesNamesAndDefaults) {
  struct Row {
    AudioDevice requested;
    const char* endpoint_id;
  };
  const Row rows[] = {
      {{"Null Output (micsrc)", DeviceType::System}, "micsrc"},
      {{"Null Output (speakers)", DeviceType::System}, "speakers"},
      // "Null Output" is part of every name here, also the monitors' ("Monitor
      // of Null Output"); as an input it can only be the real source.
      {{"Null Output", DeviceType::Microphone}, "mic"},
      {{"Null Output", DeviceType::System}, "speakers"},
      // An unknown output falls back to the default; an unknown microphone
      // is refused rather than replaced.
      {{"No Such Device", DeviceType::Microphone}, nullptr},
      {{"No Such Device", DeviceType::System}, "speakers"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested.display_name());
    auto found = find_device_and_config(*host_, r.requested);
    if (!r.endpoint_id) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found) << found.error().long_form();
    EXPECT_EQ(found->endpoint.id, r.endpoint_id);
    // The server switches an idle device between its two rates as streams
    // come and go, so the rate is whichever the device runs at now.
    EXPECT_TRUE(found->config.sample_rate == 44100u || found->config.sample_rate == 48000u) << found->config.sample_rate;
    EXPECT_EQ(found->config.channels, 2u);
  }
}

}  // namespace
}  // namespace pelko::audio

namespace pelko::audio {
namespace {

bool lists(audio_host::Host& host, const std::string& name) {
  auto endpoints = host.endpoints();
  return endpoints && std::any_of(endpoints->begin(), endpoints->end(),
                                  [&](const audio_host::Endpoint& e) { return e.id == name; });
}

TEST(SharedHost, ComesBackWithARestartedSoundServer) {
  pelko::testing::TempDir dir("pelko-own-pulse");
  pelko::testing::OwnSoundServer server(dir.path(), {"module-null-sink sink_name=comeback"});
  ASSERT_TRUE(server.start()) << "pulseaudio did not start";

  SharedAudioHost shared(server.address());
  auto first = shared.get();
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_TRUE(lists(**first, "comeback"));

  server.stop();
  auto gone = shared.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kSoundServerNotRunning);

  ASSERT_TRUE(server.start());
  auto back = shared.get();
  ASSERT_TRUE(back) << back.error().long_form();
  EXPECT_TRUE(lists(**back, "comeback")) << "the devices are listed again without a restart";
}

}  // namespace
}  // namespace pelko::audio
