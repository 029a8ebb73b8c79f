// The in-memory test double keeps the same promises as the real backend, and
// its failure switches fail exactly the calls they name.

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_credentials.hpp"

namespace pelko::testing {
namespace {

// Drives the in-memory fake through the same get, set and remove calls a backend offers and checks
// its entries, its failure switches and its call counters. The parameterized suite turns one
// switch on, makes one call of each kind, compares the outcomes with the flags in its table row,
// then turns the switch off and calls again. put and peek are not counted, and peek still answers
// while a switch is on, so they prepare and inspect entries around the failures. Each test builds
// its own fake, so no state carries over.
TEST(FakeCredentialBackend, KeepsTheBackendPromises) {
  FakeCredentialBackend fake;
  EXPECT_TRUE(fake.get("svc", "key").is_absent());
  ASSERT_TRUE(fake.set("svc", "key", "one"));
  ASSERT_TRUE(fake.set("svc", "key", "two"));
  ASSERT_TRUE(fake.set("svc", "empty", ""));
  EXPECT_EQ(fake.get("svc", "key").secret().view(), "two");
  EXPECT_TRUE(fake.get("svc", "empty").is_present());
  EXPECT_TRUE(fake.get("other", "key").is_absent());
  // Three successful sets leave two entries: the second "key" replaced the first, and the empty
  // value counts as an entry.
  EXPECT_EQ(fake.size(), 2u);
  ASSERT_TRUE(fake.remove("svc", "key"));
  ASSERT_TRUE(fake.remove("svc", "key"));  // already gone: still fine
  EXPECT_TRUE(fake.get("svc", "key").is_absent());
  // The explicit length 3 keeps the embedded NUL. Built from the literal alone, the string would
  // stop at "a" and hold nothing to reject.
  EXPECT_FALSE(fake.set("svc", "key", std::string("a\0b", 3)));
  EXPECT_FALSE(fake.set("", "key", "value"));
}

struct Switch {
  const char* name;
  std::function<void(FakeCredentialBackend&, bool)> flip;
  // What each call must do while the switch is on: true means it fails with Unavailable.
  bool get_fails, set_fails, remove_fails;
};
void PrintTo(const Switch& s, std::ostream* os) { *os << s.name; }

class FakeFailures : public ::testing::TestWithParam<Switch> {};

TEST_P(FakeFailures, FailOnlyTheNamedCallsUntilSwitchedOff) {
  const Switch& s = GetParam();
  FakeCredentialBackend fake;
  fake.put("svc", "key", "stored");
  s.flip(fake, true);

  const auto get = fake.get("svc", "key");
  EXPECT_EQ(get.is_failed(), s.get_fails);
  if (get.is_failed()) {
    EXPECT_EQ(get.error().kind(), ErrorKind::Unavailable);
  }
  if (!s.get_fails) {
    EXPECT_EQ(get.secret().view(), "stored");
  }

  const auto set = fake.set("svc", "other", "value");
  // A Status is true on success, so its negation lines up with the flag.
  EXPECT_EQ(!set, s.set_fails);
  if (!set) {
    EXPECT_EQ(set.error().kind(), ErrorKind::Unavailable);
  }

  const auto removed = fake.remove("svc", "key");
  EXPECT_EQ(!removed, s.remove_fails);
  if (!removed) {
    EXPECT_EQ(removed.error().kind(), ErrorKind::Unavailable);
  }
  // Failed calls change nothing.
  EXPECT_EQ(fake.peek("svc", "key").has_value(), s.remove_fails);
  EXPECT_EQ(fake.peek("svc", "other").has_value(), !s.set_fails);

  s.flip(fake, false);
  // Whether "other" exists here depends on the row, so only a failure is ruled out, not absence.
  EXPECT_FALSE(fake.get("svc", "other").is_failed());
  EXPECT_TRUE(fake.set("svc", "third", "value"));
  EXPECT_TRUE(fake.remove("svc", "third"));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, FakeFailures,
    ::testing::Values(
        Switch{"get", [](FakeCredentialBackend& f, bool on) { f.fail_get(on); }, true, false, false},
        Switch{"set", [](FakeCredentialBackend& f, bool on) { f.fail_set(on); }, false, true, false},
        Switch{"remove", [](FakeCredentialBackend& f, bool on) { f.fail_remove(on); }, false, false, true},
        Switch{"locked", [](FakeCredentialBackend& f, bool on) { f.lock(on); }, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeCredentialBackend, CountsCallsThroughTheInterfaceOnly) {
  FakeCredentialBackend fake;
  fake.put("svc", "key", "v");
  (void)fake.peek("svc", "key");
  EXPECT_EQ(fake.calls().get + fake.calls().set + fake.calls().remove, 0);

  fake.lock();
  (void)fake.get("svc", "key");  // failed calls count too
  fake.lock(false);
  (void)fake.get("svc", "key");
  (void)fake.set("svc", "key", "w");
  (void)fake.remove("svc", "key");
  (void)fake.remove("svc", "key");
  EXPECT_EQ(fake.calls().get, 2);
  EXPECT_EQ(fake.calls().set, 1);
  // The second remove found nothing to delete and is counted all the same.
  EXPECT_EQ(fake.calls().remove, 2);
  fake.reset_calls();
  EXPECT_EQ(fake.calls().get, 0);
}

}  // namespace
}  // namespace pelko::testing
