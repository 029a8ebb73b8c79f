// Retiring the built-in model's helper after its configuration changed: the
// slot empties at once, and the old helper ends only after the requests it is
// serving, or when the wait runs out.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "builtin_ai/sidecar.hpp"

namespace pelko::builtin_ai {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClient = "app_lib::summary::builtin_ai::client";
constexpr const char* kSidecar = "app_lib::summary::builtin_ai::sidecar";

std::shared_ptr<SidecarManager> idle_manager() {
  return std::make_shared<SidecarManager>(SidecarConfig{.helper = "/nonexistent/llama-helper"});
}

TEST(SidecarDetach, AnEmptySlotDetachesNothing) {
  SidecarSlot slot;
  log::Capture capture;
  int spawned = 0;
  slot.detach([&](std::function<void()>) { ++spawned; });
  EXPECT_EQ(spawned, 0);
  EXPECT_FALSE(capture.contains("Detaching sidecar manager"));
}

TEST(SidecarDetach, TheSlotEmptiesAtOnceAndTheShutdownRunsInTheBackground) {
  SidecarSlot slot;
  auto manager = idle_manager();
  std::weak_ptr<SidecarManager> weak = manager;
  slot.put(std::move(manager));

  log::Capture capture;
  std::vector<std::function<void()>> jobs;
  slot.detach([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  // Detached, not yet shut down: the next generation finds an empty slot.
  EXPECT_EQ(slot.current(), nullptr);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(capture.contains(std::string("INFO ") + kClient + ": Detaching sidecar manager for graceful shutdown"));
  {
    auto held = weak.lock();
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->shutting_down());
  }

  jobs.front()();
  jobs.clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(capture.contains(std::string("INFO ") + kSidecar + ": Initiating graceful shutdown of sidecar"));
  EXPECT_TRUE(capture.contains(std::string("INFO ") + kSidecar + ": Sidecar shutdown complete"));
}

TEST(SidecarDetach, TheShutdownWaitsForRequestsInFlightUpToItsLimit) {
  auto manager = idle_manager();
  {
    // A request that ends while the shutdown waits.
    auto request = std::make_unique<SidecarManager::ActiveRequest>(manager);
    EXPECT_EQ(manager->active_requests(), 1u);
    log::Capture capture;
    std::thread finisher([&] {
      std::this_thread::sleep_for(50ms);
      request.reset();
    });
    manager->wait_for_active_requests({.poll = 5ms, .limit = 10s});
    finisher.join();
    EXPECT_EQ(manager->active_requests(), 0u);
    EXPECT_TRUE(manager->shutting_down());
    EXPECT_TRUE(capture.contains("Waiting for 1 active requests to complete..."));
    EXPECT_FALSE(capture.contains("Timed out"));
  }
  {
    // A request that never ends: the wait gives up and the helper is stopped.
    auto stuck = idle_manager();
    SidecarManager::ActiveRequest request(stuck);
    log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    stuck->wait_for_active_requests({.poll = 5ms, .limit = 40ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(capture.contains(std::string("WARN ") + kSidecar +
                                 ": Timed out waiting for active requests (1 active), forcing shutdown"));
    EXPECT_TRUE(capture.contains("Sidecar shutdown complete"));
  }
}

}  // namespace
}  // namespace pelko::builtin_ai
