/*
 * Forwards each call to the inner store while a Watch counts it as running. The count and the
 * start time are atomics, so another thread can ask for them while a call blocks.
 */
#include "platform/credentials/watched_backend.hpp"

namespace pelko::credentials {

WatchedBackend::Watch::Watch(WatchedBackend& owner) : owner_(owner) {
  // Only the call that finds the count at 0 sets the time; calls that overlap it leave it alone.
  if (owner_.running_.fetch_add(1) == 0) {
    owner_.since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

WatchedBackend::Watch::~Watch() { owner_.running_.fetch_sub(1); }

Lookup WatchedBackend::get(std::string_view service, std::string_view account) {
  Watch watch(*this);
  return inner_().get(service, account);
}

Status WatchedBackend::set(std::string_view service, std::string_view account, std::string_view secret) {
  Watch watch(*this);
  return inner_().set(service, account, secret);
}

Status WatchedBackend::remove(std::string_view service, std::string_view account) {
  Watch watch(*this);
  return inner_().remove(service, account);
}

std::optional<std::chrono::steady_clock::time_point> WatchedBackend::waiting_since() const {
  // since_ keeps its old value after the last call ends, so the count is tested first.
  if (running_.load() == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load()));
}

}  // namespace pelko::credentials
