// The Secret Service backend against a real gnome-keyring on a private bus.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "keyring_fixture.hpp"
#include "platform/base/log.hpp"
#include "run_child.hpp"

namespace pelko::testing {
namespace {

using credentials::Lookup;

// Entries in any collection carrying exactly these attributes (locked ones included).
int count_entries(const std::string& service, const std::string& account) {
  // GLib reports errors through this pointer. It has to start as null, is filled in only on
  // failure, and then belongs to the caller, who frees it.
  GError* error = nullptr;
  SecretService* store = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (store == nullptr) {
    ADD_FAILURE() << "no Secret Service: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    // No caller expects -1, so a count that could not be taken also fails the caller's own
    // comparison and cannot pass for "no entries".
    return -1;
  }
  // Created without destroy functions, the table only borrows its keys and values. The strings
  // must outlive the search, and the unref below frees the table alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // The null schema matches on the two attributes alone, whatever schema an item names.
  // SECRET_SEARCH_ALL asks for each match; without it the search stops at the first, and a
  // duplicate entry would still count as 1.
  GList* items = secret_service_search_sync(store, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  const int count = error ? -1 : static_cast<int>(g_list_length(items));
  if (error) {
    ADD_FAILURE() << "search failed: " << error->message;
    g_error_free(error);
  }
  // Frees the list and drops the reference held on each item. An empty result is a null list,
  // which is fine here.
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(store);
  return count;
}

// The name serves as the account and as the suffix of the test's name, so it must be unique and
// keep to letters, digits and underscores, as gtest requires.
struct StoredValue {
  const char* name;
  std::string secret;
};
// Names the case in test output; the value itself is never printed.
void PrintTo(const StoredValue& value, std::ostream* os) { *os << value.name; }

// KeyringTest derives from the plain Test class, so the parameter comes in through
// WithParamInterface. Each value thus gets the fixture's own service name and its clean-up.
class RoundTrip : public KeyringTest, public ::testing::WithParamInterface<StoredValue> {};

TEST_P(RoundTrip, ReadsBackExactlyWhatWasStored) {
  // account() notes the name before anything is stored, so TearDown deletes the entry even when an
  // assertion ends the test early.
  const std::string acct = account(GetParam().name);
  ASSERT_TRUE(backend_.set(service_, acct, GetParam().secret)) << "store failed";
  Lookup found = backend_.get(service_, acct);
  // Stops here unless a value was found, because the next line reads the secret. The error text is
  // fetched only for a failed look-up; an absent one has no error to describe.
  ASSERT_TRUE(found.is_present()) << credentials::to_string(found.outcome())
                                  << (found.is_failed() ? ": " + found.error().long_form() : "");
  EXPECT_EQ(found.secret().view(), GetParam().secret);
}

// The utf8 value mixes two-, three- and four-byte sequences, and the long one is 8192 bytes.
// Together with the empty string they cover values that a store could cut, re-encode or take for
// missing.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundTrip,
    ::testing::Values(StoredValue{"ascii", "sk-test-ABCdef123_-.~"},
                      StoredValue{"utf8", "p\u00e4ssw\u00f6rd \u5bc6\u7801 \U0001F511"},
                      StoredValue{"hex_key", "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                      StoredValue{"empty", ""},  // an empty value is present, not absent
                      StoredValue{"long", std::string(8192, 'k')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyringTest, OverwriteReplacesTheValueInsteadOfAddingAnEntry) {
  const std::string acct = account("api_key");
  ASSERT_TRUE(backend_.set(service_, acct, "first"));
  ASSERT_TRUE(backend_.set(service_, acct, "second"));
  Lookup found = backend_.get(service_, acct);
  ASSERT_TRUE(found.is_present());
  EXPECT_EQ(found.secret().view(), "second");
  // Reading back "second" would not reveal an old entry left beside the new one, so the entries
  // are counted in the store itself.
  EXPECT_EQ(count_entries(service_, acct), 1);
}

TEST_F(KeyringTest, EntriesAreKeptApartByServiceAndAccount) {
  const std::string acct = account("stored");
  ASSERT_TRUE(backend_.set(service_, acct, "value"));
  EXPECT_TRUE(backend_.get(service_, "never_stored").is_absent());
  // Same account, different service: a look-up that matched on the account alone would find the
  // value here.
  EXPECT_TRUE(backend_.get(service_ + ".other", acct).is_absent());
  EXPECT_TRUE(backend_.get(service_, acct).is_present());
}

TEST_F(KeyringTest, RemoveDeletesAndRemovingNothingSucceeds) {
  const std::string acct = account("to_remove");
  ASSERT_TRUE(backend_.set(service_, acct, "value"));
  ASSERT_TRUE(backend_.remove(service_, acct));
  EXPECT_TRUE(backend_.get(service_, acct).is_absent());
  // Asks libsecret directly, so the check does not rest on the backend's own get.
  EXPECT_EQ(count_entries(service_, acct), 0);
  // Already gone, and never there.
  EXPECT_TRUE(backend_.remove(service_, acct));
  EXPECT_TRUE(backend_.remove(service_, "never_stored"));
}

TEST_F(KeyringTest, UsersFindEntriesBySearchingTheServiceAttribute) {
  const std::string acct = account("openai_api_key");
  ASSERT_TRUE(backend_.set(service_, acct, "visible-to-the-user"));
  // The service name alone is the search term, as a user would type it. run_child joins standard
  // output and standard error, so the text below is found whichever stream the tool writes it to.
  const ChildRun run = run_child({"secret-tool", "search", "--all", "service", service_});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("label = " + service_ + " (" + acct + ")"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("attribute.service = " + service_), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("attribute.account = " + acct), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("schema = com.dovrane.pelko.Credential"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("secret = visible-to-the-user"), std::string::npos) << run.output;
}

// An item with our two attributes but not our schema (planted by another
// program, or typed by hand) is not ours: it is neither read nor deleted. One
// that names our schema is.
TEST_F(KeyringTest, OnlyEntriesOfOurSchemaAreTakenForOurs) {
  const std::string acct = account("planted");
  // The pipe needs a shell, which run_child does not start by itself, hence bash -c. printf %s
  // adds no newline, so the stored value equals the argument exactly. The values are placed
  // between single quotes and so must not contain one.
  const auto store = [&](const std::string& extra, const std::string& value) {
    const std::string script = "printf %s '" + value + "' | secret-tool store --label=planted " + extra +
                               " service '" + service_ + "' account '" + acct + "'";
    const ChildRun run = run_child({"bash", "-c", script});
    ASSERT_EQ(run.status, 0) << run.output;
  };
  store("", "planted by another program");
  EXPECT_TRUE(backend_.get(service_, acct).is_absent());
  EXPECT_TRUE(backend_.remove(service_, acct));
  const ChildRun still = run_child({"secret-tool", "lookup", "service", service_, "account", acct});
  EXPECT_EQ(still.output, "planted by another program") << "another program's item is left alone";

  // libsecret keeps a schema's name in the xdg:schema attribute, so setting it by hand marks the
  // item as one of that schema.
  store("xdg:schema com.dovrane.pelko.Credential", "typed by hand");
  Lookup found = backend_.get(service_, acct);
  ASSERT_TRUE(found.is_present()) << credentials::to_string(found.outcome());
  EXPECT_EQ(found.secret().view(), "typed by hand");
  EXPECT_TRUE(backend_.remove(service_, acct));
  // The backend passes over an item without the schema, and TearDown deletes through the backend,
  // so the first planted item has to be cleared by its attributes here.
  run_child({"secret-tool", "clear", "service", service_, "account", acct});
}

TEST_F(KeyringTest, AnEntryHoldingBinaryDataIsAFailureNotAbsent) {
  const std::string acct = account("binary");
  // The entry is written through libsecret because the backend's own set refuses such bytes, as
  // the next test shows.
  GError* error = nullptr;
  SecretService* store = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(store, nullptr) << (error ? error->message : "?");
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(acct.c_str()));
  // Without the schema name the backend would not take the item for its own and would report it
  // absent, so the failure path would not be reached.
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("com.dovrane.pelko.Credential"));
  // Four bytes that are not valid UTF-8, under a content type that is not text.
  SecretValue* value = secret_value_new("\xff\xfe\x01\x02", 4, "application/octet-stream");
  const gboolean stored = secret_service_store_sync(store, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                                    "binary", value, nullptr, &error);
  // Everything is released before the assertion, which would leave the function on failure.
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(store);
  ASSERT_TRUE(stored) << (error ? error->message : "?");

  Lookup found = backend_.get(service_, acct);
  ASSERT_TRUE(found.is_failed()) << credentials::to_string(found.outcome());
  EXPECT_EQ(found.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(found.error().long_form().find("not text"), std::string::npos) << found.error().long_form();
}

TEST_F(KeyringTest, RejectsWhatTheStoreWouldCorruptAndStoresNothing) {
  // Turns success into an empty optional, so a set that wrongly succeeds shows up as a mismatch
  // and error() is not read from a good status.
  const auto kind = [](const Status& s) { return s ? std::optional<ErrorKind>() : s.error().kind(); };
  const std::string acct = account("rejected");
  // The length of 7 carries the NUL and the text behind it into the string; without it only "abc"
  // would be tested.
  const std::string with_nul("abc\0def", 7);
  EXPECT_EQ(kind(backend_.set(service_, acct, with_nul)), ErrorKind::InvalidData);
  EXPECT_EQ(kind(backend_.set(service_, acct, "\xff\xfe")), ErrorKind::InvalidData);
  EXPECT_EQ(kind(backend_.set(service_, "", "value")), ErrorKind::InvalidData);
  Lookup unnamed = backend_.get("", acct);
  ASSERT_TRUE(unnamed.is_failed());
  EXPECT_EQ(unnamed.error().kind(), ErrorKind::InvalidData);
  // Neither of the two values refused under this account may have left an entry behind.
  EXPECT_EQ(count_entries(service_, acct), 0);
}

TEST_F(KeyringTest, LogsNeverContainTheSecret) {
  const std::string acct = account("logged");
  const std::string secret = "sk-do-not-log-7f3a9c";
  // Has to exist before the first backend call, so that the lines of all three operations are
  // captured.
  log::Capture capture(log::Level::Trace);
  ASSERT_TRUE(backend_.set(service_, acct, secret));
  ASSERT_TRUE(backend_.get(service_, acct).is_present());
  ASSERT_TRUE(backend_.remove(service_, acct));
  const auto lines = capture.lines();
  // With no lines captured the loop below would pass without checking anything.
  EXPECT_FALSE(lines.empty()) << "the backend logs its operations at debug level";
  for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_FALSE(capture.contains(secret));
}

}  // namespace
}  // namespace pelko::testing
