/*
 * Keeps secrets in a map keyed by service and account, and lets a test make reads, writes and
 * deletions fail. Calls through the interface take the mutex, count themselves, check their
 * arguments and ask failure_for() before they touch the map. Because of that order, refused calls
 * are counted too, and invalid arguments are reported ahead of a scripted failure. The direct
 * access calls skip those steps, so a test can inspect the map while the store is locked.
 */
#include "support/fake_credentials.hpp"

#include <fmt/format.h>

#include "platform/credentials/entry_check.hpp"

namespace pelko::testing {

using credentials::Lookup;
using credentials::Secret;

// Reads locked_ without locking, so the caller must hold mutex_. The lock is tested first: a read
// with both locked_ and fail_get_ set reports "is locked", not "is not available".
std::optional<Error> FakeCredentialBackend::failure_for(bool injected, std::string_view action) const {
  if (locked_) {
    return Error(fmt::format("Failed to {} the credential: The credential store (fake) is locked", action),
                 ErrorKind::Unavailable);
  }
  if (injected) {
    return Error(fmt::format("Failed to {} the credential: The credential store (fake) is not available", action),
                 ErrorKind::Unavailable);
  }
  return std::nullopt;
}

Lookup FakeCredentialBackend::get(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  ++calls_.get;
  if (auto ok = credentials::check_entry(service, account); !ok) return Lookup::failed(ok.error());
  if (auto e = failure_for(fail_get_, "read")) return Lookup::failed(std::move(*e));
  auto it = entries_.find(Key(service, account));
  // A missing entry is absent rather than failed, so callers can tell "nothing stored" from "could
  // not read".
  if (it == entries_.end()) return Lookup::absent();
  return Lookup::present(it->second);
}

Status FakeCredentialBackend::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex_);
  ++calls_.set;
  if (auto ok = credentials::check_entry(service, account); !ok) return ok;
  if (auto ok = credentials::check_secret(secret); !ok) return ok;
  if (auto e = failure_for(fail_set_, "store")) return fail(std::move(*e));
  // Storing under an existing key replaces the old secret; a plain insert would keep it.
  entries_.insert_or_assign(Key(service, account), Secret(secret));
  return {};
}

Status FakeCredentialBackend::remove(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  ++calls_.remove;
  if (auto ok = credentials::check_entry(service, account); !ok) return ok;
  if (auto e = failure_for(fail_remove_, "delete")) return fail(std::move(*e));
  // Erasing a missing key does nothing, so removing an absent entry succeeds.
  entries_.erase(Key(service, account));
  return {};
}

void FakeCredentialBackend::fail_get(bool on) {
  std::lock_guard guard(mutex_);
  fail_get_ = on;
}

void FakeCredentialBackend::fail_set(bool on) {
  std::lock_guard guard(mutex_);
  fail_set_ = on;
}

void FakeCredentialBackend::fail_remove(bool on) {
  std::lock_guard guard(mutex_);
  fail_remove_ = on;
}

void FakeCredentialBackend::lock(bool locked) {
  std::lock_guard guard(mutex_);
  locked_ = locked;
}

FakeCredentialBackend::Calls FakeCredentialBackend::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

void FakeCredentialBackend::reset_calls() {
  std::lock_guard guard(mutex_);
  // Clears the counters only; entries and failure switches stay as they are.
  calls_ = {};
}

void FakeCredentialBackend::put(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex_);
  // Arguments are not checked here, so a test can plant an entry that set() would refuse.
  entries_.insert_or_assign(Key(service, account), Secret(secret));
}

std::optional<std::string> FakeCredentialBackend::peek(std::string_view service, std::string_view account) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(Key(service, account));
  if (it == entries_.end()) return std::nullopt;
  return std::string(it->second.view());
}

std::size_t FakeCredentialBackend::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

}  // namespace pelko::testing
