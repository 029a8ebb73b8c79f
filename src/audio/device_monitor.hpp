#pragma once
// Watches the two devices of a recording (the microphone and the output device
// recorded in loopback) while it runs: notices when one disappears from the
// system's device list, when it comes back, and when the number of devices
// changes. It never touches the input streams; each finding is logged and
// queued as a DeviceEvent for the recording manager to hand to the interface.
//
// A device counts as gone after 2 consecutive checks without it (3 for a
// Bluetooth-looking name, which may drop out briefly). Checks come every 5 s,
// every 2 s while any watched device is missing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/devices/audio_device.hpp"
#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/channel.hpp"

namespace pelko::audio {

enum class MonitoredDeviceType { Microphone, SystemAudio };
// "Microphone" / "SystemAudio".
std::string_view to_string(MonitoredDeviceType type);

struct DeviceEvent {
  enum class Kind { DeviceDisconnected, DeviceReconnected, DeviceListChanged };
  Kind kind = Kind::DeviceListChanged;
  // Empty for DeviceListChanged.
  std::string device_name;
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;

  bool operator==(const DeviceEvent&) const = default;
};
// {"type":"DeviceDisconnected","device_name":...,"device_type":"Microphone"}
// or {"type":"DeviceListChanged"}.
nlohmann::ordered_json to_json(const DeviceEvent& event);

struct MonitoredDevice {
  std::string name;
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;
  std::uint32_t missing_count = 0;
  bool is_bluetooth = false;

  // Bluetooth: the name holds "airpods", "bluetooth" or "wireless" in any case.
  static MonitoredDevice make(std::string name, MonitoredDeviceType type);
  // Consecutive misses after which the device counts as disconnected.
  std::uint32_t threshold() const { return is_bluetooth ? 3 : 2; }
};

inline constexpr std::chrono::seconds kMonitorIntervalSteady{5};
inline constexpr std::chrono::seconds kMonitorIntervalMissing{2};

// The names of every audio device of the system, or why they could not be read.
using DeviceNamesReader = std::function<Result<std::vector<std::string>>()>;
// The names of the host's endpoints: the devices get_audio_devices lists,
// read so that a failed enumeration shows as a failure.
DeviceNamesReader host_device_names(std::shared_ptr<audio_host::Host> host);

// The checks of one recording, free of timing: each call of check() reads the
// device list once, queues what changed and says when to check next.
class DeviceWatch {
 public:
  using Queue = std::function<void(DeviceEvent)>;
  explicit DeviceWatch(std::vector<MonitoredDevice> devices) : devices_(std::move(devices)) {}

  // The interval to wait before the next check.
  std::chrono::seconds check(const DeviceNamesReader& read, const Queue& queue);
  std::chrono::seconds interval() const { return interval_; }
  const std::vector<MonitoredDevice>& devices() const { return devices_; }

 private:
  std::vector<MonitoredDevice> devices_;
  std::size_t previous_count_ = 0;
  std::chrono::seconds interval_ = kMonitorIntervalMissing;
};

// What the monitor's task waits on between checks: the interval's end or the
// stop request. A stop requested while no one waits is kept for the next wait.
class MonitorTicker {
 public:
  virtual ~MonitorTicker() = default;
  // True when stopped; false when the interval has passed.
  virtual bool wait(std::chrono::milliseconds interval) = 0;
  virtual void stop() = 0;
};

// Waits on the steady clock.
class SteadyTicker : public MonitorTicker {
 public:
  bool wait(std::chrono::milliseconds interval) override;
  void stop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

class DeviceMonitor {
 public:
  struct Options {
    DeviceNamesReader read_devices;
    // Unset: a SteadyTicker.
    std::shared_ptr<MonitorTicker> ticker;
  };
  // `events` is the sending end; its owner keeps the receiving end.
  DeviceMonitor(std::shared_ptr<runtime::Channel<DeviceEvent>> events, Options options);
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Starts watching the given devices (at least one). Error: "No devices to
  // monitor". Already running: a warning, nothing changes.
  Status start(const std::optional<AudioDevice>& microphone, const std::optional<AudioDevice>& output);
  // Returns once the task has ended.
  void stop();
  bool running() const;

 private:
  std::shared_ptr<runtime::Channel<DeviceEvent>> events_;
  DeviceNamesReader read_devices_;
  std::shared_ptr<MonitorTicker> ticker_;
  mutable std::mutex mu_;
  std::optional<std::thread> task_;
};

}  // namespace pelko::audio
