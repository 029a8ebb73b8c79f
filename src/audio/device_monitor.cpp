/*
 * Polls the names of the audio devices on a background thread and queues an event when a watched
 * device vanishes or returns, or when the length of the list changes. DeviceMonitor holds the
 * thread, the thread holds a DeviceWatch with the miss counts and the current interval, and the
 * shared ticker lets the thread sleep yet wake early for a stop. Each round waits first and checks
 * afterwards, so nothing is read until one interval after the start.
 */
#include "audio/device_monitor.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::device_monitor");

std::string_view kind_name(DeviceEvent::Kind kind) {
  switch (kind) {
    case DeviceEvent::Kind::DeviceDisconnected: return "DeviceDisconnected";
    case DeviceEvent::Kind::DeviceReconnected: return "DeviceReconnected";
    case DeviceEvent::Kind::DeviceListChanged: break;
  }
  return "DeviceListChanged";
}

}  // namespace

std::string_view to_string(MonitoredDeviceType type) {
  return type == MonitoredDeviceType::Microphone ? "Microphone" : "SystemAudio";
}

nlohmann::ordered_json to_json(const DeviceEvent& event) {
  nlohmann::ordered_json out{{"type", kind_name(event.kind)}};
  if (event.kind != DeviceEvent::Kind::DeviceListChanged) {
    out["device_name"] = event.device_name;
    out["device_type"] = to_string(event.device_type);
  }
  return out;
}

MonitoredDevice MonitoredDevice::make(std::string name, MonitoredDeviceType type) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  bool bluetooth = false;
  for (std::string_view word : {"airpods", "bluetooth", "wireless"}) bluetooth = bluetooth || lower.contains(word);
  return MonitoredDevice{std::move(name), type, 0, bluetooth};
}

DeviceNamesReader host_device_names(std::shared_ptr<audio_host::Host> host) {
  // The captured shared_ptr keeps the host alive as long as any copy of the reader. An enumeration
  // error is passed on, because an empty list in its place would count as a miss for every watched
  // device.
  return [host]() -> Result<std::vector<std::string>> {
    auto endpoints = host->endpoints();
    if (!endpoints) return std::unexpected(endpoints.error());
    std::vector<std::string> names;
    names.reserve(endpoints->size());
    for (const auto& e : *endpoints) names.push_back(e.name);
    return names;
  };
}

std::chrono::seconds DeviceWatch::check(const DeviceNamesReader& read, const Queue& queue) {
  auto names = read();
  // A failed read changes neither the miss counts nor the interval, so it cannot push a device
  // towards disconnected.
  if (!names) {
    kLog.error("Failed to list audio devices: {}", names.error().long_form());
    return interval_;
  }
  // The count starts at 0, so the first successful read of a non-empty list queues this event too.
  // Only lengths are compared: one device replaced by another between two checks queues nothing
  // here.
  if (names->size() != previous_count_) {
    kLog.debug("Device list changed: {} -> {} devices", previous_count_, names->size());
    queue(DeviceEvent{});
  }
  previous_count_ = names->size();

  bool any_missing = false;
  for (auto& d : devices_) {
    const bool present = std::find(names->begin(), names->end(), d.name) != names->end();
    if (present) {
      // One miss is enough, so a reconnect can be queued without a disconnect before it.
      if (d.missing_count > 0) {
        kLog.info("✅ Device '{}' reconnected after {} missing checks", d.name, d.missing_count);
        queue(DeviceEvent{DeviceEvent::Kind::DeviceReconnected, d.name, d.device_type});
        d.missing_count = 0;
      }
    } else {
      ++d.missing_count;
      kLog.debug("⚠️ Device '{}' missing for {} checks (threshold: {})", d.name, d.missing_count, d.threshold());
      // Equality, not "at least", queues the disconnect once per absence: with a threshold of 2,
      // the third and later misses stay silent.
      if (d.missing_count == d.threshold()) {
        kLog.warn("Recording device disconnected (type: {})", to_string(d.device_type));
        queue(DeviceEvent{DeviceEvent::Kind::DeviceDisconnected, d.name, d.device_type});
      }
    }
    any_missing = any_missing || d.missing_count > 0;
  }
  const auto next = any_missing ? kMonitorIntervalMissing : kMonitorIntervalSteady;
  if (next != interval_) {
    kLog.debug("Adjusting monitor interval to {}s", next.count());
    interval_ = next;
  }
  return interval_;
}

