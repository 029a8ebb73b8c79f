// The start-up sweep of plaintext API keys left in the settings rows by older
// versions: every key column and the custom endpoint's document, and that a
// key leaves the database only once the credential store holds it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "database_test_support.hpp"

#include <atomic>
#include <functional>
#include <thread>

namespace pelko::database::repositories {
namespace {

using dbtest::OpenDatabaseFixture;
using secrets::CredentialDomain;

// Every summary key column the sweep covers: today's and the legacy-only ones.
std::vector<ProviderKeyColumn> summary_columns() {
  // Joins both constant tables, so seeding and checking loop over the same columns. A column added
  // to either one is then covered here, but the totals 12 and 11 expected below have to be raised
  // by hand.
  std::vector<ProviderKeyColumn> all(std::begin(kSummaryKeyColumns), std::end(kSummaryKeyColumns));
  all.insert(all.end(), std::begin(kLegacyOnlySummaryKeyColumns), std::end(kLegacyOnlySummaryKeyColumns));
  return all;
}

// The tests seed rows through the pool, run the sweep and then compare both sides of a move: the
// row, read with column(), and the credential store, read with stored_key().
class LegacyKeysTest : public OpenDatabaseFixture {
 protected:
  // The value differs by domain as well as by provider because a provider such as groq has a
  // column in both tables; a key filed under the wrong domain then shows up as a mismatch.
  std::string plaintext(std::string_view provider, CredentialDomain domain) {
    return fmt::format(" {}-{}-key ", secrets::to_text(domain), provider);  // blanks are part of a key
  }

  // Both settings rows with a plaintext key in every key column.
  void seed_all_plaintext(const std::optional<std::string>& custom_config = std::nullopt) {
    // The row has to exist before the loop: an UPDATE that matches no row still succeeds, so the
    // assertions below would not notice that nothing was seeded.
    exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'm', 'w')");
    for (const auto& [provider, col] : summary_columns()) {
      // A bound parameter can stand for a value but not for a column name, so the name is
      // formatted into the statement, in quotes, and only the key is bound. A failed ASSERT here
      // leaves this helper, not the test that called it.
      ASSERT_TRUE(pool().execute(fmt::format("UPDATE settings SET \"{}\" = ? WHERE id = '1'", col),
                                 plaintext(provider, CredentialDomain::Summary)));
    }
    // Without a document the custom endpoint column is not touched, so the sweep has only the key
    // columns to move.
    if (custom_config) {
      ASSERT_TRUE(pool().execute("UPDATE settings SET customOpenAIConfig = ? WHERE id = '1'", *custom_config));
    }
    exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'm')");
    for (const auto& [provider, col] : kTranscriptKeyColumns) {
      ASSERT_TRUE(pool().execute(fmt::format("UPDATE transcript_settings SET \"{}\" = ? WHERE id = '1'", col),
                                 plaintext(provider, CredentialDomain::Transcript)));
    }
  }

  // Runs the sweep directly on the open pool, with the fixture's store, so a test can break the
  // store first and read the returned count, which the sweep inside an open only logs.
  Result<std::uint64_t> purge() { return SettingsRepository::purge_legacy_plaintext_api_keys(pool(), ctx_, store_); }

  // Resolves to the workspace "local", as the expected log lines show. The sweep is limited to
  // this context's workspace, so another tenant would find none of the seeded rows.
  AuthContext ctx_ = resolve_auth_context();
};

