#pragma once
// A system-information reader whose figures the test sets, and a monitor on it.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sysinfo/sysinfo.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace pelko::whisper_engine::testing {

// Machine figures set by the test; a refresh takes whatever it holds then.
class FixedSystemInfo final : public sysinfo::SystemInfo {
 public:
  struct Figures {
    uint64_t total_mb = 16384;
    uint64_t available_mb = 8192;
    std::vector<float> usage = {10.0f, 10.0f};
  };
  // What the next refresh reads; the test changes it through Machine::update.
  struct Source {
    std::mutex mu;
    Figures figures;
  };
  explicit FixedSystemInfo(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  Status refresh_all() override {
    std::lock_guard lock(source_->mu);
    now_ = source_->figures;
    return {};
  }
  Status refresh_cpu() override { return {}; }
  sysinfo::MemoryFigures memory() const override { return {now_.total_mb << 20, now_.available_mb << 20}; }
  std::vector<float> cpu_usage() const override { return now_.usage; }

 private:
  std::shared_ptr<Source> source_;
  Figures now_;
};

struct Machine {
  std::shared_ptr<FixedSystemInfo::Source> source = std::make_shared<FixedSystemInfo::Source>();
  std::shared_ptr<SystemMonitor> monitor;
  explicit Machine(FixedSystemInfo::Figures f = {}) {
    source->figures = std::move(f);
    monitor = std::make_shared<SystemMonitor>(std::make_unique<FixedSystemInfo>(source));
  }
  // Changes what the machine shows from the next refresh on.
  void update(const std::function<void(FixedSystemInfo::Figures&)>& change) {
    std::lock_guard lock(source->mu);
    change(source->figures);
  }
};

}  // namespace pelko::whisper_engine::testing
