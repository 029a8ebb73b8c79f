#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace pelko::runtime {

// Only flags: the asio timer belongs to its own wait, so that a Timer handle
// kept after the runtime is gone holds nothing of the runtime's.
struct Timer::State {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};
};

void Timer::cancel() {
  if (state_) state_->cancelled = true;
}

bool Timer::active() const { return state_ && !state_->cancelled && !state_->fired; }

// One thread runs an io_context that holds every pending timer.
class TimerService {
 public:
  TimerService() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TimerService() { stop(); }
  void stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

Runtime::Runtime(Options options)
    : tasks_(ThreadPool::Options{"task", options.max_task_threads}),
      blocking_(ThreadPool::Options{"blocking", options.max_blocking_threads}),
      timers_(std::make_unique<TimerService>()) {}

std::shared_ptr<Runtime> Runtime::create(Options options) {
  return std::shared_ptr<Runtime>(new Runtime(options));
}

Runtime::~Runtime() { shutdown(); }

Timer Runtime::after(std::chrono::milliseconds delay, std::function<void()> f) {
  Timer t;
  t.state_ = std::make_shared<Timer::State>();
  // The handlers use `this` without owning the runtime: they run only on the
  // timer thread, which the runtime stops and joins before anything else goes.
  // Owning it there could make the timer thread drop the last reference and
  // then wait for itself to end.
  asio::post(timers_->io(), [this, state = t.state_, delay, f = std::move(f)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(timers_->io(), delay);
    timer->async_wait([this, timer, state, f = std::move(f)](const std::error_code& ec) mutable {
      if (ec || state->cancelled) return;
      tasks_.post([state, f = std::move(f)] {
        if (state->cancelled) return;
        state->fired = true;
        f();
      });
    });
  });
  return t;
}

void Runtime::shutdown() {
  if (timers_) timers_->stop();
  tasks_.shutdown();
  blocking_.shutdown();
}

}  // namespace pelko::runtime
