#pragma once
// Memory and processor figures of the machine, as of the last refresh.
//
// Not thread-safe: the owner guards it (reads may overlap each other, never a
// refresh).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::sysinfo {

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Re-reads every figure: memory and the processors' counters.
  virtual Status refresh_all() = 0;
  // Re-reads the processors' counters only.
  virtual Status refresh_cpu() = 0;

  virtual MemoryFigures memory() const = 0;
  // One entry per logical processor: its usage in percent (0 to 100) between
  // the two most recent processor refreshes; 0 before there are two.
  virtual std::vector<float> cpu_usage() const = 0;
};

// The Linux reader: /proc/meminfo (MemTotal, MemAvailable) and /proc/stat
// (one "cpuN" line per logical processor). `proc_root` stands in for /proc in
// tests. The figures are loaded once here; a reader whose files cannot be read
// reports zeros and no processors until a refresh succeeds.
std::unique_ptr<SystemInfo> proc_system_info(std::filesystem::path proc_root = "/proc");

// The machine's physical memory in bytes, as the kernel counts its pages; 0
// when it does not tell.
std::uint64_t physical_memory_bytes();

}  // namespace pelko::sysinfo
