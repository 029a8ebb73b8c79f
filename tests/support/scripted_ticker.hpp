#pragma once
// A ticker driven by the test, for a device monitor or any task that waits
// between attempts: the task runs one round per tick() and the test learns
// when it is back waiting; a stop is kept until a wait sees it.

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
  // Lets the task past one wait without waiting for its next (a task that
  // may end instead of waiting again).
  void release() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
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