bool SteadyTicker::wait(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  // The predicate is tested again on every wake, so a spurious one does not pass for a stop.
  const bool stopped = cv_.wait_for(lock, interval, [&] { return stop_; });
  stop_ = false;  // the stop is used up by the wait that saw it
  return stopped;
}

void SteadyTicker::stop() {
  {
    // Setting the flag under the mutex keeps it from falling between the waiter's test and its
    // sleep, where the notification would be lost and the stop delayed until the interval ends.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

DeviceMonitor::DeviceMonitor(std::shared_ptr<runtime::Channel<DeviceEvent>> events, Options options)
    : events_(std::move(events)),
      read_devices_(std::move(options.read_devices)),
      ticker_(options.ticker ? std::move(options.ticker) : std::make_shared<SteadyTicker>()) {}

DeviceMonitor::~DeviceMonitor() {
  // Destroying a std::thread that is still joinable terminates the program, so a running task is
  // joined first.
  if (running()) stop();
}

Status DeviceMonitor::start(const std::optional<AudioDevice>& microphone, const std::optional<AudioDevice>& output) {
  std::lock_guard lock(mu_);
  if (task_) {
    kLog.warn("Device monitor already running");
    return {};
  }
  std::vector<MonitoredDevice> devices;
  if (microphone) {
    devices.push_back(MonitoredDevice::make(microphone->name, MonitoredDeviceType::Microphone));
    kLog.info("🔍 Monitoring microphone: '{}' (Bluetooth: {})", devices.back().name, devices.back().is_bluetooth);
  }
  if (output) {
    devices.push_back(MonitoredDevice::make(output->name, MonitoredDeviceType::SystemAudio));
    kLog.info("🔍 Monitoring system audio: '{}' (Bluetooth: {})", devices.back().name, devices.back().is_bluetooth);
  }
  if (devices.empty()) return fail("No devices to monitor");
  if (!read_devices_) return fail("No device list to watch");
  // The task gets its own DeviceWatch and copies of the shared handles instead of `this`, so it
  // runs without touching the monitor's members or mu_. It is mutable because check() updates the
  // watch.
  task_.emplace([watch = DeviceWatch(std::move(devices)), events = events_, read = read_devices_,
                 ticker = ticker_]() mutable {
    for (;;) {
      if (ticker->wait(std::chrono::duration_cast<std::chrono::milliseconds>(watch.interval()))) {
        kLog.info("Device monitor received stop signal");
        return;
      }
      // A closed channel (its owner gone) drops the event; watching goes on.
      watch.check(read, [&](DeviceEvent e) { events->send(std::move(e)); });
    }
  });
  kLog.info("✅ Device monitor started");
  return {};
}

void DeviceMonitor::stop() {
  kLog.info("Stopping device monitor");
  std::optional<std::thread> task;
  {
    // Swapping under the lock hands the thread to one caller; a second stop() finds nothing to
    // join. The join comes after mu_ is released, so running() returns false meanwhile instead of
    // blocking.
    std::lock_guard lock(mu_);
    task.swap(task_);
  }
  // Only a running task is signalled: a stop kept for nobody would end the
  // next recording's monitor at its first wait.
  if (task) {
    ticker_->stop();
    if (task->joinable()) task->join();
  }
  kLog.info("Device monitor stopped");
}

bool DeviceMonitor::running() const {
  std::lock_guard lock(mu_);
  return task_.has_value();
}

}  // namespace pelko::audio
