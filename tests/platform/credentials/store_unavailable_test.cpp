// A credential store that cannot answer (no bus, no Secret Service, a locked
// keyring) must read as a failure, never as "nothing stored". libsecret keeps
// its bus connection for the life of the process, so each case runs this test
// binary again in a child process with the environment it needs; the child
// registers one extra test (CredentialChild.<mode>) and runs only that.

#include "support/temp_dir.hpp"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/credentials/secret_service_backend.hpp"
#include "run_child.hpp"

namespace pelko::testing {
namespace {

namespace fs = std::filesystem;
using credentials::Lookup;
using credentials::SecretServiceBackend;

constexpr const char* kChildVariable = "PELKO_CREDENTIALS_CHILD";
constexpr const char* kService = "com.dovrane.pelko.test.unavailable";

void expect_unavailable(const Lookup& found) {
  ASSERT_TRUE(found.is_failed()) << "got " << credentials::to_string(found.outcome());
  EXPECT_EQ(found.error().kind(), ErrorKind::Unavailable);
  EXPECT_NE(found.error().long_form().find("credential store"), std::string::npos) << found.error().long_form();
}

void expect_unavailable(const Status& status, const char* what) {
  ASSERT_FALSE(status) << what << " succeeded";
  EXPECT_EQ(status.error().kind(), ErrorKind::Unavailable) << status.error().long_form();
  EXPECT_NE(status.error().long_form().find("credential store"), std::string::npos) << status.error().long_form();
}

// Child: no Secret Service can be reached.
void no_store_body() {
  SecretServiceBackend backend;
  expect_unavailable(backend.get(kService, "account"));
  expect_unavailable(backend.set(kService, "account", "value"), "set");
  expect_unavailable(backend.remove(kService, "account"), "remove");
}

// Child, in a private session with an unlocked keyring: lock it, then ask.
// No prompt can be shown there, so unlocking fails at once.
void locked_body() {
  SecretServiceBackend backend;
  ASSERT_TRUE(backend.set(kService, "stored", "value"));

  GError* error = nullptr;
  SecretService* store = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(store, nullptr) << (error ? error->message : "?");
  SecretCollection* collection =
      secret_collection_for_alias_sync(store, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* to_lock = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(store, to_lock, nullptr, nullptr, &error);
  g_list_free(to_lock);
  ASSERT_EQ(locked, 1) << (error ? error->message : "?");

  for (const char* account : {"stored", "never_stored"}) {
    SCOPED_TRACE(account);
    const Lookup found = backend.get(kService, account);
    expect_unavailable(found);
    if (found.is_failed()) {
      EXPECT_NE(found.error().long_form().find("locked"), std::string::npos) << found.error().long_form();
    }
    expect_unavailable(backend.remove(kService, account), "remove");
  }
  expect_unavailable(backend.set(kService, "stored", "new value"), "set");
  expect_unavailable(backend.set(kService, "new", "value"), "set");

  // The failed remove really left the entry alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("stored"));
  GList* items = secret_service_search_sync(store, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(g_list_length(items), 1u);
  EXPECT_TRUE(items != nullptr && secret_item_get_locked(SECRET_ITEM(items->data)));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  g_object_unref(store);
}

class ChildCase : public ::testing::Test {
 public:
  explicit ChildCase(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// Registered only in the child, so ordinary runs neither list nor skip it.
const bool kChildRegistered = [] {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr) return false;
  const std::string name(mode);
  void (*body)() = name == "locked" ? locked_body : no_store_body;
  ::testing::RegisterTest("CredentialChild", mode, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ChildCase* { return new ChildCase(body); });
  return true;
}();

using pelko::testing::TempDir;

// Runs CredentialChild.<mode> in a child (behind `prefix`) and expects it to pass.
void expect_child_passes(const std::string& mode, std::vector<std::string> prefix, EnvChanges env = {}) {
  prefix.push_back(self_path());
  prefix.push_back("--gtest_filter=CredentialChild." + mode);
  env.emplace_back(kChildVariable, mode);
  const ChildRun run = run_child(prefix, env);
  EXPECT_EQ(run.status, 0) << run.output;
  // A filter that matched nothing would pass too.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

TEST(CredentialStoreUnavailable, NothingListensAtTheBusAddress) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  expect_child_passes("no_store", {},
                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}});
}

TEST(CredentialStoreUnavailable, NoSessionBusAtAll) {
  // Without DISPLAY, GIO cannot autolaunch a bus either.
  expect_child_passes("no_store", {},
                      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}});
}

TEST(CredentialStoreUnavailable, BusWithoutASecretService) {
  // A private bus that knows no services to start, so nothing provides
  // org.freedesktop.secrets.
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path config = dir.path() / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  expect_child_passes("no_store", {"dbus-run-session", "--config-file=" + config.string(), "--"});
}

TEST(CredentialStoreUnavailable, LockedKeyring) {
  const std::string with_keyring = std::string(PELKO_SOURCE_DIR) + "/tests/support/with-keyring";
  expect_child_passes("locked", {with_keyring});
}

}  // namespace
}  // namespace pelko::testing
