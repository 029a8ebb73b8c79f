#pragma once
// An elastic pool of worker threads: a job runs on an idle worker, or on a new
// one while the pool is below its cap; workers idle for a while exit. Jobs may
// block (waiting on the database, a channel, a child process) without starving
// the others, up to the cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
  // What the workers touch. They share it with the pool, so that a worker whose
  // job shut the pool down (and dropped the last reference to its owner) can
  // still finish its loop after the pool is gone.
  struct Shared;
  static void worker_loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;  // guarded by the shared mutex
};

}  // namespace pelko::runtime
