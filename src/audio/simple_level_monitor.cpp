/*
 * Drives the level meters by a chain of one-shot timers: start builds a monitor and schedules its
 * first tick, and a tick sends one payload, then schedules the next. Only the pending callback
 * owns the monitor, so it is freed once a tick returns without rescheduling. Start and stop never
 * touch a running monitor; they change the shared state, which it reads at its next tick.
 */
#include "audio/simple_level_monitor.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::simple_level_monitor");

struct Monitor : std::enable_shared_from_this<Monitor> {
  std::shared_ptr<LevelMonitoring::State> state;
  // Weak, so a queued tick does not keep the runtime alive; once it is gone, schedule ends the
  // chain.
  std::weak_ptr<runtime::Runtime> runtime;
  std::vector<std::string> names;
  LevelSink sink;
  std::uint64_t generation = 0;
  float phase = 0.0f;

  bool current() const { return state->active && state->generation == generation; }

  void schedule() {
    auto rt = runtime.lock();
    if (!rt) return;
    rt->after(kLevelTick, [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    if (!current()) {
      kLog.info("Audio level monitoring task ended");
      return;
    }
    phase += 0.1f;
    const float level = std::fabs(std::sin(phase)) * 0.8f;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock before 1970 gives 0, as a negative count would wrap to a huge unsigned value.
    const auto ms = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    if (!sink(audio_levels_payload(names, level, static_cast<std::uint64_t>(ms)))) {
      kLog.error("Failed to emit audio levels: {}", "the application is gone");
      kLog.info("Audio level monitoring task ended");
      return;
    }
    schedule();
  }
};

}  // namespace

nlohmann::ordered_json audio_levels_payload(const std::vector<std::string>& names, float level,
                                            std::uint64_t timestamp_ms) {
  nlohmann::ordered_json levels = nlohmann::ordered_json::array();
  for (const auto& name : names) {
    nlohmann::ordered_json entry;
    entry["device_name"] = name;
    entry["device_type"] = "input";
    entry["rms_level"] = level;
    entry["peak_level"] = level * 1.2f;
    // The first tick's level, about 0.08, is inactive; the second's, about 0.16, is active.
    entry["is_active"] = level > 0.1f;
    levels.push_back(std::move(entry));
  }
  nlohmann::ordered_json payload;
  payload["timestamp"] = timestamp_ms;
  payload["levels"] = std::move(levels);
  return payload;
}

void LevelMonitoring::start(const std::shared_ptr<runtime::Runtime>& runtime, std::vector<std::string> names,
                            LevelSink sink) {
  kLog.info("Starting audio level monitoring for devices: {}", fmt::format("{}", names));
  auto monitor = std::make_shared<Monitor>();
  monitor->state = state_;
  monitor->runtime = runtime;
  monitor->names = std::move(names);
  monitor->sink = std::move(sink);
  // Raised before active is set: otherwise a stopped monitor with a tick still queued could find
  // itself current again.
  monitor->generation = ++state_->generation;
  state_->active = true;
  monitor->schedule();
}

void LevelMonitoring::stop() {
  kLog.info("Stopping audio level monitoring");
  state_->active = false;
}

bool LevelMonitoring::active() const { return state_->active; }

}  // namespace pelko::audio