TEST_F(LegacyKeysTest, EveryPlaintextKeyMovesToTheCredentialStoreAndOnlyTheMarkerStays) {
  seed_all_plaintext(R"({"endpoint":"https://llm.example/v1","apiKey":"sk-custom","model":"m1","maxTokens":512,)"
                     R"("temperature":0.7,"topP":0.9})");
  log::Capture capture;
  auto count = purge();
  ASSERT_TRUE(count) << count.error().message();
  // Eleven key columns over the two tables, plus the key inside the custom endpoint's document.
  EXPECT_EQ(*count, 12u);

  for (const auto& [provider, col] : summary_columns()) {
    EXPECT_EQ(column("settings", col), std::string("keychain:v1")) << col;
    // The stored key must equal the seeded one with its leading and trailing blanks; a move that
    // trimmed it would fail here.
    EXPECT_EQ(stored_key(CredentialDomain::Summary, provider), plaintext(provider, CredentialDomain::Summary));
  }
  for (const auto& [provider, col] : kTranscriptKeyColumns) {
    EXPECT_EQ(column("transcript_settings", col), std::string("keychain:v1")) << col;
    EXPECT_EQ(stored_key(CredentialDomain::Transcript, provider), plaintext(provider, CredentialDomain::Transcript));
  }
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string("sk-custom"));
  // Compared as exact text: only apiKey changes, to null, while the other five fields keep their
  // values and their order.
  EXPECT_EQ(column("settings", "customOpenAIConfig"),
            std::string(R"({"endpoint":"https://llm.example/v1","apiKey":null,"model":"m1","maxTokens":512,)"
                        R"("temperature":0.7,"topP":0.9})"));

  EXPECT_EQ(dbtest::count_lines(capture,
                                "INFO app_lib::database::repositories::setting: migrated a legacy plaintext "
                                "API key from SQLite into the OS credential store provider=groq "
                                "domain=Transcript workspace_id=local"),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture,
                                "INFO app_lib::database::repositories::setting: migrated legacy custom "
                                "OpenAI key to the OS credential store workspace_id=local"),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture,
                                "INFO app_lib::database::repositories::setting: startup: removed legacy "
                                "plaintext API keys from SQLite count=12"),
            1u);

  // A second sweep finds nothing and says nothing.
  log::Capture quiet;
  // value_or(99) turns an error into a number no sweep here returns, so a failed sweep cannot pass
  // as one that found nothing.
  EXPECT_EQ(purge().value_or(99), 0u);
  EXPECT_EQ(dbtest::count_lines(quiet, "startup: removed legacy"), 0u);
}

// A key the store does not confirm stays in the (encrypted) database and is
// moved at the next open.
TEST_F(LegacyKeysTest, AKeyTheStoreDoesNotConfirmStaysAndIsMovedAtTheNextOpen) {
  // One way for the store to fail. The function is called with true before the sweep and with
  // false before the reopening, so the same case also shows the recovery.
  struct Case {
    const char* name;
    std::function<void(pelko::testing::FakeCredentialBackend&, bool)> fail;
  };
  // In the last case the write itself succeeds and only reading back fails. The plaintext must
  // stay then too, so a successful set alone is not enough to clear the row.
  const std::vector<Case> cases = {
      {"writes refused", [](auto& s, bool on) { s.fail_set(on); }},
      {"store locked", [](auto& s, bool on) { s.lock(on); }},
      {"written but not readable back", [](auto& s, bool on) { s.fail_get(on); }},
  };
  const std::string custom = R"({"endpoint":"https://llm.example/v1","apiKey":"sk-custom","model":"m1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended with markers in the rows, which a sweep skips; fresh rows give each
    // case its plaintext again.
    exec("DELETE FROM settings");
    exec("DELETE FROM transcript_settings");
    seed_all_plaintext(custom);

    c.fail(store_, true);
    log::Capture capture;
    auto count = purge();
    // An unusable store is not an error of the sweep: it succeeds with a count of 0, and the
    // failure shows only in the warnings and in the rows left as they were.
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 0u);
    for (const auto& [provider, col] : summary_columns()) {
      EXPECT_EQ(column("settings", col), plaintext(provider, CredentialDomain::Summary)) << col;
    }
    for (const auto& [provider, col] : kTranscriptKeyColumns) {
      EXPECT_EQ(column("transcript_settings", col), plaintext(provider, CredentialDomain::Transcript)) << col;
    }
    EXPECT_EQ(column("settings", "customOpenAIConfig"), custom);
    // One warning for each key column, eleven in all; the custom document has a warning of its own
    // below, which makes up the twelve.
    EXPECT_EQ(dbtest::count_lines(capture,
                                  "WARN app_lib::database::repositories::setting: kept a legacy plaintext "
                                  "API key in SQLite; OS credential store unavailable, the move is retried "
                                  "at the next start"),
              11u);
    EXPECT_EQ(dbtest::count_lines(capture,
                                  "WARN app_lib::database::repositories::setting: kept legacy custom OpenAI "
                                  "key in SQLite; OS credential store unavailable, the move is retried at "
                                  "the next start workspace_id=local"),
              1u);
    EXPECT_EQ(dbtest::count_lines(capture, "startup: removed legacy"), 0u);

    // The next open, with the store back, moves every key.
    c.fail(store_, false);
    log::Capture reopened;
    // No purge() here: opening the manager runs the sweep itself, and the manager logs the total.
    open_manager();
    EXPECT_EQ(dbtest::count_lines(reopened,
                                  "INFO app_lib::database::manager: Removed 12 legacy plaintext API key(s) "
                                  "from SQLite"),
              1u);
    EXPECT_EQ(column("settings", "groqApiKey"), std::string("keychain:v1"));
    EXPECT_EQ(column("transcript_settings", "groqApiKey"), std::string("keychain:v1"));
    EXPECT_EQ(stored_key(CredentialDomain::Transcript, "groq"), plaintext("groq", CredentialDomain::Transcript));
    EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string("sk-custom"));
  }
}

