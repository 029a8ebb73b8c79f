#pragma once
// API keys live in the desktop keyring under the one local workspace, shared
// by every profile of the test session: a test that stores some through
// pelko-invoke holds one of these, which removes them again when it goes, so
// later tests start without a stored key.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "secrets/secrets.hpp"
#include "platform/credentials/secret_service_backend.hpp"

namespace pelko::test {

class ForgetStoredKeys {
 public:
  using Key = std::pair<secrets::CredentialDomain, std::string>;
  explicit ForgetStoredKeys(std::initializer_list<Key> keys) : keys_(keys) {}
  ForgetStoredKeys(const ForgetStoredKeys&) = delete;
  ForgetStoredKeys& operator=(const ForgetStoredKeys&) = delete;
  ~ForgetStoredKeys() {
    credentials::SecretServiceBackend backend;
    for (const auto& [domain, provider] : keys_) {
      EXPECT_TRUE(secrets::delete_api_key(backend, "local", domain, provider)) << provider;
    }
  }

 private:
  std::vector<Key> keys_;
};

}  // namespace pelko::test
