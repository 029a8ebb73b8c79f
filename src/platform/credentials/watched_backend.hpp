#pragma once
// A credential store seen from outside while it answers: it passes every call
// to the store it wraps and tells since when a call has been waiting, so that
// a caller blocked on a locked keyring (its unlock prompt up) can say so.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/credentials/backend.hpp"

namespace pelko::credentials {

class WatchedBackend final : public CredentialBackend {
 public:
  // `inner` names the store at each call (so that it follows a store
  // replaced later, as tests do).
  explicit WatchedBackend(std::function<CredentialBackend&()> inner) : inner_(std::move(inner)) {}

  Lookup get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  // When the oldest call still running began; none when no call runs.
  std::optional<std::chrono::steady_clock::time_point> waiting_since() const;

 private:
  // Marks a call as running for its lifetime.
  class Watch {
   public:
    explicit Watch(WatchedBackend& owner);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    WatchedBackend& owner_;
  };

  std::function<CredentialBackend&()> inner_;
  std::atomic<int> running_{0};
  // steady_clock ticks of the first call of the current run of calls.
  std::atomic<std::chrono::steady_clock::rep> since_{0};
};

}  // namespace pelko::credentials
