#include "platform/runtime/thread_pool.hpp"

#include <algorithm>

#include "platform/base/log.hpp"

namespace pelko::runtime {

namespace {
const log::Logger kLog("app_lib::platform::runtime");
}

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  if (options_.max_threads == 0) options_.max_threads = 1;
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // Reap workers that exited on their own after idling.
  if (!exited_.empty()) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (std::find(exited_.begin(), exited_.end(), it->get_id()) != exited_.end()) {
        it->join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    exited_.clear();
  }
  if (idle_ >= queue_.size() || threads_ >= options_.max_threads) {
    cv_.notify_one();
    return true;
  }
  ++threads_;
  workers_.emplace_back([this] { worker_loop(); });
  return true;
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, options_.keep_alive, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        kLog.error("task in pool {} ended with an exception: {}", options_.name, e.what());
      } catch (...) {
        kLog.error("task in pool {} ended with an unknown exception", options_.name);
      }
      lock.lock();
      continue;
    }
    if (stopping_ || !got) break;
  }
  --threads_;
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
  exited_cv_.notify_all();
}

void ThreadPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shutdown called from inside a job: that worker finishes on its own
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace pelko::runtime
