// The resource limits, the order of their reasons, the worker count and the
// three commands, over machine figures the test sets.

#include "whisper_engine/system_monitor.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "fixed_system_info.hpp"

namespace pelko::whisper_engine {
namespace {

using namespace std::chrono_literals;
using testing::FixedSystemInfo;
using testing::Machine;

// Gives a monitor fixed memory and processor figures through Machine and checks what it derives
// from them: the limit verdicts, the worker count and the JSON of the commands. The monitor
// answers from the figures of its last refresh, so a change made with update stays unseen until
// something refreshes. ResourceStatus and SystemResources are also filled by hand, to check the
// order of reasons and the JSON form without a monitor.
TEST(SystemMonitor, LimitsPassAtTheirValueAndFailJustAbove) {
  struct Case {
    const char* name;
    // Used memory is the part that is not available: 299 of 1000 MB available means 701 used, or
    // 70.1 %.
    uint64_t total_mb, available_mb;
    // One entry per processor; two at 90 report 90.0 %, not their sum. An empty list gives NaN,
    // and since NaN > 80 is false the limit counts as kept.
    std::vector<float> usage;
    bool memory_ok, cpu_ok;
    std::vector<std::string> warnings;
    // Holds a single reason even when both limits are exceeded, while warnings lists both.
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"70.0 % memory, 80.0 % processor", 1000, 300, {80.0f}, true, true, {}, std::nullopt},
      {"70.1 % memory", 1000, 299, {80.0f}, false, true, {"Memory usage too high: 70.1% > 70.0%"},
       "Memory usage too high"},
      {"80.1 % processor", 1000, 300, {80.1f}, true, false, {"CPU usage too high: 80.1% > 80.0%"},
       "CPU usage too high"},
      {"both: memory first", 1000, 250, {90.0f, 90.0f}, false, false,
       {"Memory usage too high: 75.0% > 70.0%", "CPU usage too high: 90.0% > 80.0%"}, "Memory usage too high"},
      {"no processors: NaN passes", 1000, 500, {}, true, true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m({c.total_mb, c.available_mb, c.usage});
    auto status = m.monitor->check_resource_constraints();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->memory_ok, c.memory_ok);
    EXPECT_EQ(status->cpu_ok, c.cpu_ok);
    EXPECT_TRUE(status->temperature_ok);
    EXPECT_EQ(status->can_proceed, c.memory_ok && c.cpu_ok);
    EXPECT_EQ(status->warnings, c.warnings);
    EXPECT_EQ(status->constraint_reason(), c.reason);
  }
}

TEST(SystemMonitor, ReasonsComeInTheOrderMemoryTemperatureProcessor) {
  ResourceStatus s;
  s.cpu_ok = s.temperature_ok = false;
  // This answer also needs memory_ok to start out true in a default ResourceStatus, since memory
  // would otherwise come first.
  EXPECT_EQ(s.constraint_reason(), "CPU temperature too high");
  s.memory_ok = false;
  EXPECT_EQ(s.constraint_reason(), "Memory usage too high");
}

TEST(SystemMonitor, WorkerCountIsTheSmallerOfMemoryAndProcessorsBetweenOneAndFour) {
  struct Case {
    uint64_t available_mb;
    std::size_t cpus;
    std::size_t workers;
  };
  // With 100000 MB the 3 processors decide and give 3; with 1500 MB and 8 processors the memory
  // decides and gives 2. No processors at all still gives 1.
  for (const Case& c : {Case{8192, 8, 4}, Case{600, 8, 1}, Case{100000, 3, 3}, Case{1500, 8, 2}, Case{8192, 0, 1}}) {
    SCOPED_TRACE(c.available_mb);
    // The total stays above the largest available figure, 100000, so used memory never falls below
    // zero.
    Machine m({200000, c.available_mb, std::vector<float>(c.cpus, 5.0f)});
    EXPECT_EQ(m.monitor->calculate_safe_worker_count().value(), c.workers);
  }
}

TEST(SystemMonitor, CommandsReportTheLastRefreshAndOnlyTheResourcesCommandRefreshes) {
  Machine m({1000, 500, {10.0f}});
  m.update([](auto& f) { f.available_mb = 100; });  // the machine changes; nobody has looked yet
  EXPECT_EQ(check_resource_constraints(*m.monitor).value().at("memory_ok"), true) << "the start-up figures";
  // The single processor holds the count at 1, whichever memory figure is used.
  EXPECT_EQ(calculate_optimal_workers(*m.monitor).value(), 1);

  auto resources = get_system_resources(*m.monitor);  // refreshes: the machine's new figures
  ASSERT_TRUE(resources);
  // Comparing the whole text checks the key order too. 900 of 1000 MB used gives 90.0, and the one
  // usage entry gives cpu_cores 1.
  EXPECT_EQ(resources->dump(),
            R"({"memory_used_percent":90.0,"cpu_usage_percent":10.0,"cpu_temperature_celsius":null,)"
            R"("available_memory_mb":100,"total_memory_mb":1000,"cpu_cores":1})");
  // The same command now fails the memory limit because get_system_resources has refreshed the
  // shared figures.
  auto status = check_resource_constraints(*m.monitor).value();
  EXPECT_EQ(status.at("memory_ok"), false);
  EXPECT_EQ(status.at("warnings"), nlohmann::json::array({"Memory usage too high: 90.0% > 70.0%"}));
}

TEST(SystemResources, FloatsAreWidenedAndKeysKeepTheirOrder) {
  SystemResources r;
  // 12.3 has no exact float form, so widening it to double brings out the digits
  // 12.300000190734863 in the text.
  r.memory_used_percent = 12.3f;
  // JSON has no NaN, so the library writes null, the same as for the temperature that is left
  // unset.
  r.cpu_usage_percent = std::nanf("");
  r.available_memory_mb = 1;
  r.total_memory_mb = 2;
  r.cpu_cores = 3;
  EXPECT_EQ(r.to_json().dump(),
            R"({"memory_used_percent":12.300000190734863,"cpu_usage_percent":null,"cpu_temperature_celsius":null,)"
            R"("available_memory_mb":1,"total_memory_mb":2,"cpu_cores":3})");
}

}  // namespace
}  // namespace pelko::whisper_engine
