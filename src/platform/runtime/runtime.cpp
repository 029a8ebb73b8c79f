#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace pelko::runtime {

struct Timer::State {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};
  std::unique_ptr<asio::steady_timer> timer;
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
  auto state = t.state_;
  std::weak_ptr<Runtime> weak = weak_from_this();
  asio::post(timers_->io(), [this, state, delay, weak, f = std::move(f)]() mutable {
    state->timer = std::make_unique<asio::steady_timer>(timers_->io(), delay);
    state->timer->async_wait([state, weak, f = std::move(f)](const std::error_code& ec) mutable {
      if (ec || state->cancelled) return;
      auto rt = weak.lock();
      if (!rt) return;
      rt->tasks_.post([state, f = std::move(f)] {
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
