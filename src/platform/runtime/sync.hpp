/*
 * Ties a value to the mutex that guards it, so that callers reach the value through a guard object
 * holding the lock for as long as it lives. The guards point into the Mutex or RwLock that made
 * them and must not outlive it. The cancellable sleep stands apart and shares no state with the
 * locks.
 */
#pragma once
// Locks that guard the value they protect, and cancellable waiting.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

namespace pelko::runtime {

template <class T, class M>
class Guard {
 public:
  Guard(T& value, M& mu) : value_(&value), lock_(mu) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  std::unique_lock<M> lock_;
};

template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Guard<T, std::mutex> lock() { return Guard<T, std::mutex>(value_, mu_); }

 private:
  std::mutex mu_;
  T value_{};
};

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(const T& value, std::shared_mutex& mu) : value_(&value), lock_(mu) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  ReadGuard read() const { return ReadGuard(value_, mu_); }
  Guard<T, std::shared_mutex> write() { return Guard<T, std::shared_mutex>(value_, mu_); }

 private:
  // Mutable so that the const read() can take the shared lock.
  mutable std::shared_mutex mu_;
  T value_{};
};

// Sleeps for `duration` unless stop is requested first; true when it slept fully.
template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so spurious wakeups go back to waiting; the second test tells a
  // stop from a time-out.
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace pelko::runtime
