#pragma once
// Memory and processor load against fixed limits, and how many Whisper
// workers the machine can carry. One monitor serves the whole process.
//
// Samples read the figures of the most recent refresh; only refresh() (the
// get_system_resources command) and the construction load new ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/sysinfo/sysinfo.hpp"

namespace pelko::whisper_engine {

struct SystemResources {
  float memory_used_percent = 0;
  float cpu_usage_percent = 0;
  std::optional<float> cpu_temperature_celsius;  // never read: always absent
  uint64_t available_memory_mb = 0;
  uint64_t total_memory_mb = 0;
  std::size_t cpu_cores = 0;

  // Keys in field order; each float widened to a double; NaN and the absent
  // temperature as null.
  nlohmann::ordered_json to_json() const;
};

struct ResourceStatus {
  bool can_proceed = true;
  bool memory_ok = true;
  bool cpu_ok = true;
  bool temperature_ok = true;
  std::vector<std::string> warnings;  // one per exceeded limit, in check order

  nlohmann::ordered_json to_json() const;
  // The first failed check, in the order memory, temperature, processor.
  std::optional<std::string> constraint_reason() const;
};

class SystemMonitor {
 public:
  static constexpr uint64_t kMemoryPerWorkerMb = 512;
  static constexpr float kMaxMemoryUsagePercent = 70.0f;
  static constexpr float kMaxCpuUsagePercent = 80.0f;
  static constexpr float kMaxTemperatureCelsius = 85.0f;

  // Loads every figure and refreshes them once more.
  explicit SystemMonitor(std::unique_ptr<sysinfo::SystemInfo> system = sysinfo::proc_system_info());

  // Refreshes every figure, waits 200 ms and refreshes the processors' usage,
  // so that it covers that window. Holds the reader for the whole window.
  void refresh();

  Result<SystemResources> get_system_resources() const;
  // Memory above 70.0 %, processor above 80.0 % fail (equal passes).
  Result<ResourceStatus> check_resource_constraints() const;
  // min(70 % of available MB / 512, logical processors), at least 1, at most 4.
  Result<std::size_t> calculate_safe_worker_count() const;

 private:
  std::unique_ptr<runtime::RwLock<std::unique_ptr<sysinfo::SystemInfo>>> system_;
};

// Command bodies; each answers JSON or the interface's error text.
Result<nlohmann::ordered_json> get_system_resources(SystemMonitor& monitor);
Result<nlohmann::ordered_json> check_resource_constraints(const SystemMonitor& monitor);
Result<nlohmann::ordered_json> calculate_optimal_workers(const SystemMonitor& monitor);

}  // namespace pelko::whisper_engine
