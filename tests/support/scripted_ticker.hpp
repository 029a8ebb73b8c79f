#pragma once
// A device monitor's ticker driven by the test: the monitor's task runs one
// check per tick() and the test learns when it is back waiting; a stop is
// kept until a wait sees it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "audio/device_monitor.hpp"

namespace pelko::testing {

class ScriptedTicker : public audio::MonitorTicker {
 public:
  bool wait(std::chrono::milliseconds interval) override {
    std::unique_lock lock(mu_);
    intervals_.push_back(interval);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_ || ticks_ > 0; });
    if (stop_) {
      stop_ = false;
      return true;
    }
    --ticks_;
    return false;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Runs `n` checks and waits until the task waits again after the last.
  void tick(int n = 1) {
    std::unique_lock lock(mu_);
    const std::size_t target = intervals_.size() + n;
    ticks_ += n;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return intervals_.size() >= target; })) << "the monitor did not check";
  }
  // Waits until the task has begun its nth wait in all.
  void await_waits(std::size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return intervals_.size() >= n; }));
  }
  std::vector<std::chrono::milliseconds> intervals() {
    std::lock_guard lock(mu_);
    return intervals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
  bool stop_ = false;
  std::vector<std::chrono::milliseconds> intervals_;
};

}  // namespace pelko::testing