TEST_F(LegacyKeysTest, MarkersEmptyValuesAndMissingRowsAreLeftAlone) {
  // With both tables empty the sweep must succeed with 0 rather than report the missing rows as an
  // error.
  EXPECT_EQ(purge().value_or(99), 0u);  // no rows at all
  exec(
      "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey, groqApiKey) "
      "VALUES ('1', 'openai', 'm', 'w', 'keychain:v1', '')");
  exec("INSERT INTO transcript_settings (id, provider, model, deepgramApiKey) VALUES ('1', 'p', 'm', 'keychain:v1')");
  // Read before the sweep and compared after it, so that a row with nothing to move is seen to
  // keep its time of change as well as its values.
  const auto updated = column("settings", "updated_at");
  // Clears the calls counted so far, so that the check for zero writes below is about this sweep
  // alone.
  store_.reset_calls();
  log::Capture capture;
  EXPECT_EQ(purge().value_or(99), 0u);
  EXPECT_EQ(store_.calls().set, 0);
  EXPECT_EQ(column("settings", "openaiApiKey"), std::string("keychain:v1"));
  EXPECT_EQ(column("settings", "groqApiKey"), std::string(""));
  EXPECT_EQ(column("settings", "updated_at"), updated);
  // Matches the module's name and not one message, so a line of any level or wording from the
  // sweep would fail the test.
  EXPECT_EQ(dbtest::count_lines(capture, "app_lib::database::repositories::setting"), 0u);

  // Another workspace's sweep does not see the local row.
  exec("UPDATE settings SET anthropicApiKey = 'plain'");
  // The row holds a real plaintext key by now, so the count of 0 comes from the workspace alone:
  // the row belongs to "local" and this context asks for "other".
  AuthContext other = ctx_;
  other.tenant_id = "other";
  EXPECT_EQ(SettingsRepository::purge_legacy_plaintext_api_keys(pool(), other, store_).value_or(99), 0u);
  EXPECT_EQ(column("settings", "anthropicApiKey"), std::string("plain"));
}

