// The device monitor on the test sound server: a null sink unloaded while it
// is watched is reported gone, and reported back once it is loaded again.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "audio/device_monitor.hpp"
#include "platform/process/run.hpp"

namespace pelko::audio {
namespace {

using namespace std::chrono_literals;

// A PulseAudio module of this test; unloaded by unload() or at the end.
class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    auto out = process::run(process::Command("pactl").args(args));
    if (out && out->success()) id_ = out->stdout_data.substr(0, out->stdout_data.find('\n'));
  }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  ~PulseModule() { unload(); }
  bool loaded() const { return !id_.empty(); }
  bool unload() {
    if (id_.empty()) return false;
    auto out = process::run(process::Command("pactl").args({"unload-module", id_}));
    id_.clear();
    return out && out->success();
  }

 private:
  std::string id_;
};

std::vector<std::string> null_sink(const std::string& name) {
  return {"module-null-sink", "sink_name=" + name, "sink_properties=device.description=" + name};
}

// Runs one check per tick() and returns once the task waits again.
class StepTicker : public MonitorTicker {
 public:
  bool wait(std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_ || ticks_ > 0; });
    if (stop_) {
      stop_ = false;
      return true;
    }
    --ticks_;
    return false;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  bool tick() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return waits_ > 0; });
    const int target = waits_ + 1;
    ++ticks_;
    cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return waits_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0, waits_ = 0;
  bool stop_ = false;
};

TEST(DeviceMonitorOnTheSoundServer, AnUnloadedSinkIsReportedGoneThenBack) {
  auto speakers = std::make_unique<PulseModule>(null_sink("pelko_mon_speakers"));
  PulseModule mic_sink(null_sink("pelko_mon_micsink"));
  PulseModule mic({"module-remap-source", "master=pelko_mon_micsink.monitor", "source_name=pelko_mon_mic",
                   "source_properties=device.description=pelko_mon_mic"});
  ASSERT_TRUE(speakers->loaded() && mic_sink.loaded() && mic.loaded()) << "run inside scripts/with-test-services";
  auto host = audio_host::open_pulse_host();
  ASSERT_TRUE(host) << host.error().long_form();

  auto events = std::make_shared<runtime::Channel<DeviceEvent>>();
  auto ticker = std::make_shared<StepTicker>();
  DeviceMonitor monitor(events, {.read_devices = host_device_names(*host), .ticker = ticker});
  ASSERT_TRUE(monitor.start(AudioDevice{"pelko_mon_mic", DeviceType::Microphone},
                            AudioDevice{"pelko_mon_speakers", DeviceType::System}));
  ASSERT_TRUE(ticker->tick());

  ASSERT_TRUE(speakers->unload());
  ASSERT_TRUE(ticker->tick() && ticker->tick());
  speakers = std::make_unique<PulseModule>(null_sink("pelko_mon_speakers"));
  ASSERT_TRUE(speakers->loaded());
  ASSERT_TRUE(ticker->tick());
  monitor.stop();

  // Other tests add and remove devices of their own on the same server, so
  // only this test's device events are compared; the list changes are not.
  std::vector<std::string> own;
  bool list_changed = false;
  while (auto e = events->try_recv()) {
    if (e->kind == DeviceEvent::Kind::DeviceListChanged) list_changed = true;
    else own.push_back(to_json(*e).dump());
  }
  EXPECT_TRUE(list_changed);
  EXPECT_EQ(own, (std::vector<std::string>{
                     R"({"type":"DeviceDisconnected","device_name":"pelko_mon_speakers","device_type":"SystemAudio"})",
                     R"({"type":"DeviceReconnected","device_name":"pelko_mon_speakers","device_type":"SystemAudio"})"}));
}

}  // namespace
}  // namespace pelko::audio
