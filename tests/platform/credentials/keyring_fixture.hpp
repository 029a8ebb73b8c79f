#pragma once
// Tests against the real keyring of the session bus (scripts/test and
// tests/support/with-keyring start a private one with an unlocked
// gnome-keyring). Each fixture works under a service name of its own and
// deletes what it stored.

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/credentials/secret_service_backend.hpp"

namespace pelko::testing {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set: these tests need a session bus with an unlocked "
                      "keyring; run them through scripts/test or tests/support/with-keyring";
    }
    std::random_device random;
    service_ = fmt::format("com.dovrane.pelko.test.{}.{:08x}", getpid(), random());
  }

  void TearDown() override {
    for (const auto& account : accounts_) (void)backend_.remove(service_, account);
  }

  // An account name that is deleted again after the test.
  std::string account(const std::string& name) {
    accounts_.push_back(name);
    return name;
  }

  credentials::SecretServiceBackend backend_;
  std::string service_;

 private:
  std::vector<std::string> accounts_;
};

}  // namespace pelko::testing
