#pragma once
// An elastic pool of worker threads: a job runs on an idle worker, or on a new
// one while the pool is below its cap; workers idle for a while exit. Jobs may
// block (waiting on the database, a channel, a child process) without starving
// the others, up to the cap.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::runtime {

class ThreadPool {
 public:
  struct Options {
    std::string name = "worker";
    std::size_t max_threads = 64;
    std::chrono::milliseconds keep_alive{10'000};
  };

  explicit ThreadPool(Options options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job; false once the pool is shutting down.
  bool post(std::function<void()> job);
  // Refuses new jobs, lets the queued ones finish and joins every worker.
  void shutdown();
  std::size_t thread_count() const;

 private:
  void worker_loop();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread::id> exited_;
  std::vector<std::thread> workers_;
};

}  // namespace pelko::runtime
