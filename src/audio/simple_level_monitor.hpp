#pragma once
// Levels for the interface's device meters: while on, an "audio-levels" event
// every 100 ms with one entry per device name given at start. The levels are
// synthetic (a sine curve, the same for every device); no device is opened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace pelko::audio {

inline constexpr std::chrono::milliseconds kLevelTick{100};

// Sends one "audio-levels" payload; false when nobody can receive it any more
// (the application is gone), which ends the monitor.
using LevelSink = std::function<bool(const nlohmann::ordered_json& payload)>;

// The payload for one tick: {"timestamp": ms since the epoch, "levels": [{
// "device_name", "device_type": "input", "rms_level", "peak_level" (level x
// 1.2), "is_active" (level > 0.1)}, ...]} in the order of `names`.
nlohmann::ordered_json audio_levels_payload(const std::vector<std::string>& names, float level,
                                            std::uint64_t timestamp_ms);

// The application's level monitor: off at start.
class LevelMonitoring {
 public:
  // Starts monitoring `names` (replacing a monitor already running, which
  // emits nothing more). The first event comes one tick later, with the level
  // |sin 0.1| x 0.8; each tick advances the phase by 0.1.
  void start(const std::shared_ptr<runtime::Runtime>& runtime, std::vector<std::string> names, LevelSink sink);
  // Stops monitoring; at most the event of the tick already under way follows.
  void stop();
  bool active() const;

  // What the running monitor checks at each tick.
  struct State {
    std::atomic<bool> active{false};
    // Each start makes a new generation; a monitor of an older one ends at
    // its next tick, so a restart never leaves two monitors emitting side by
    // side.
    std::atomic<std::uint64_t> generation{0};
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelko::audio
