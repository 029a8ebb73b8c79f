/*
 * Builds a rough hardware profile from environment variables, a few well-known paths and the
 * thread count. HardwareProfile::detect reads all of these through a HardwareProbe, so its result
 * depends on the probe alone. It fills in cores, GPU type and memory first, because the tier is
 * derived from those three. hardware_profile runs the detection once with the system probe and
 * shares the result.
 */
#include "audio/hardware_detector.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::hardware_detector");

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xC3 begins with 110, so n is 2. A
    // continuation byte in lead position, such as 0x80, gives 0 and is rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// Digits with an optional leading "+", 0 to 255.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Three digits at most keep v within 999, so the sum cannot overflow before the range check.
  // "+16" gives 16; "256" and "0016" give nothing.
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view to_string(GpuType type) {
  // The enum value is the index, so the names must stay in the order of the enumerators.
  constexpr std::array<std::string_view, 5> names = {"None", "Metal", "Cuda", "Vulkan", "OpenCL"};
  return names[static_cast<std::size_t>(type)];
}

std::string_view to_string(PerformanceTier tier) {
  constexpr std::array<std::string_view, 4> names = {"Low", "Medium", "High", "Ultra"};
  return names[static_cast<std::size_t>(tier)];
}

HardwareProbe HardwareProbe::system() {
  return {
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !valid_utf8(v)) return std::nullopt;
        return std::string(v);
      },
      [](const char* path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
      [] { return std::thread::hardware_concurrency(); },
  };
}

HardwareProfile HardwareProfile::detect(const HardwareProbe& probe) {
  HardwareProfile p;
  const unsigned threads = probe.threads();
  // The cap comes before the cast, which would otherwise wrap: 300 threads would become 44 instead
  // of 255.
  p.cpu_cores = threads == 0 ? 4 : static_cast<std::uint8_t>(std::min(threads, 255u));

  // A variable that is set but empty still counts as present. CUDA is tested first and wins when
  // both runtimes are found.
  if (probe.env("CUDA_PATH") || probe.env("CUDA_HOME") || probe.exists("/usr/local/cuda")) {
    p.gpu_type = GpuType::Cuda;
  } else if (probe.env("VULKAN_SDK") || probe.exists("/usr/lib/x86_64-linux-gnu/libvulkan.so") ||
             probe.exists("/usr/lib/libvulkan.so") || probe.exists("/usr/lib/x86_64-linux-gnu/libvulkan.so.1") ||
             probe.exists("/usr/lib/libvulkan.so.1")) {
    // The loader's runtime (libvulkan.so.1) is what a user's machine has; the
    // unversioned name comes only with the development files.
    p.gpu_type = GpuType::Vulkan;
  }
  p.has_gpu_acceleration = p.gpu_type != GpuType::None;

  const auto memory = probe.env("MEMORY_GB");
  // Text that does not parse counts as unset: "300" gives 8, not 255, while "0" is accepted as 0.
  p.memory_gb = memory ? parse_u8(*memory).value_or(8) : 8;

  // Both thresholds of a case must be met for its higher tier. Without MEMORY_GB the memory is 8,
  // below each memory threshold here, so Cuda gives High, Vulkan Medium and the rest Low however
  // many cores there are.
  switch (p.gpu_type) {
    case GpuType::Cuda:
      p.performance_tier = p.cpu_cores >= 8 && p.memory_gb >= 16 ? PerformanceTier::Ultra : PerformanceTier::High;
      break;
    case GpuType::Vulkan:
      p.performance_tier = p.cpu_cores >= 6 && p.memory_gb >= 12 ? PerformanceTier::High : PerformanceTier::Medium;
      break;
    default:
      p.performance_tier = p.cpu_cores >= 8 && p.memory_gb >= 16 ? PerformanceTier::Medium : PerformanceTier::Low;
      break;
  }
  return p;
}

std::string to_string(const HardwareProfile& p) {
  return fmt::format(
      "HardwareProfile {{ cpu_cores: {}, has_gpu_acceleration: {}, gpu_type: {}, memory_gb: {}, performance_tier: {} }}",
      p.cpu_cores, p.has_gpu_acceleration, to_string(p.gpu_type), p.memory_gb, to_string(p.performance_tier));
}

const HardwareProfile& hardware_profile() {
  static const HardwareProfile profile = [] {
    HardwareProfile p = HardwareProfile::detect();
    kLog.info("Detected hardware profile: {}", to_string(p));
    return p;
  }();
  return profile;
}

}  // namespace pelko::audio
