/*
 * Runs posted jobs on threads that are started on demand and exit after idling. A post queues the
 * job under the shared mutex, then either wakes a waiting worker or starts one; each worker loops
 * over taking a job under the lock and running it without. Shutdown sets the stopping flag, after
 * which workers drain the queue and leave. The counters, the queue and the list of exited threads
 * all change under that one mutex.
 */
#include "platform/runtime/thread_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/base/log.hpp"

namespace pelko::runtime {

namespace {
const log::Logger kLog("app_lib::platform::runtime");
}

struct ThreadPool::Shared {
  explicit Shared(Options o) : options(std::move(o)) {}
  const Options options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread::id> exited;
};

ThreadPool::ThreadPool(Options options) {
  if (options.max_threads == 0) options.max_threads = 1;
  shared_ = std::make_shared<Shared>(std::move(options));
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(std::function<void()> job) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.queue.push_back(std::move(job));
  // Reap workers that exited on their own after idling.
  if (!s.exited.empty()) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (std::find(s.exited.begin(), s.exited.end(), it->get_id()) != s.exited.end()) {
        // Joining under the lock is brief: a worker lists its id as its last act under the mutex,
        // and then only returns.
        it->join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    s.exited.clear();
  }
  // A woken worker counts as idle until it takes its job, so idle is compared with the whole
  // queue: with one idle worker and two queued jobs, a second thread starts. At the cap the job
  // waits for whichever worker frees up first.
  if (s.idle >= s.queue.size() || s.threads >= s.options.max_threads) {
    s.cv.notify_one();
    return true;
  }
  ++s.threads;
  workers_.emplace_back([shared = shared_] { worker_loop(shared); });
  return true;
}

void ThreadPool::worker_loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(s.mu);
      ++s.idle;
      s.cv.wait_for(lock, s.options.keep_alive, [&s] { return s.stopping || !s.queue.empty(); });
      --s.idle;
      // Testing the queue rather than the wait's result means a job that arrives just at the
      // time-out is still run, and a stopping pool empties its queue first.
      if (s.queue.empty()) {  // stopping, or idle for the whole keep-alive
        --s.threads;
        if (!s.stopping) s.exited.push_back(std::this_thread::get_id());
        return;
      }
      job = std::move(s.queue.front());
      s.queue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      kLog.error("task in pool {} ended with an exception: {}", s.options.name, e.what());
    } catch (...) {
      kLog.error("task in pool {} ended with an unknown exception", s.options.name);
    }
    // The job (and whatever it captured) is released here, without the lock:
    // its destructors may post to this pool or shut it down.
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping && workers_.empty()) return;
    shared_->stopping = true;
    // Taking the threads out under the lock lets the joins below run without it; workers need the
    // mutex to finish.
    workers.swap(workers_);
  }
  shared_->cv.notify_all();
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shutdown called from inside a job: that worker finishes on its own
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

}  // namespace pelko::runtime
