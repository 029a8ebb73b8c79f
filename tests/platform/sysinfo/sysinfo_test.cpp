// The /proc reader over files written by the test, and over the real /proc.

#include "platform/sysinfo/sysinfo.hpp"

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pelko::sysinfo {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ProcSystemInfo, MemoryInBytesAndEachProcessorsUsageBetweenTwoRefreshes) {
  testing::TempDir root("pelko-sysinfo");
  write(root.file("meminfo"), "MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    4000 kB\n");
  // user nice system idle iowait irq softirq steal guest guest_nice
  write(root.file("stat"),
        "cpu  300 0 0 300 0 0 0 0 0 0\n"
        "cpu0 100 0 0 100 0 0 0 0 0 0\n"
        "cpu1 200 0 0 200 0 0 0 0 0 0\n"
        "intr 1 2 3\n");
  auto info = proc_system_info(root.path());
  EXPECT_EQ(info->memory().total_bytes, 16000u * 1024);
  EXPECT_EQ(info->memory().available_bytes, 4000u * 1024);
  EXPECT_THAT(info->cpu_usage(), ElementsAre(0.0f, 0.0f)) << "one reading gives no usage yet";

  // cpu0: 50 busy of 100 (iowait counts as idle); cpu1: 30 busy (steal counts) of 40.
  write(root.file("stat"),
        "cpu  0 0 0 0 0 0 0 0 0 0\n"
        "cpu0 150 0 0 130 20 0 0 0 0 0\n"
        "cpu1 220 0 0 210 0 0 0 10 0 0\n");
  ASSERT_TRUE(info->refresh_cpu());
  EXPECT_THAT(info->cpu_usage(), ElementsAre(FloatEq(50.0f), FloatEq(75.0f)));

  write(root.file("meminfo"), "MemTotal: 16000 kB\n");
  EXPECT_FALSE(info->refresh_all()) << "a meminfo without MemAvailable";
  EXPECT_EQ(info->memory().available_bytes, 4000u * 1024) << "the last good figures stay";
}

TEST(ProcSystemInfo, TheRealProcHasMemoryAndProcessors) {
  auto info = proc_system_info();
  EXPECT_GT(info->memory().total_bytes, 0u);
  EXPECT_LE(info->memory().available_bytes, info->memory().total_bytes);
  EXPECT_FALSE(info->cpu_usage().empty());
}

// The kernel's page count and /proc/meminfo's MemTotal tell of the same
// memory; MemTotal leaves out what the kernel keeps for itself.
TEST(PhysicalMemory, IsWhatTheKernelCountsAndNoLessThanMeminfoTells) {
  const std::uint64_t physical = physical_memory_bytes();
  auto info = proc_system_info();
  EXPECT_GT(physical, 0u);
  EXPECT_GE(physical, info->memory().total_bytes);
}

}  // namespace
}  // namespace pelko::sysinfo
