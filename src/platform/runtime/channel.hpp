#pragma once
// An unbounded, closeable multi-producer channel. Senders never wait; a
// receiver waits for a value, for the channel to close, for a time-out or for
// a stop request. Values sent before close are still received after it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace pelko::runtime {

template <class T>
class Channel {
 public:
  // False when the channel is closed; the value is dropped then.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Waits for a value; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  // Waits for a value; nullopt when closed and drained or when stop is requested.
  std::optional<T> recv(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  // Waits at most `timeout`; nullopt on time-out, or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// A sending end of `channel`: copies of the returned pointer share one owner,
// and the channel closes when the last copy is dropped, so a receiver learns
// that every sender is gone. Each call makes a separate set of copies.
template <class T>
std::shared_ptr<Channel<T>> sending_end(std::shared_ptr<Channel<T>> channel) {
  struct Owner {
    std::shared_ptr<Channel<T>> channel;
    ~Owner() {
      if (channel) channel->close();
    }
  };
  auto owner = std::make_shared<Owner>();  // built in place: a temporary Owner would close the channel
  owner->channel = channel;
  return std::shared_ptr<Channel<T>>(owner, channel.get());
}

}  // namespace pelko::runtime
