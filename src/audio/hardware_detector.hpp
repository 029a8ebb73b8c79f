#pragma once
// A small description of the machine for the transcription engines: CPU
// parallelism, the GPU compute runtime that seems installed, an assumed memory
// size and a coarse performance tier. Computed once per process from quick
// probes of the environment and the file system; no benchmark, no device query.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::audio {

enum class GpuType : std::uint8_t { None, Metal, Cuda, Vulkan, OpenCL };
enum class PerformanceTier : std::uint8_t { Low, Medium, High, Ultra };

std::string_view to_string(GpuType type);
std::string_view to_string(PerformanceTier tier);

// What detection looks at; tests script it.
struct HardwareProbe {
  // The variable's value, none when unset (or not valid UTF-8).
  std::function<std::optional<std::string>(const char* name)> env;
  // Whether the path can be queried for its metadata.
  std::function<bool(const char* path)> exists;
  // Threads available for parallel work; 0 when the system cannot tell.
  std::function<unsigned()> threads;
  static HardwareProbe system();
};

struct HardwareProfile {
  std::uint8_t cpu_cores = 4;
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint8_t memory_gb = 8;
  PerformanceTier performance_tier = PerformanceTier::Low;

  // cpu_cores: available threads capped at 255 (4 when unknown). gpu_type: a
  // CUDA toolkit (CUDA_PATH, CUDA_HOME, /usr/local/cuda) gives Cuda, a Vulkan
  // SDK or loader (VULKAN_SDK, libvulkan in the system library folders) gives
  // Vulkan, else None. memory_gb: MEMORY_GB (0..255, digits with an optional
  // "+"), else 8; it is configured, not measured. The tier follows from them.
  static HardwareProfile detect(const HardwareProbe& probe = HardwareProbe::system());
  bool operator==(const HardwareProfile&) const = default;
};

// "HardwareProfile { cpu_cores: 8, has_gpu_acceleration: false, ... }".
std::string to_string(const HardwareProfile& profile);

// The process's profile: detected on the first call (which logs it), the
// same record afterwards.
const HardwareProfile& hardware_profile();

}  // namespace pelko::audio
