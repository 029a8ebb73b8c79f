#pragma once
// The built-in model's helper process as the application's exit sees it: one
// long-lived child, stopped with a request on its standard input, and killed
// when it does not end within the grace period.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process/child.hpp"

namespace pelko::summary_engine {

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

 private:
  std::mutex mu_;
  std::optional<process::Child> child_;
  std::chrono::milliseconds grace_;
  std::atomic<bool> shutdown_{false};
};

// The process-wide slot that holds the helper's manager, created on first use.
void put_sidecar_manager(std::shared_ptr<SidecarManager> manager);
std::shared_ptr<SidecarManager> current_sidecar_manager();

// Takes the manager out of its slot and shuts it down; for the exit.
void force_shutdown_sidecar();

}  // namespace pelko::summary_engine
