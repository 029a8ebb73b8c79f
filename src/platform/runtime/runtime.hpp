#pragma once
// The application's runtime: a task pool (one task per command call and for
// background work), a blocking pool (file hashing, archive extraction,
// notifications, permission prompts) and timers. Tasks are plain callables;
// their results come back through futures.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "platform/runtime/thread_pool.hpp"

namespace pelko::runtime {

class TimerService;

// A timer that fires once; cancelling before it fires stops the callback.
class Timer {
 public:
  Timer() = default;
  void cancel();
  bool active() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    std::size_t max_task_threads = 128;
    std::size_t max_blocking_threads = 256;
  };

  static std::shared_ptr<Runtime> create(Options options);
  static std::shared_ptr<Runtime> create() { return create(Options{}); }
  ~Runtime();

  // Runs `f` as a task; the future holds its result (or its exception).
  template <class F>
  auto spawn(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return submit(tasks_, std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return submit(blocking_, std::forward<F>(f));
  }
  // Runs `f` on the task pool once `delay` has passed, unless cancelled first.
  Timer after(std::chrono::milliseconds delay, std::function<void()> f);

  // Stops timers, refuses new work, finishes what is queued and joins the threads.
  void shutdown();

 private:
  explicit Runtime(Options options);

  template <class F>
  auto submit(ThreadPool& pool, F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    if (!pool.post([task] { (*task)(); })) {
      std::promise<R> refused;
      refused.set_exception(std::make_exception_ptr(std::runtime_error("runtime is shut down")));
      return refused.get_future();
    }
    return fut;
  }

  ThreadPool tasks_;
  ThreadPool blocking_;
  std::unique_ptr<TimerService> timers_;
};

}  // namespace pelko::runtime