// The store pauses as the move writes the old key, and a save of a new key
// for the same provider starts meanwhile: the save waits for the move, so the
// store ends with the new key and the row with the marker.
TEST_F(LegacyKeysTest, AMoveOfTheOldKeyNeverOverwritesAKeySavedMeanwhile) {
  // Passes every call to the test's store; the first write of `old_key`
  // lets `on_old_key_write` run before it is made.
  class PausingStore final : public credentials::CredentialBackend {
   public:
    // Keeps a reference to the inner store, which must outlive this object. The old key is what
    // tells the move's write from any other.
    PausingStore(credentials::CredentialBackend& inner, std::string old_key, std::function<void()> on_old_key_write)
        : inner_(inner), old_key_(std::move(old_key)), on_old_key_write_(std::move(on_old_key_write)) {}
    credentials::Lookup get(std::string_view service, std::string_view account) override {
      return inner_.get(service, account);
    }
    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
      // std::exchange empties the hook before running it, so it runs at most once. It comes before
      // the write is passed on: a save that did not wait would put its new key in the store first
      // and then have it overwritten by the old one.
      if (secret == old_key_ && on_old_key_write_) std::exchange(on_old_key_write_, {})();
      return inner_.set(service, account, secret);
    }
    Status remove(std::string_view service, std::string_view account) override {
      return inner_.remove(service, account);
    }

   private:
    credentials::CredentialBackend& inner_;
    std::string old_key_;
    std::function<void()> on_old_key_write_;
  };

  for (const bool summary : {true, false}) {
    SCOPED_TRACE(summary ? "summary" : "transcript");
    const std::string table = summary ? "settings" : "transcript_settings";
    const CredentialDomain domain = summary ? CredentialDomain::Summary : CredentialDomain::Transcript;
    exec("DELETE FROM " + table);
    exec(summary ? "INSERT INTO settings (id, provider, model, whisperModel, groqApiKey) VALUES ('1', 'groq', 'm', "
                   "'w', 'old-plaintext-key')"
                 : "INSERT INTO transcript_settings (id, provider, model, groqApiKey) VALUES ('1', 'groq', 'm', "
                   "'old-plaintext-key')");

    // Declared outside the hook, because the hook may only start the thread. Joining it there
    // would hang: the save waits for the move, and the move is held up until the hook returns.
    std::thread saver;
    std::atomic<bool> saved{false};
    PausingStore pausing(store_, "old-plaintext-key", [&] {
      saver = std::thread([&] {
        // The save writes to store_ directly, not through the pausing store, so only the move is
        // held up.
        auto done = summary ? SettingsRepository::save_api_key(pool(), ctx_, store_, "groq", "new-user-key")
                            : SettingsRepository::save_transcript_api_key(pool(), ctx_, store_, "groq", "new-user-key");
        EXPECT_TRUE(done) << done.error().message();
        saved = true;
      });
      // Long enough for a save that did not wait to finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // Called for a single column, not through the sweep, so that the move runs on the pausing
    // store and its own result can be checked.
    auto moved = SettingsRepository::migrate_legacy_api_key(pool(), ctx_, pausing, table, "groqApiKey", "groq", domain);
    // A thread that was not started means the move did not write the old key through the hook;
    // joining it would then throw instead of failing the test with a clear line.
    ASSERT_TRUE(saver.joinable());
    saver.join();

    ASSERT_TRUE(moved) << moved.error().message();
    // The move still counts as done, though its key is soon replaced: it stores the old key and
    // sets the marker, then the waiting save stores "new-user-key".
    EXPECT_TRUE(*moved);
    EXPECT_TRUE(saved);
    EXPECT_EQ(stored_key(domain, "groq"), std::string("new-user-key"));
    EXPECT_EQ(column(table, "groqApiKey"), std::string("keychain:v1"));
  }
}

// The start-up sweep keeps moved keys in the store the manager was opened
// with, not in the process's default one.
TEST_F(LegacyKeysTest, TheSweepOfAnOpenKeepsKeysInTheManagersOwnStore) {
  exec("INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) VALUES ('1', 'openai', 'm', 'w', "
       "'sk-old')");
  pelko::testing::FakeCredentialBackend own;
  // The manager looks for the database key in the store it is given, so the key of the existing
  // database has to be there before the open.
  own.put(secrets::service(), secrets::DB_KEY_ACCOUNT, db_key().value());
  database::ManagerOptions options;
  options.credentials = &own;
  open_manager(options);
  // Compares addresses: the manager must use the caller's object itself, not a copy of it.
  EXPECT_EQ(&manager_->credentials(), &own);
  // The account name is built from workspace, domain and provider. The check after this one makes
  // sure that the fixture's store was left without the key.
  EXPECT_EQ(own.peek(secrets::service(), "local:summary:openai:api_key"), std::string("sk-old"));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "openai"), std::nullopt);
  EXPECT_EQ(column("settings", "openaiApiKey"), std::string("keychain:v1"));
}

