/*
 * Runs one thread that sleeps until a stream loss is reported, asks whether the server still
 * answers, and if not drops the streams and retries until all are open or stop() is called.
 * stream_lost() and stop() reach it through two flags under one mutex; the waits between attempts
 * go through the ticker instead. The hooks are called with the mutex released, so a loss can be
 * reported while one runs.
 */
#include "recording/sound_server_recovery.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::sound_server_recovery");

}  // namespace

SoundServerRecovery::SoundServerRecovery(Hooks hooks, Timing timing)
    : hooks_(std::move(hooks)), timing_(std::move(timing)) {
  if (!timing_.ticker) timing_.ticker = std::make_shared<audio::SteadyTicker>();
}

SoundServerRecovery::~SoundServerRecovery() { stop(); }

void SoundServerRecovery::start() {
  std::lock_guard lock(mu_);
  // stopping_ is never reset, so a start after stop() does nothing.
  if (thread_ || stopping_) return;
  thread_.emplace([this] { run(); });
}

void SoundServerRecovery::stream_lost() {
  {
    std::lock_guard lock(mu_);
    lost_ = true;
  }
  wake_.notify_all();
}

void SoundServerRecovery::stop() {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the thread out under the lock leaves a second call nothing to join. The join happens
    // after the lock is released, because run() needs the mutex to see stopping_.
    thread.swap(thread_);
  }
  wake_.notify_all();
  if (!thread) return;
  timing_.ticker->stop();
  if (thread->joinable()) thread->join();
}

void SoundServerRecovery::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return lost_ || stopping_; });
      if (stopping_) return;
      // Cleared before the check, so a loss reported during it starts another round.
      lost_ = false;
    }
    if (hooks_.server_answers()) {
      kLog.info("A stream of the recording failed while the sound server answers: its device went away");
      continue;
    }
    kLog.warn("The sound server stopped answering; the recording's streams are opened again once it is back");
    hooks_.streams_lost();
    {
      // The dead streams are gone now, and with them the losses they told of.
      std::lock_guard lock(mu_);
      lost_ = false;
    }
    if (!bring_back()) return;
  }
}

bool SoundServerRecovery::bring_back() {
  std::chrono::milliseconds delay = timing_.first_retry;
  bool announced = false;
  for (int attempt = 1;; ++attempt) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) return false;
      // A stream opened by an earlier attempt died too (the server went away
      // again): it is dropped and opened again with the others.
      if (std::exchange(lost_, false)) {
        lock.unlock();
        hooks_.streams_lost();
      }
    }
    auto host = hooks_.connect();
    if (host) {
      if (hooks_.reopen(*host)) {
        kLog.info("The recording's streams are open again (attempt {})", attempt);
        hooks_.recovered();
        return true;
      }
      kLog.warn("The sound server is back, but not every stream of the recording opened yet (attempt {})", attempt);
    } else if (!std::exchange(announced, true)) {
      kLog.warn("No sound server answers: {}", host.error());
      hooks_.server_not_running();
    }
    if (timing_.ticker->wait(delay)) return false;
    // With the default timing the waits run 250, 500, 1000, 2000, 4000, then 5000 ms, since 8000
    // is capped.
    delay = std::min(delay * 2, timing_.longest_retry);
  }
}

}  // namespace pelko::recording
