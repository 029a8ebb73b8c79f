#pragma once
// An in-memory credential store for tests of code that keeps secrets, with
// switches that make it fail the way a real keyring does (unreachable,
// locked) and counters of the calls it received.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credentials/backend.hpp"

namespace pelko::testing {

class FakeCredentialBackend final : public credentials::CredentialBackend {
 public:
  struct Calls {
    int get = 0;
    int set = 0;
    int remove = 0;
  };

  // Calls through the interface; counted, and failing when switched to.
  credentials::Lookup get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  // Each makes that call fail with an Unavailable error (the store cannot be
  // reached) until switched off; the stored entries are left as they are.
  void fail_get(bool on = true);
  void fail_set(bool on = true);
  void fail_remove(bool on = true);
  // A locked store: every call fails with an Unavailable "locked" error.
  void lock(bool locked = true);

  Calls calls() const;
  void reset_calls();

  // Direct access for arranging and checking a test; neither counted nor failing.
  void put(std::string_view service, std::string_view account, std::string_view secret);
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<Error> failure_for(bool injected, std::string_view action) const;

  mutable std::mutex mutex_;
  std::map<Key, credentials::Secret> entries_;
  Calls calls_;
  bool fail_get_ = false;
  bool fail_set_ = false;
  bool fail_remove_ = false;
  bool locked_ = false;
};

}  // namespace pelko::testing
