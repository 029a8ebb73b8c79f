#pragma once
// The built-in model's helper process as the application's exit sees it: one
// long-lived child, stopped with a request on its standard input, and killed
// when it does not end within the grace period.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process/child.hpp"

namespace pelko::builtin_ai {

class SidecarManager {
 public:
  explicit SidecarManager(std::optional<process::Child> child,
                          std::chrono::milliseconds grace = std::chrono::seconds(3));
  ~SidecarManager();

  bool is_running();
  // Asks the helper to stop, waits at most the grace period, then kills it.
  // Always completes.
  void shutdown();
  bool shutting_down() const { return shutdown_.load(); }

  // One generation request in flight, counted for as long as the guard lives.
  class ActiveRequest {
   public:
    explicit ActiveRequest(std::shared_ptr<SidecarManager> manager);
    ~ActiveRequest();
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

   private:
    std::shared_ptr<SidecarManager> manager_;
  };
  std::size_t active_requests() const { return active_.load(); }

  struct DrainLimits {
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds limit{std::chrono::seconds(600)};
  };
  // The graceful end of a helper that is no longer the current one: marks the
  // manager as shutting down, lets the requests in flight finish (checking
  // every `poll`, giving up after `limit`), then stops the helper.
  void wait_for_active_requests(const DrainLimits& limits);
  void wait_for_active_requests() { wait_for_active_requests(DrainLimits{}); }

 private:
  std::mutex mu_;
  std::optional<process::Child> child_;
  std::chrono::milliseconds grace_;
  std::atomic<bool> shutdown_{false};
  std::atomic<std::size_t> active_{0};
};

// Runs a job in the background (the runtime's task pool).
using Spawner = std::function<void(std::function<void()>)>;

// Where the application keeps the helper's manager, empty until a helper is
// started.
class SidecarSlot {
 public:
  void put(std::shared_ptr<SidecarManager> manager);
  std::shared_ptr<SidecarManager> current() const;

  // Takes the manager out of the slot and shuts it down; for the exit.
  void force_shutdown();

  // Retires the current helper after its configuration changed: takes the
  // manager out of the slot, so that the next built-in generation starts a
  // new one, and hands its graceful shutdown (wait_for_active_requests) to
  // `spawn` without waiting for it. The slot's lock is held only while the
  // manager is taken out. An empty slot does nothing; an empty `spawn` runs
  // the shutdown on the calling thread. Never fails.
  void detach(const Spawner& spawn);

 private:
  std::shared_ptr<SidecarManager> take();

  mutable std::mutex mu_;
  std::shared_ptr<SidecarManager> manager_;
};

}  // namespace pelko::builtin_ai
