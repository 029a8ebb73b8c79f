/*
 * Reads memory and processor figures through one shared sysinfo reader, compares them with the
 * fixed limits and derives a worker count from them. Data flows one way: a refresh stores new
 * figures in the reader under the write lock, sampling takes them out under the read lock, and
 * both the limit check and the worker count start from such a sample. Neither of those two
 * refreshes, so a caller that needs current values has to call refresh() first. The free functions
 * at the end wrap the methods as JSON answers with prefixed error texts.
 */
#include "whisper_engine/system_monitor.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::system_monitor");

// JSON has no NaN or infinity, so both become null. A mean over an empty processor list, for
// instance, is 0/0 and arrives here as NaN.
nlohmann::ordered_json float_json(float v) {
  if (std::isnan(v) || std::isinf(v)) return nullptr;
  return static_cast<double>(v);
}

// Truncation toward zero; negative or NaN gives 0, beyond the range the largest value.
std::size_t saturating_count(float v) {
  // Written as a negated comparison because NaN compares false with everything; `v <= 0.0f` would
  // let it through to the cast.
  if (!(v > 0.0f)) return 0;
  // Casting a float beyond the integer's range is undefined, so this must come before the cast.
  // With a 64-bit size_t the maximum rounds up to 2^64 as a float, which itself does not fit,
  // hence >= and not >.
  if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

nlohmann::ordered_json SystemResources::to_json() const {
  nlohmann::ordered_json j;
  j["memory_used_percent"] = float_json(memory_used_percent);
  j["cpu_usage_percent"] = float_json(cpu_usage_percent);
  j["cpu_temperature_celsius"] = cpu_temperature_celsius ? float_json(*cpu_temperature_celsius) : nullptr;
  j["available_memory_mb"] = available_memory_mb;
  j["total_memory_mb"] = total_memory_mb;
  j["cpu_cores"] = cpu_cores;
  return j;
}

nlohmann::ordered_json ResourceStatus::to_json() const {
  nlohmann::ordered_json j;
  j["can_proceed"] = can_proceed;
  j["memory_ok"] = memory_ok;
  j["cpu_ok"] = cpu_ok;
  j["temperature_ok"] = temperature_ok;
  j["warnings"] = warnings;
  return j;
}

// Gives a single reason even when several checks failed: with memory and processor both over, only
// memory is named, while `warnings` holds both texts.
std::optional<std::string> ResourceStatus::constraint_reason() const {
  if (!memory_ok) return "Memory usage too high";
  if (!temperature_ok) return "CPU temperature too high";
  if (!cpu_ok) return "CPU usage too high";
  return std::nullopt;
}

SystemMonitor::SystemMonitor(std::unique_ptr<sysinfo::SystemInfo> system)
    : system_(std::make_unique<runtime::RwLock<std::unique_ptr<sysinfo::SystemInfo>>>(std::move(system))) {
  kLog.info("Initializing system monitor");
  auto reader = system_->write();
  // A failed read is only logged; construction still succeeds and samples use whatever the reader
  // holds.
  if (auto r = (*reader)->refresh_all(); !r) kLog.warn("Could not read the system's figures: {}", r.error().long_form());
}

void SystemMonitor::refresh() {
  auto reader = system_->write();
  if (auto r = (*reader)->refresh_all(); !r) kLog.warn("Could not read the system's figures: {}", r.error().long_form());
  // The write lock stays held during the sleep, so samplers on other threads wait at least 200 ms
  // and cannot see figures from between the two readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (auto r = (*reader)->refresh_cpu(); !r) kLog.warn("Could not read the processors' usage: {}", r.error().long_form());
}

Result<SystemResources> SystemMonitor::get_system_resources() const {
  // One read lock covers both calls, so memory and processor figures come from the same refresh.
  auto reader = system_->read();
  const sysinfo::MemoryFigures memory = (*reader)->memory();
  const std::vector<float> usage = (*reader)->cpu_usage();
  SystemResources r;
  // The inner min keeps the unsigned subtraction from wrapping if available exceeds total; usage
  // is then 0 %. With 16000 bytes in total and 4000 available the result is 75 %.
  r.memory_used_percent =
      static_cast<float>(memory.total_bytes - std::min(memory.available_bytes, memory.total_bytes)) /
      static_cast<float>(memory.total_bytes) * 100.0f;
  float sum = 0.0f;
  for (float u : usage) sum += u;
  r.cpu_usage_percent = sum / static_cast<float>(usage.size());
  r.available_memory_mb = memory.available_bytes >> 20;
  r.total_memory_mb = memory.total_bytes >> 20;
  r.cpu_cores = usage.size();
  kLog.debug("Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: {}°C", r.memory_used_percent, r.cpu_usage_percent,
             "None");
  return r;
}

// Runs each check without returning early, so `warnings` lists every exceeded limit.
Result<ResourceStatus> SystemMonitor::check_resource_constraints() const {
  auto sample = get_system_resources();
  if (!sample) return fail(std::move(sample.error()));
  ResourceStatus s;
  if (sample->memory_used_percent > kMaxMemoryUsagePercent) {
    s.can_proceed = s.memory_ok = false;
    s.warnings.push_back(
        fmt::format("Memory usage too high: {:.1f}% > {:.1f}%", sample->memory_used_percent, kMaxMemoryUsagePercent));
    kLog.warn("Memory constraint violated: {:.1f}%", sample->memory_used_percent);
  }
  if (sample->cpu_usage_percent > kMaxCpuUsagePercent) {
    s.can_proceed = s.cpu_ok = false;
    s.warnings.push_back(
        fmt::format("CPU usage too high: {:.1f}% > {:.1f}%", sample->cpu_usage_percent, kMaxCpuUsagePercent));
    kLog.warn("CPU constraint violated: {:.1f}%", sample->cpu_usage_percent);
  }
  if (sample->cpu_temperature_celsius && *sample->cpu_temperature_celsius > kMaxTemperatureCelsius) {
    s.can_proceed = s.temperature_ok = false;
    s.warnings.push_back(fmt::format("CPU temperature too high: {:.1f}°C > {:.1f}°C", *sample->cpu_temperature_celsius,
                                     kMaxTemperatureCelsius));
    kLog.warn("Temperature constraint violated: {:.1f}°C", *sample->cpu_temperature_celsius);
  }
  return s;
}

Result<std::size_t> SystemMonitor::calculate_safe_worker_count() const {
  auto sample = get_system_resources();
  if (!sample) return fail(std::move(sample.error()));
  // Example: 2048 MB available gives 0.7 * 2048 / 512 = 2.8, cut to 2 workers; 8192 MB gives 11,
  // which the processor count and the cap of 4 then reduce.
  const float by_memory_f = (kMaxMemoryUsagePercent / 100.0f) * static_cast<float>(sample->available_memory_mb) /
                            static_cast<float>(kMemoryPerWorkerMb);
  const std::size_t by_memory = saturating_count(by_memory_f);
  const std::size_t by_cpu = sample->cpu_cores;
  std::size_t count = std::min(by_memory, by_cpu);
  // Little free memory never yields zero workers: 600 MB gives 0.82, cut to 0, and is raised to 1
  // here.
  if (count == 0) count = 1;
  count = std::min<std::size_t>(count, 4);
  kLog.info("Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", count, by_memory, by_cpu);
  return count;
}

Result<nlohmann::ordered_json> get_system_resources(SystemMonitor& monitor) {
  // Makes this command take at least 200 ms; the two below answer at once from the last refresh.
  monitor.refresh();
  auto r = monitor.get_system_resources();
  if (!r) return fail("Failed to get system resources: " + r.error().long_form());
  return r->to_json();
}

Result<nlohmann::ordered_json> check_resource_constraints(const SystemMonitor& monitor) {
  auto r = monitor.check_resource_constraints();
  if (!r) return fail("Failed to check resource constraints: " + r.error().long_form());
  return r->to_json();
}

Result<nlohmann::ordered_json> calculate_optimal_workers(const SystemMonitor& monitor) {
  auto r = monitor.calculate_safe_worker_count();
  if (!r) return fail("Failed to calculate optimal workers: " + r.error().long_form());
  return *r;
}

}  // namespace pelko::whisper_engine
