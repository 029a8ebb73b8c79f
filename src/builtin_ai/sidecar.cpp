#include "builtin_ai/sidecar.hpp"

#include <thread>

#include "platform/base/log.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::sidecar");
const log::Logger kClientLog("app_lib::summary::builtin_ai::client");

}  // namespace

SidecarManager::SidecarManager(std::optional<process::Child> child, std::chrono::milliseconds grace)
    : child_(std::move(child)), grace_(grace) {}

SidecarManager::~SidecarManager() {
  if (!shutdown_) shutdown();
  kLog.info("SidecarManager dropped");
}

SidecarManager::ActiveRequest::ActiveRequest(std::shared_ptr<SidecarManager> manager) : manager_(std::move(manager)) {
  ++manager_->active_;
}

SidecarManager::ActiveRequest::~ActiveRequest() { --manager_->active_; }

void SidecarManager::wait_for_active_requests(const DrainLimits& limits) {
  kLog.info("Initiating graceful shutdown of sidecar");
  shutdown_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limits.limit;
  while (const std::size_t active = active_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kLog.warn("Timed out waiting for active requests ({} active), forcing shutdown", active);
      break;
    }
    kLog.info("Waiting for {} active requests to complete...", active);
    std::this_thread::sleep_for(limits.poll);
  }
  shutdown();
}

bool SidecarManager::is_running() {
  std::lock_guard lock(mu_);
  return child_ && !child_->try_wait().has_value();
}

void SidecarManager::shutdown() {
  shutdown_ = true;
  std::lock_guard lock(mu_);
  if (child_ && !child_->try_wait().has_value()) {
    // The stop request is written on its own thread: a helper that stopped
    // reading its full input pipe would block the write, and the wait below
    // must stay bounded. Killing the helper ends a blocked write.
    process::Child* child = &*child_;
    std::thread request([child] { (void)child->write_stdin("{\"type\":\"shutdown\"}\n"); });
    auto status = child_->wait_for(grace_);
    if (status) {
      kLog.info("Sidecar exited with status: {}", status->to_string());
    } else {
      kLog.warn("Sidecar didn't exit gracefully, killing");
      if (auto killed = child_->kill(); !killed) kLog.error("Failed to wait for sidecar: {}", killed.error().long_form());
      child_->wait();
    }
    request.join();
  }
  child_.reset();
  kLog.info("Sidecar shutdown complete");
}

void SidecarSlot::put(std::shared_ptr<SidecarManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

std::shared_ptr<SidecarManager> SidecarSlot::current() const {
  std::lock_guard lock(mu_);
  return manager_;
}

std::shared_ptr<SidecarManager> SidecarSlot::take() {
  std::shared_ptr<SidecarManager> manager;
  std::lock_guard lock(mu_);
  manager.swap(manager_);
  return manager;
}

void SidecarSlot::force_shutdown() {
  std::shared_ptr<SidecarManager> manager = take();
  if (!manager) return;
  kClientLog.info("Force shutting down sidecar for app exit");
  manager->shutdown();
}

void SidecarSlot::detach(const Spawner& spawn) {
  std::shared_ptr<SidecarManager> manager = take();
  if (!manager) return;
  kClientLog.info("Detaching sidecar manager for graceful shutdown");
  auto drain = [manager = std::move(manager)] { manager->wait_for_active_requests(); };
  if (!spawn) {
    drain();
    return;
  }
  try {
    spawn(drain);
  } catch (const std::exception& e) {
    // A runtime that refuses new work is shutting down: the exit's own
    // clean-up stops the helper instead.
    kClientLog.warn("Could not start the sidecar's graceful shutdown: {}", e.what());
  }
}

}  // namespace pelko::builtin_ai
