/*
 * Checks how the database key and the API keys of providers are kept in a credential store. An
 * entry is found by a service, which follows the keyring profile variable, and an account, which
 * is fixed for the database key and built from tenant, domain and provider for an API key. Most
 * tests use a new FakeCredentialBackend, whose peek, size and calls show what was really stored,
 * whatever the functions return; the last one uses the desktop keyring. Throughout,
 * load_or_create_db_key may create a key only when the store answers that there is none, not when
 * reading fails or the stored key is malformed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base/log.hpp"
#include "platform/credentials/secret_service_backend.hpp"
#include "platform/process/run.hpp"
#include "secrets/secrets.hpp"
#include "platform/sql/key.hpp"
#include "support/fake_credentials.hpp"

namespace pelko::secrets {
namespace {

using testing::FakeCredentialBackend;

// Repeats whole pieces, so the result has n times the bytes of s: a two-byte character repeated 32
// times gives 64 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names the keyring profile (null: none) while it lives, then puts back the
// test process's own.
class KeyringProfile {
 public:
  // The old value is copied before the variable changes, since the pointer from getenv may no
  // longer be valid after setenv. A null name removes the variable, while "" leaves it set but
  // empty. The change holds for the whole process, so two profiles must be nested, not overlapped.
  explicit KeyringProfile(const char* name) {
    if (const char* before = std::getenv(KEYRING_PROFILE_VARIABLE)) before_ = before;
    if (name != nullptr) ::setenv(KEYRING_PROFILE_VARIABLE, name, 1);
    else ::unsetenv(KEYRING_PROFILE_VARIABLE);
  }
  ~KeyringProfile() {
    if (before_) ::setenv(KEYRING_PROFILE_VARIABLE, before_->c_str(), 1);
    else ::unsetenv(KEYRING_PROFILE_VARIABLE);
  }
  // A copy would put the old value back a second time, perhaps while another profile is in use.
  KeyringProfile(const KeyringProfile&) = delete;
  KeyringProfile& operator=(const KeyringProfile&) = delete;

 private:
  // No value means the variable was not set before, which is different from having been set to an
  // empty string; the destructor restores whichever it was.
  std::optional<std::string> before_;
};

// An unset and an empty variable both mean the default service. Any other name is appended after a
// colon as it stands, including the space in "dev build".
TEST(KeyringProfiles, EachProfileKeepsItsKeysUnderAServiceOfItsOwn) {
  const struct {
    const char* profile;
    const char* service;
  } cases[] = {
      {nullptr, "com.dovrane.pelko"},
      {"", "com.dovrane.pelko"},
      {"work", "com.dovrane.pelko:work"},
      {"dev build", "com.dovrane.pelko:dev build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    // It needs a name to live until the end of the loop body; an unnamed object would restore the
    // variable at once, and the calls below would use the wrong service.
    const KeyringProfile profile(c.profile);
    EXPECT_EQ(service(), c.service);
    FakeCredentialBackend store;
    auto key = load_or_create_db_key(store);
    ASSERT_TRUE(key) << key.error().long_form();
    ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "openai", "sk-profile"));
    // The lookups use the service written out in the table, so they do not rely on service() being
    // right. The size of 2 then shows that nothing was stored under another service as well.
    EXPECT_EQ(store.peek(c.service, DB_KEY_ACCOUNT), std::string(key->view()));
    EXPECT_EQ(store.peek(c.service, "local:summary:openai:api_key"), "sk-profile");
    EXPECT_EQ(store.size(), 2u);
  }
}

// Every earlier version kept its keys under "com.dovrane.pelko" alone: without
// a profile they are the user's keys, as they were; a named profile never
// reads, replaces or deletes them.
TEST(KeyringProfiles, TheDefaultProfileHasTheKeysEarlierVersionsStoredAndANamedOneNeverTouchesThem) {
  FakeCredentialBackend store;
  const std::string earlier_key = repeat("c", 64);
  // Service and accounts are spelled out instead of taken from service() and DB_KEY_ACCOUNT: if
  // one of those changed, keys already stored would no longer be found, and this test would fail.
  store.put("com.dovrane.pelko", "db-key", earlier_key);
  store.put("com.dovrane.pelko", "local:summary:openai:api_key", "sk-earlier");
  {
    const KeyringProfile none(nullptr);
    auto key = load_or_create_db_key(store);
    ASSERT_TRUE(key) << key.error().long_form();
    EXPECT_EQ(key->view(), earlier_key);
    auto api_key = load_api_key(store, "local", CredentialDomain::Summary, "openai");
    ASSERT_TRUE(api_key && api_key->has_value());
    EXPECT_EQ((*api_key)->view(), "sk-earlier");
  }
  {
    const KeyringProfile work("work");
    // A successful Result with an empty optional means the store was read and has no key for this
    // profile. A store that cannot be read gives a failed Result instead.
    auto none = load_db_key(store);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto own = load_or_create_db_key(store);
    ASSERT_TRUE(own) << own.error().long_form();
    EXPECT_NE(own->view(), earlier_key);
    auto no_api_key = load_api_key(store, "local", CredentialDomain::Summary, "openai");
    ASSERT_TRUE(no_api_key);
    EXPECT_FALSE(no_api_key->has_value());
    // Storing, deleting and generating are each done under the named profile, on the same accounts
    // as the earlier keys. The checks after the block show that the default service's entries
    // survived all three.
    ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "openai", "sk-work"));
    ASSERT_TRUE(delete_api_key(store, "local", CredentialDomain::Summary, "openai"));
    ASSERT_TRUE(generate_db_key(store));
  }
  EXPECT_EQ(store.peek("com.dovrane.pelko", "db-key"), earlier_key);
  EXPECT_EQ(store.peek("com.dovrane.pelko", "local:summary:openai:api_key"), "sk-earlier");
}

// A usable key is exactly 64 hexadecimal digits. Both loads must refuse anything else with the
// same message, and the entry must stay unwritten so that it can still be examined or restored.
TEST(DbKey, MalformedStoredKeysAreRefusedAndLeftAlone) {
  struct Case {
    std::string stored;
    // The length given in the message, counted in bytes. A length of 64 means the size was right
    // and the digits were not. An empty entry is reported as malformed with 0, not taken as
    // absent, so no new key is made for it.
    std::size_t reported;
  };
  const Case cases[] = {
      {repeat("a", 63), 63},
      {repeat("a", 65), 65},
      {repeat("a", 63) + "g", 64},
      {repeat("a", 62) + " a", 64},
      {repeat("\xC3\xA9", 32), 64},  // 32 two-byte characters: 64 bytes, not digits
      {"", 0},
  };
  for (const auto& c : cases) {
    FakeCredentialBackend store;
    store.put(service(), DB_KEY_ACCOUNT, c.stored);
    const std::string expected = fmt::format(
        "secrets: the stored database key is malformed ({} chars); refusing to proceed so existing encrypted data is "
        "not lost. Restore the OS keychain entry or the pre-encryption backup.",
        c.reported);
    auto created = load_or_create_db_key(store);
    ASSERT_FALSE(created) << c.stored;
    EXPECT_EQ(created.error().long_form(), expected);
    auto loaded = load_db_key(store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().long_form(), expected);
    EXPECT_EQ(store.calls().set, 0);
    EXPECT_EQ(store.peek(service(), DB_KEY_ACCOUNT), c.stored);
  }
}

// Four characters 16 times make the 64 digits. The key comes back as stored, not changed to lower
// case, although newly generated keys have no capitals.
TEST(DbKey, MixedCaseKeyIsAcceptedUnchanged) {
  FakeCredentialBackend store;
  const std::string key = repeat("aB3f", 16);
  store.put(service(), DB_KEY_ACCOUNT, key);
  EXPECT_EQ(load_or_create_db_key(store)->view(), key);
  EXPECT_EQ((*load_db_key(store))->view(), key);
}

TEST(DbKey, CreatedOnceWhenAbsentAndNeverByTheReadOnlyLoad) {
  FakeCredentialBackend store;
  auto none = load_db_key(store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(store.calls().set, 0);

  // Capturing starts before the key is created, so the lines searched below include the one that
  // announces it.
  log::Capture capture(log::Level::Info);
  auto first = load_or_create_db_key(store);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_TRUE(sql::Key::well_formed(first->view()));
  // Checked separately because a key with capitals is also accepted when loaded, so being well
  // formed does not prove lower case.
  EXPECT_EQ(std::string(first->view()).find_first_of("ABCDEF"), std::string::npos);
  auto second = load_or_create_db_key(store);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->view(), second->view());
  // Two calls but one write: the second call found the stored key and returned it.
  EXPECT_EQ(store.calls().set, 1);
  EXPECT_TRUE(capture.contains("generated a new database encryption key and stored it in the OS credential store"));
  // The announcement may say that a key was made, but the key itself must not appear in any
  // captured line.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(first->view()), std::string::npos);
}

// A locked store and a failing read must not be mistaken for an absent key. A new key could not
// decrypt a database written with the old one. The creating load also says that it refuses to open
// the database unencrypted; the read-only load reports just the failed read.
TEST(DbKey, AnUnreadableStoreNeverLeadsToANewKey) {
  for (bool locked : {true, false}) {
    FakeCredentialBackend store;
    if (locked) {
      store.lock();
    } else {
      store.fail_get();
    }
    auto created = load_or_create_db_key(store);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(),
              "secrets: failed to read the database encryption key from the OS credential store (it may be locked or "
              "unavailable); refusing to open the database unencrypted");
    auto loaded = load_db_key(store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "secrets: failed to read the database encryption key from the OS credential store");
    EXPECT_EQ(store.calls().set, 0);
    EXPECT_EQ(store.size(), 0u);
  }
}

// A key that could not be stored must not be handed out: a database encrypted with it could not be
// opened once the process had ended.
TEST(DbKey, AFailedWriteReturnsNoKey) {
  FakeCredentialBackend store;
  store.fail_set();
  auto created = load_or_create_db_key(store);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "secrets: failed to store a newly generated database encryption key in the OS credential store");
  EXPECT_EQ(store.size(), 0u);
}

// A key that was never stored gives no value, while a stored empty key gives a value that is
// empty. Storing again replaces the old key, so the last one is read.
TEST(ApiKey, AbsentEmptyAndOverwrittenKeysAreToldApart) {
  FakeCredentialBackend store;
  auto never = load_api_key(store, "local", CredentialDomain::Summary, "openai");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->has_value());

  ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "openai", ""));
  auto empty = load_api_key(store, "local", CredentialDomain::Summary, "openai");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // Debug level is needed because the expected line is logged at DEBUG. Both keys begin with
  // "sk-", so a single search shows that neither was logged.
  log::Capture capture(log::Level::Debug);
  ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "openai", "sk-first"));
  ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "openai", "sk-second"));
  EXPECT_EQ((*load_api_key(store, "local", CredentialDomain::Summary, "openai"))->view(), "sk-second");
  EXPECT_TRUE(capture.contains(
      "DEBUG app_lib::secrets: stored API key in OS credential store provider=openai domain=summary tenant_id=local"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;

  // The same token under the other domain is its own entry.
  ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Transcript, "openai", "sk-transcript"));
  EXPECT_EQ(store.peek(service(), "local:summary:openai:api_key"), "sk-second");
  EXPECT_EQ(store.peek(service(), "local:transcript:openai:api_key"), "sk-transcript");
  ASSERT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "custom-openai", "k"));
  EXPECT_EQ(store.peek(service(), "local:summary:custom-openai:api_key"), "k");
}

TEST(ApiKey, LimitsAndStoreFailuresGiveTheirMessages) {
  FakeCredentialBackend store;
  // 1,280 UTF-16 units fit; one more does not. A four-byte character counts twice.
  EXPECT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "p", std::string(1280, 'k')));
  auto too_long = store_api_key(store, "local", CredentialDomain::Summary, "p", std::string(1281, 'k'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "secrets: failed to write the API key for provider 'p' (summary) to the OS credential store");
  // 641 characters of two units each make 1,282 and are refused; 640 make exactly 1,280 and fit.
  // Those 640 take 2,560 bytes, so a limit counted in bytes would wrongly refuse them.
  EXPECT_FALSE(store_api_key(store, "local", CredentialDomain::Summary, "p", repeat("\xF0\x9F\x94\x91", 641)));
  EXPECT_TRUE(store_api_key(store, "local", CredentialDomain::Summary, "p", repeat("\xF0\x9F\x94\x91", 640)));

  // No failure has been set on the store yet, so the length of the provider name alone causes this
  // error. It has its own message, different from the one for a failed read below.
  const std::string long_provider(600, 'x');
  auto opened = load_api_key(store, "local", CredentialDomain::Transcript, long_provider);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            fmt::format("secrets: could not open the OS credential store for provider '{}' (transcript). Your system "
                        "keychain may be locked or unavailable.",
                        long_provider));

  store.fail_get();
  auto read = load_api_key(store, "local", CredentialDomain::Transcript, "groq");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "secrets: failed to read the API key for provider 'groq' (transcript) from the OS credential store");
  // The store's own error must stay attached as the cause, since the message names only the
  // provider and the domain.
  ASSERT_NE(read.error().cause(), nullptr);
}

// Against the real Secret Service of the test session, under the test
// process's keyring profile.
TEST(DbKeyInKeyring, CreatedOnceStableAndFindableByTheDesktopTools) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session (run through scripts/test)";
  credentials::SecretServiceBackend keyring;
  // A key left by a run that stopped early would be loaded instead of created, so the entry is
  // removed first. The removal at the end is not reached when an assertion fails before it.
  ASSERT_TRUE(keyring.remove(service(), DB_KEY_ACCOUNT));
  auto first = load_or_create_db_key(keyring);
  ASSERT_TRUE(first) << first.error().long_form();
  auto again = load_db_key(keyring);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->view(), first->view());

  // Looks the key up from outside the process by its service and account attributes. The output is
  // compared whole, so the stored secret must be the digits alone, without any wrapping.
  process::Command cmd("secret-tool");
  cmd.args({"lookup", "service", service(), "account", DB_KEY_ACCOUNT});
  auto out = process::run(cmd, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().long_form();
  EXPECT_EQ(out->stdout_data, first->view());
  ASSERT_TRUE(keyring.remove(service(), DB_KEY_ACCOUNT));
}

}  // namespace
}  // namespace pelko::secrets
