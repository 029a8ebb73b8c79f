// The device monitor: which device lists produce which events and intervals,
// and the monitor's task driven check by check through a scripted ticker.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/device_monitor.hpp"
#include "support/fake_audio_host.hpp"
#include "support/pulse_module.hpp"
#include "support/scripted_ticker.hpp"

namespace pelko::audio {
namespace {

using pelko::testing::ScriptedTicker;

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Drives the watch logic at two levels: DeviceWatch directly, with one scripted device list per
// check, and DeviceMonitor, whose own task runs a check each time the ticker releases it from a
// wait. Events are compared as JSON text, so the tests fix their fields as well as their order.
// The monitor tests first let the task reach its wait, then tick, and read the channel only after
// that. What a check reports depends on the checks before it, so the steps of a test cannot be
// reordered.
std::string text(const DeviceEvent& e) { return to_json(e).dump(); }
const std::string kListChanged = R"({"type":"DeviceListChanged"})";
std::string gone(const std::string& name, const char* type = "Microphone") {
  return R"({"type":"DeviceDisconnected","device_name":")" + name + R"(","device_type":")" + type + R"("})";
}
std::string back(const std::string& name, const char* type = "Microphone") {
  return R"({"type":"DeviceReconnected","device_name":")" + name + R"(","device_type":")" + type + R"("})";
}

// One check: the list the system reports (none: the enumeration fails), the
// events it queues and the interval it chooses.
struct Step {
  // An empty list is not the same as none: it is a successful read in which each watched device
  // counts as missed.
  std::optional<Names> listed;
  std::vector<std::string> events;
  // 5 s while the watched devices are all present, 2 s while one is missing. A failed read keeps
  // the interval in force, which is 2 s before the first good list.
  std::chrono::seconds next;
};

TEST(DeviceWatch, ChecksQueueTheEventsOfEachDeviceList) {
  struct Case {
    const char* name;
    std::vector<MonitoredDevice> watched;
    std::vector<Step> steps;
  };
  const auto mic = MonitoredDevice::make("USB Mic", MonitoredDeviceType::Microphone);
  const auto spk = MonitoredDevice::make("Speakers", MonitoredDeviceType::SystemAudio);
  // "AirPods" in the name makes this one Bluetooth, so it is reported gone on the third miss in a
  // row; the other two are reported on the second.
  const auto buds = MonitoredDevice::make("My AirPods Pro", MonitoredDeviceType::Microphone);
  // In these cases DeviceListChanged is expected exactly when the number of names differs from the
  // last good list, counting from zero. So an empty first list queues nothing, and going from
  // Speakers and Other to Other and Third, two names each time, queues nothing either. When a
  // check queues both, the list change comes before the device's own event.
  const std::vector<Case> cases = {
      {"a wired microphone goes, stays away, comes back",
       {mic, spk},
       {{Names{"Speakers", "USB Mic"}, {kListChanged}, 5s},
        {Names{"Speakers"}, {kListChanged}, 2s},
        {Names{"Speakers"}, {gone("USB Mic")}, 2s},
        {Names{"Speakers"}, {}, 2s},
        {Names{"Speakers", "USB Mic"}, {kListChanged, back("USB Mic")}, 5s}}},
      {"a Bluetooth device needs three misses",
       {buds},
       {{Names{"My AirPods Pro"}, {kListChanged}, 5s},
        {Names{}, {kListChanged}, 2s},
        {Names{}, {}, 2s},
        {Names{}, {gone("My AirPods Pro")}, 2s},
        {Names{"My AirPods Pro"}, {kListChanged, back("My AirPods Pro")}, 5s}}},
      {"one miss and back: reconnected without a disconnection",
       {spk},
       {{Names{"Speakers", "Other"}, {kListChanged}, 5s},
        {Names{"Other", "Third"}, {}, 2s},
        {Names{"Speakers", "Other"}, {back("Speakers", "SystemAudio")}, 5s}}},
      {"a name in another case is missing",
       {mic},
       {{Names{"usb mic"}, {kListChanged}, 2s}, {Names{"usb mic"}, {gone("USB Mic")}, 2s}}},
      {"a failed enumeration changes nothing",
       {mic},
       {{std::nullopt, {}, 2s},
        {Names{"USB Mic"}, {kListChanged}, 5s},
        {std::nullopt, {}, 5s},
        {Names{"USB Mic"}, {}, 5s}}},
      {"an empty list first queues nothing but misses",
       {mic, spk},
       {{Names{}, {}, 2s}, {Names{}, {gone("USB Mic"), gone("Speakers", "SystemAudio")}, 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One watch serves all the steps of a case, because misses and the last list carry over from
    // check to check; a new case must start without them.
    DeviceWatch watch(c.watched);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      std::vector<std::string> events;
      auto next = watch.check(
          [&]() -> Result<Names> {
            // Returned as an error and not as an empty list, which would add a miss for each
            // watched device.
            if (!s.listed) return fail("enumeration failed", ErrorKind::Unavailable);
            return *s.listed;
          },
          [&](DeviceEvent e) { events.push_back(text(e)); });
      EXPECT_EQ(events, s.events);
      EXPECT_EQ(next, s.next);
    }
  }
}

TEST(DeviceWatch, BluetoothIsReadFromTheNameAlone) {
  // Letter case does not matter here, unlike in the lookup of a watched device, where "usb mic"
  // does not stand for "USB Mic".
  for (const char* name : {"AIRPODS", "Bluetooth Headset", "WiReLeSs mic"})
    EXPECT_TRUE(MonitoredDevice::make(name, MonitoredDeviceType::Microphone).is_bluetooth) << name;
  // "BT" does not count here, although classify_device_connection() takes it for Bluetooth, so
  // such a device gets the shorter wired limit of two misses.
  for (const char* name : {"BT headset", "Wire less", "Headset"})
    EXPECT_FALSE(MonitoredDevice::make(name, MonitoredDeviceType::Microphone).is_bluetooth) << name;
}

// Takes what is queued without waiting for more and leaves the channel empty, so each comparison
// covers only the events since the previous drain.
std::vector<std::string> drain(runtime::Channel<DeviceEvent>& events) {
  std::vector<std::string> out;
  while (auto e = events.try_recv()) out.push_back(text(*e));
  return out;
}

TEST(DeviceMonitor, WatchesTheHostsDevicesUntilStopped) {
  auto host = std::make_shared<testing::FakeAudioHost>();
  host->add(audio_host::Flow::Render, "Speakers").add(audio_host::Flow::Capture, "USB Mic");
  auto events = std::make_shared<runtime::Channel<DeviceEvent>>();
  auto ticker = std::make_shared<ScriptedTicker>();
  DeviceMonitor monitor(events, {.read_devices = host_device_names(host), .ticker = ticker});

  ASSERT_TRUE(monitor.start(AudioDevice{"USB Mic", DeviceType::Microphone}, AudioDevice{"Speakers", DeviceType::System}));
  // The second start succeeds but its device is not taken up: "Other" is not on the host, so
  // watching it would add a disconnection below and hold the interval at 2 s.
  EXPECT_TRUE(monitor.start(std::nullopt, AudioDevice{"Other", DeviceType::System})) << "a second start only warns";
  // The task waits once before its first check, so nothing is read until the tick.
  ticker->await_waits(1);
  ticker->tick();
  EXPECT_EQ(drain(*events), std::vector<std::string>{kListChanged});

  host->remove("USB Mic");
  // Two checks for a wired device: the first sees the list shrink from two names to one, the
  // second reaches the limit of two misses.
  ticker->tick(2);
  EXPECT_EQ(drain(*events), (std::vector<std::string>{kListChanged, gone("USB Mic")}));
  host->add(audio_host::Flow::Capture, "USB Mic");
  ticker->tick();
  EXPECT_EQ(drain(*events), (std::vector<std::string>{kListChanged, back("USB Mic")}));

  host->fail_enumeration();
  ticker->tick();
  EXPECT_TRUE(drain(*events).empty());
  // In order: the wait before the first check, both devices present, two checks without the
  // microphone, its return, and the failed read that keeps 5 s. A second task would add waits of
  // its own.
  EXPECT_EQ(ticker->intervals(), (std::vector<std::chrono::milliseconds>{2s, 5s, 2s, 2s, 5s, 5s}))
      << "one task only; 2 s while a device is missing";

  monitor.stop();
  EXPECT_FALSE(monitor.running());
  // Restartable, and a stop while idle leaves no stop behind for the next task.
  monitor.stop();
  ASSERT_TRUE(monitor.start(AudioDevice{"USB Mic", DeviceType::Microphone}, std::nullopt));
  // The first task made six waits, so the seventh is the new task's first. Waiting for it makes
  // sure the restarted task is ready for the tick.
  ticker->await_waits(7);
  host->fail_enumeration(false);
  ticker->tick();
  // The host's devices are the same as before the stop, yet the change is reported again, because
  // a new start counts from an empty list.
  EXPECT_EQ(drain(*events), std::vector<std::string>{kListChanged});
  monitor.stop();
}

TEST(DeviceMonitor, StartNeedsADeviceAndAClosedChannelLosesEventsQuietly) {
  auto host = std::make_shared<testing::FakeAudioHost>();
  host->add(audio_host::Flow::Capture, "USB Mic");
  auto events = std::make_shared<runtime::Channel<DeviceEvent>>();
  auto ticker = std::make_shared<ScriptedTicker>();
  DeviceMonitor monitor(events, {.read_devices = host_device_names(host), .ticker = ticker});
  auto none = monitor.start(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No devices to monitor");
  EXPECT_FALSE(monitor.running());

  // Closed before the start, so the list change of the first check already meets a closed channel;
  // the task must carry on through both checks.
  events->close();
  ASSERT_TRUE(monitor.start(AudioDevice{"USB Mic", DeviceType::Microphone}, std::nullopt));
  ticker->await_waits(1);
  ticker->tick(2);
  EXPECT_TRUE(monitor.running());
  monitor.stop();
}

TEST(DeviceMonitor, RealTickerStopsAWaitAtOnceAndKeepsAStopForTheNextWait) {
  SteadyTicker ticker;
  ticker.stop();
  // True means stopped, false means the time ran out. Were the earlier stop lost, this line would
  // block for an hour.
  EXPECT_TRUE(ticker.wait(std::chrono::hours(1))) << "the stop was kept";
  EXPECT_FALSE(ticker.wait(1ms)) << "and used up";
}


// On the test sound server: a null sink unloaded while it is watched is
// reported gone, and reported back once it is loaded again.
TEST(DeviceMonitorOnTheSoundServer, AnUnloadedSinkIsReportedGoneThenBack) {
  using testing::PulseModule;
  // Held by pointer so that the sink can be replaced later by a new module of the same name.
  auto speakers = std::make_unique<PulseModule>(PulseModule::null_sink("pelko_mon_speakers"));
  PulseModule mic_sink(PulseModule::null_sink("pelko_mon_micsink"));
  // Built on the monitor of mic_sink, so it is declared after it and destroyed before it.
  PulseModule mic(PulseModule::remapped_source("pelko_mon_micsink", "pelko_mon_mic"));
  ASSERT_TRUE(speakers->loaded() && mic_sink.loaded() && mic.loaded()) << "run inside scripts/with-test-services";
  auto host = audio_host::open_pulse_host();
  ASSERT_TRUE(host) << host.error().long_form();

  auto events = std::make_shared<runtime::Channel<DeviceEvent>>();
  auto ticker = std::make_shared<ScriptedTicker>();
  DeviceMonitor monitor(events, {.read_devices = host_device_names(*host), .ticker = ticker});
  ASSERT_TRUE(monitor.start(AudioDevice{"pelko_mon_mic", DeviceType::Microphone},
                            AudioDevice{"pelko_mon_speakers", DeviceType::System}));
  ticker->await_waits(1);
  ticker->tick();
  ASSERT_TRUE(speakers->unload());
  // The name has no Bluetooth word, so two misses are enough.
  ticker->tick(2);
  speakers = std::make_unique<PulseModule>(PulseModule::null_sink("pelko_mon_speakers"));
  ASSERT_TRUE(speakers->loaded());
  ticker->tick();
  monitor.stop();

  // Other tests add and remove devices of their own on the same server, so
  // only this test's device events are compared; the list changes are not.
  std::vector<std::string> own;
  bool list_changed = false;
  while (auto e = events->try_recv()) {
    if (e->kind == DeviceEvent::Kind::DeviceListChanged) {
      list_changed = true;
    } else {
      own.push_back(text(*e));
    }
  }
  EXPECT_TRUE(list_changed);
  // The microphone stays loaded throughout and must not appear here.
  EXPECT_EQ(own, (std::vector<std::string>{gone("pelko_mon_speakers", "SystemAudio"),
                                           back("pelko_mon_speakers", "SystemAudio")}));
}

}  // namespace
}  // namespace pelko::audio
