// The hardware profile from scripted environments and file systems.

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audio/hardware_detector.hpp"

namespace pelko::audio {
namespace {

// Feeds HardwareProfile::detect() a made-up machine through three callables, for environment
// variables, file paths and the thread count, so the results do not depend on the computer running
// the test. The lambdas hold copies, so the probe outlives its arguments. A variable set to empty
// text is returned as such, not as absent. The last test reads the real machine instead and can
// check only loose facts about it.
HardwareProbe scripted(std::map<std::string, std::string> env, std::set<std::string> paths, unsigned threads) {
  return {
      [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      [paths](const char* path) { return paths.contains(path); },
      [threads] { return threads; },
  };
}

TEST(HardwareProfile, DetectsFromTheEnvironmentAndTheFileSystem) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::set<std::string> paths;
    unsigned threads;
    HardwareProfile expected;
  };
  using enum GpuType;
  using enum PerformanceTier;
  // MEMORY_GB falls back to 8 when it is not a whole number from 0 to 255, so 256 gives 8, whereas
  // 1000 threads are capped at 255 and 0 threads become 4. CUDA gives High even with 8 GB and 2
  // threads; Vulkan gives Medium with 8 GB and High with 12. Without a GPU even 255 of both stays
  // at Medium.
  const Row rows[] = {
      {"nothing, default memory", {}, {}, 8, {8, false, None, 8, Low}},
      {"16 GB and 8 threads", {{"MEMORY_GB", "16"}}, {}, 8, {8, false, None, 16, Medium}},
      {"CUDA variable, default memory", {{"CUDA_PATH", "/opt/cuda"}}, {}, 16, {16, true, Cuda, 8, High}},
      {"CUDA, 32 GB, 8 threads", {{"CUDA_PATH", "x"}, {"MEMORY_GB", "32"}}, {}, 8, {8, true, Cuda, 32, Ultra}},
      {"CUDA_HOME", {{"CUDA_HOME", "x"}}, {}, 4, {4, true, Cuda, 8, High}},
      {"CUDA folder", {}, {"/usr/local/cuda"}, 4, {4, true, Cuda, 8, High}},
      {"Vulkan SDK", {{"VULKAN_SDK", "x"}, {"MEMORY_GB", "+12"}}, {}, 6, {6, true, Vulkan, 12, High}},
      {"Vulkan loader", {}, {"/usr/lib/x86_64-linux-gnu/libvulkan.so.1"}, 6, {6, true, Vulkan, 8, Medium}},
      {"Vulkan development library", {}, {"/usr/lib/libvulkan.so"}, 2, {2, true, Vulkan, 8, Medium}},
      {"CUDA before Vulkan", {{"VULKAN_SDK", "x"}}, {"/usr/local/cuda"}, 2, {2, true, Cuda, 8, High}},
      {"memory 256 is no u8", {{"MEMORY_GB", "256"}}, {}, 8, {8, false, None, 8, Low}},
      {"memory -1", {{"MEMORY_GB", "-1"}}, {}, 8, {8, false, None, 8, Low}},
      {"memory 16GB", {{"MEMORY_GB", "16GB"}}, {}, 8, {8, false, None, 8, Low}},
      {"memory empty", {{"MEMORY_GB", ""}}, {}, 8, {8, false, None, 8, Low}},
      {"unknown threads", {}, {}, 0, {4, false, None, 8, Low}},
      {"threads capped", {{"MEMORY_GB", "255"}}, {}, 1000, {255, false, None, 255, Medium}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto p = HardwareProfile::detect(scripted(r.env, r.paths, r.threads));
    EXPECT_EQ(p, r.expected) << to_string(p);
  }
}

TEST(HardwareProfile, IsDetectedOnceAndDescribed) {
  const HardwareProfile& first = hardware_profile();
  // Comparing addresses shows that both calls return the same stored object; equal values would
  // not prove that.
  EXPECT_EQ(&first, &hardware_profile());
  EXPECT_GE(first.cpu_cores, 1);
  EXPECT_EQ(to_string(HardwareProfile{8, true, GpuType::Vulkan, 12, PerformanceTier::High}),
            "HardwareProfile { cpu_cores: 8, has_gpu_acceleration: true, gpu_type: Vulkan, memory_gb: 12, "
            "performance_tier: High }");
}

}  // namespace
}  // namespace pelko::audio
