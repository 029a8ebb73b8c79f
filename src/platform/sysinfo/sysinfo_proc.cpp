/*
 * Reads memory and processor figures from the text files under a proc folder. A refresh parses a
 * whole file first and then replaces the stored figures, so a file that cannot be read leaves the
 * old ones in place. Processor usage is a difference between two readings: refresh_cpu() compares
 * the new counters with previous_ and then keeps them for the next call.
 */
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/sysinfo/sysinfo.hpp"

namespace pelko::sysinfo {
namespace {

namespace fs = std::filesystem;

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {}", path.string()), ErrorKind::Io);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "MemTotal:       16314104 kB" -> bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a longer name that merely starts with the key
    // does not match. The size check comes first to keep the index in range.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc()) return std::nullopt;
    // The file counts in units of 1024 bytes: 16314104 becomes 16705642496.
    return kib * 1024;
  }
  return std::nullopt;
}

// The "cpuN" lines of /proc/stat, in order (the summary "cpu" line is not one).
std::vector<CpuTimes> per_cpu_times(const std::string& text) {
  std::vector<CpuTimes> cpus;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // Busy time is whatever is not idle or iowait: "cpu0 100 0 50 800 50 0 0 0" gives total 1000,
    // idle 850 and busy 150. A line with fewer fields just ends the sum early.
    std::uint64_t value = 0, idle = 0, total = 0;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    for (int i = 0; i < 8 && fields >> value; ++i) {
      total += value;
      if (i == 3 || i == 4) idle += value;
    }
    cpus.push_back({total - idle, total});
  }
  return cpus;
}

class ProcSystemInfo final : public SystemInfo {
 public:
  explicit ProcSystemInfo(fs::path root) : root_(std::move(root)) { (void)refresh_all(); }

  Status refresh_all() override {
    auto text = read_text(root_ / "meminfo");
    if (!text) return fail(std::move(text.error()));
    auto total = meminfo_bytes(*text, "MemTotal");
    auto available = meminfo_bytes(*text, "MemAvailable");
    if (!total || !available) return fail("meminfo lacks MemTotal or MemAvailable", ErrorKind::InvalidData);
    // Set only when both values were parsed, so the pair comes from one reading.
    memory_ = {*total, *available};
    return refresh_cpu();
  }

  Status refresh_cpu() override {
    auto text = read_text(root_ / "stat");
    if (!text) return fail(std::move(text.error()));
    auto now = per_cpu_times(*text);
    std::vector<float> usage(now.size(), 0.0f);
    // On the first reading, or when the number of processors has changed, there is nothing to
    // compare by index and usage stays 0 until the next refresh.
    if (previous_.size() == now.size()) {
      for (std::size_t i = 0; i < now.size(); ++i) {
        // Counters are unsigned, so the min turns a step backwards into 0 instead of a huge
        // number. Going from busy 400 of total 1000 to busy 450 of total 1200 gives 50 of 200,
        // which is 25 percent.
        const std::uint64_t total = now[i].total - std::min(now[i].total, previous_[i].total);
        const std::uint64_t busy = now[i].busy - std::min(now[i].busy, previous_[i].busy);
        usage[i] = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(std::min(busy, total)) / total * 100.0);
      }
    }
    previous_ = std::move(now);
    usage_ = std::move(usage);
    return {};
  }

  MemoryFigures memory() const override { return memory_; }
  std::vector<float> cpu_usage() const override { return usage_; }

 private:
  fs::path root_;
  MemoryFigures memory_;
  std::vector<CpuTimes> previous_;
  std::vector<float> usage_;
};

}  // namespace

std::unique_ptr<SystemInfo> proc_system_info(fs::path proc_root) {
  return std::make_unique<ProcSystemInfo>(std::move(proc_root));
}

}  // namespace pelko::sysinfo