TEST_F(LegacyKeysTest, TheCustomEndpointDocumentIsCleaned) {
  // `after` without a value means the column becomes NULL. `counted` says whether the sweep adds
  // the document to its total, which it also does when it removes one without storing a key.
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> after;  // the document afterwards
    bool counted;
    bool key_stored;
  };
  // A cleaned document is written anew from the known fields: absent optional ones appear as null,
  // and an unknown one such as "extra" is dropped.
  const std::string clean = R"({"endpoint":"https://e","apiKey":null,"model":"m","maxTokens":null,"temperature":null,)"
                            R"("topP":null})";
  const std::vector<Case> cases = {
      {"not JSON", "{not json", std::nullopt, true, false},
      {"blank", "   ", std::nullopt, true, false},
      {"no endpoint", "{}", std::nullopt, true, false},
      {"wrong type", R"({"endpoint":"https://e","model":"m","maxTokens":1.5,"apiKey":"k"})", std::nullopt, true, false},
      {"key given twice", R"({"endpoint":"https://e","model":"m","apiKey":null,"apiKey":"k"})", std::nullopt, true,
       false},
      {"marker as key", R"({"endpoint":"https://e","model":"m","apiKey":"keychain:v1"})", clean, true, false},
      {"empty key", R"({"endpoint":"https://e","model":"m","apiKey":""})", clean, true, false},
      {"blank key", R"({"endpoint":"https://e","model":"m","apiKey":" \u00a0 "})", clean, true, false},
      {"real key", R"({"endpoint":"https://e","model":"m","apiKey":" k-1 ","extra":true})", clean, true, true},
      {"null key", R"({"endpoint":"https://e","model":"m","apiKey":null})",
       R"({"endpoint":"https://e","model":"m","apiKey":null})", false, false},
      {"no key", R"({"endpoint":"https://e","model":"m"})", R"({"endpoint":"https://e","model":"m"})", false, false},
  };
  exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'm', 'w')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a known key in the store before each case, so that a blank, a marker or a key from an
    // invalid document overwriting it would be seen.
    store_.put(secrets::service(), "local:summary:custom-openai:api_key", "earlier");
    ASSERT_TRUE(pool().execute("UPDATE settings SET customOpenAIConfig = ? WHERE id = '1'", c.stored));
    log::Capture capture;
    auto count = purge();
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, c.counted ? 1u : 0u);
    EXPECT_EQ(column("settings", "customOpenAIConfig"), c.after);
    // Only "real key" replaces the earlier entry, and it does so with its blanks kept: " k-1 ",
    // not "k-1".
    EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string(c.key_stored ? " k-1 " : "earlier"));
    if (!c.after) {
      EXPECT_EQ(dbtest::count_lines(capture,
                                    "WARN app_lib::database::repositories::setting: removed invalid legacy "
                                    "custom OpenAI JSON from SQLite because it could contain a plaintext "
                                    "secret workspace_id=local"),
                1u);
    } else if (c.counted && !c.key_stored) {
      // Reached by the marker, empty and blank cases: the document stays without its key, and the
      // warning differs from the one for a document removed whole.
      EXPECT_EQ(dbtest::count_lines(capture,
                                    "WARN app_lib::database::repositories::setting: removed legacy custom "
                                    "OpenAI key from SQLite; OS credential store was unavailable or the "
                                    "value was empty workspace_id=local"),
                1u);
    }
  }
}

TEST_F(LegacyKeysTest, AFailingReadEndsTheSweepAndKeepsWhatWasDone) {
  seed_all_plaintext();
  // The summary columns are swept before the transcript table is read, so its absence ends the
  // sweep halfway.
  exec("DROP TABLE transcript_settings");
  auto failed = purge();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error returned from database: no such table: transcript_settings");
  // The move made before the error is kept, not rolled back. That loses nothing, since a row gets
  // its marker only after the store has confirmed the key.
  EXPECT_EQ(column("settings", "openaiApiKey"), std::string("keychain:v1"));
}

// Reading a key moves a plaintext one the same way; an unusable store leaves it
// where it is instead of losing it.
TEST_F(LegacyKeysTest, AKeyReadLeavesAPlaintextKeyInPlaceWhenTheStoreFails) {
  exec("INSERT INTO transcript_settings (id, provider, model, deepgramApiKey) VALUES ('1', 'parakeet', 'm', 'dg')");
  store_.fail_set();
  auto unreadable = SettingsRepository::get_transcript_api_key(pool(), ctx_, store_, "deepgram");
  ASSERT_TRUE(unreadable) << unreadable.error().message();
  // The read succeeds but gives no key: it neither reports the failed move nor falls back to the
  // plaintext in the row.
  EXPECT_EQ(*unreadable, std::nullopt);  // the store holds nothing yet
  EXPECT_EQ(column("transcript_settings", "deepgramApiKey"), std::string("dg"));
  store_.fail_set(false);
  // The same read, with the store writable again, moves the key and returns it in one call; no
  // sweep or reopening is needed.
  auto key = SettingsRepository::get_transcript_api_key(pool(), ctx_, store_, "deepgram");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, std::string("dg"));
  EXPECT_EQ(column("transcript_settings", "deepgramApiKey"), std::string("keychain:v1"));
}

}  // namespace
}  // namespace pelko::database::repositories
