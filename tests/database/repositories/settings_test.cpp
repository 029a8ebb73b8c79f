/*
 * Checks the settings repository against an open test database and a credential store whose calls
 * are counted and whose reads and writes can be made to fail. The tests save through the
 * repository and then look at both ends: the raw table column, which should hold only a marker,
 * and the store, which should hold the key itself. Both ends must move together, so the cases
 * cover a refusing store, a plaintext key still in the row, a provider without a key and a context
 * from another workspace. The provider lookups and the UTC date format, which need no database,
 * are tested on their own.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/context.hpp"
#include "database/manager.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/settings.hpp"
#include "database/database_test_support.hpp"

namespace pelko::database::repositories {
namespace {

using dbtest::OpenDatabaseFixture;
using secrets::CredentialDomain;
using namespace std::chrono;

// The base fixture supplies the pool, the store and the helpers that read them back. Each test
// gets its own fixture object, so a failure mode switched on in the store by one test has to be
// switched off only within that same test.
class SettingsRepositoryTest : public OpenDatabaseFixture {
 protected:
  void SetUp() override {
    OpenDatabaseFixture::SetUp();
    // Comes after the base SetUp, so that store calls made while the database was being opened are
    // not counted in a test's totals.
    store_.reset_calls();
  }


  // The caller's own workspace. The expected log lines and the store account used further down
  // show its id as "local".
  AuthContext ctx_ = resolve_auth_context();
};

// The fraction has 0, 3, 6 or 9 digits: the shortest of these that loses nothing.
TEST(DateTimeUtc, WrittenFormHasTheFewestExactFractionDigits) {
  // This has whole-second precision. Adding milliseconds, microseconds or nanoseconds gives a time
  // point of a finer type, so the calls below also cover inputs of different precision.
  const auto base = sys_days{year{2026} / 7 / 2} + hours{10} + minutes{15} + seconds{30};
  EXPECT_EQ(format_datetime_utc(base), "2026-07-02T10:15:30+00:00");
  EXPECT_EQ(format_datetime_utc(base + milliseconds{120}), "2026-07-02T10:15:30.120+00:00");
  EXPECT_EQ(format_datetime_utc(base + microseconds{123456}), "2026-07-02T10:15:30.123456+00:00");
  // 123456700 ns could be written exactly with seven digits, but the fraction grows in groups of
  // three. Six digits would lose the 700, so nine are written, zeros included.
  EXPECT_EQ(format_datetime_utc(base + nanoseconds{123456700}), "2026-07-02T10:15:30.123456700+00:00");
  EXPECT_EQ(format_datetime_utc(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}),
            "1999-12-31T23:59:59+00:00");
}

TEST_F(SettingsRepositoryTest, ModelConfigIsInsertedThenUpdatedInPlace) {
  // value() unwraps a successful read. What is tested is the optional inside it: no row yet is an
  // empty answer and not an error.
  EXPECT_FALSE(SettingsRepository::get_settings(pool(), ctx_).value());
  ASSERT_TRUE(SettingsRepository::save_model_config(pool(), ctx_, "ollama", "llama3", "base",
                                                    std::string("http://127.0.0.1:11434")));
  // Taken between the two saves. If the second save deleted and reinserted the row, this time
  // could change and the key planted below would be lost.
  const auto created = column("settings", "created_at");
  // Planted with plain SQL, because save_model_config takes no key. It shows whether the next save
  // leaves alone the columns it was not given.
  ASSERT_TRUE(pool().execute("UPDATE settings SET openaiApiKey = 'keychain:v1'"));

  ASSERT_TRUE(SettingsRepository::save_model_config(pool(), ctx_, "builtin-ai", "qwen3.5:2b", "large-v3",
                                                    std::nullopt));
  auto s = SettingsRepository::get_settings(pool(), ctx_).value();
  ASSERT_TRUE(s);
  // The id is fixed, so a workspace's settings are one row that later saves find again.
  EXPECT_EQ(s->id, "1");
  EXPECT_EQ(s->provider, "builtin-ai");
  EXPECT_EQ(s->model, "qwen3.5:2b");
  EXPECT_EQ(s->whisperModel, "large-v3");
  EXPECT_FALSE(s->ollamaEndpoint);                      // an absent endpoint overwrites a stored one
  EXPECT_EQ(s->openaiApiKey, std::string("keychain:v1"));  // key columns are kept
  EXPECT_EQ(column("settings", "created_at"), created);

  // Two saves in a row: the first creates the transcript row and the second must replace both
  // provider and model in it.
  ASSERT_TRUE(SettingsRepository::save_transcript_config(pool(), ctx_, "parakeet", "parakeet-tdt-0.6b-v3-int8"));
  ASSERT_TRUE(SettingsRepository::save_transcript_config(pool(), ctx_, "localWhisper", "small"));
  auto t = SettingsRepository::get_transcript_settings(pool(), ctx_).value();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->provider, "localWhisper");
  EXPECT_EQ(t->model, "small");
}

TEST_F(SettingsRepositoryTest, AnotherWorkspaceCannotChangeOrSeeTheRow) {
  ASSERT_TRUE(SettingsRepository::save_model_config(pool(), ctx_, "openai", "gpt-4o", "base", std::nullopt));
  ASSERT_TRUE(SettingsRepository::save_transcript_config(pool(), ctx_, "parakeet", "p"));
  // A copy that differs only in the tenant, so whatever is refused below is refused because of
  // that field.
  AuthContext other = ctx_;
  other.tenant_id = "other";
  // A write that changes no row reports failure, never success.
  const std::string refused =
      "encountered unexpected or invalid data: the settings belong to another workspace or no longer exist; nothing "
      "was saved";
  // All four writers are given a provider that their own table accepts. The refusal therefore
  // comes from the ownership of the row and not from the check of the provider token.
  const Status writes[] = {
      SettingsRepository::save_model_config(pool(), other, "groq", "x", "y", std::nullopt),
      SettingsRepository::save_transcript_config(pool(), other, "deepgram", "z"),
      SettingsRepository::save_api_key(pool(), other, store_, "openai", "sk-other"),
      SettingsRepository::save_transcript_api_key(pool(), other, store_, "groq", "gsk-other"),
  };
  for (const auto& w : writes) {
    ASSERT_FALSE(w);
    // The whole text is compared, so the four writers must report the same condition in the same
    // words.
    EXPECT_EQ(w.error().message(), refused);
  }
  // A refused key save must not leave its marker in the owner's row. The marker would claim a key
  // that the owner never saved.
  EXPECT_EQ(column("settings", "openaiApiKey"), std::nullopt);
  EXPECT_EQ(column("transcript_settings", "groqApiKey"), std::nullopt);
  // Reading differs from writing here: a foreign context gets a successful but empty answer, just
  // as if no row existed.
  EXPECT_FALSE(SettingsRepository::get_settings(pool(), other).value());
  EXPECT_FALSE(SettingsRepository::get_transcript_settings(pool(), other).value());
  // The owner still reads the first values, so "groq" and "deepgram" did not get through even in
  // part.
  EXPECT_EQ(SettingsRepository::get_settings(pool(), ctx_).value()->provider, "openai");
  EXPECT_EQ(SettingsRepository::get_transcript_settings(pool(), ctx_).value()->provider, "parakeet");
}

TEST(ApiKeyColumns, ProviderTokensAreComparedExactly) {
  // Every provider of the table finds its own column.
  for (const auto& row : kSummaryKeyColumns) {
    // The expected column comes from the table itself, so a provider added to the table is covered
    // without a change here. The token is streamed to name the row that failed.
    EXPECT_EQ(summary_api_key_column(row.provider).value(), row.column) << row.provider;
  }
  for (const auto& row : kTranscriptKeyColumns) {
    EXPECT_EQ(transcript_api_key_column(row.provider).value(), row.column) << row.provider;
  }
  // The keyless providers have none; any other token, another case of a
  // known one and the legacy-only column's provider included, is refused.
  EXPECT_EQ(summary_api_key_column("builtin-ai").value(), std::nullopt);
  // A success that holds no column means "known, but needs no key". Callers must tell it apart
  // from the error given for an unknown token.
  EXPECT_EQ(transcript_api_key_column("parakeet").value(), std::nullopt);
  // The flag picks the lookup, since the two tables accept different tokens.
  struct Refused {
    bool summary;
    const char* token;
  };
  // "parakeet" is refused by the summary lookup and "builtin-ai" by the transcript lookup, though
  // each is valid in the other. "OpenAI" and "Groq" fail on letter case alone.
  for (const Refused& c : {Refused{true, "OpenAI"}, Refused{true, "gemini"}, Refused{true, "parakeet"},
                           Refused{false, "custom-openai"}, Refused{false, "builtin-ai"}, Refused{false, "Groq"}}) {
    auto r = c.summary ? summary_api_key_column(c.token) : transcript_api_key_column(c.token);
    ASSERT_FALSE(r) << c.token;
    // The token is echoed exactly as given, so "Groq" ends the message as "Invalid provider:
    // Groq".
    EXPECT_EQ(r.error().message(), std::string("encountered unexpected or invalid data: Invalid provider: ") + c.token);
  }
}

// This lookup is the lenient one: it ignores letter case and blanks around the token, then returns
// the spelling that the exact lookup wants. " Parakeet\t" becomes "parakeet", while "local
// whisper" has its blank inside and matches nothing.
TEST(ApiKeyColumns, TranscriptionTokensReadAsTheMapsOwnSpelling) {
  const struct {
    const char* given;
    std::optional<std::string_view> canonical;
  } cases[] = {
      {"localWhisper", "localWhisper"}, {"localwhisper", "localWhisper"}, {"ELEVENLABS", "elevenLabs"},
      {" Parakeet\t", "parakeet"},     {"groq", "groq"},                 {"whisper", std::nullopt},
      {"custom-openai", std::nullopt},  {"builtin-ai", std::nullopt},     {"local whisper", std::nullopt},
      {"", std::nullopt},
  };
  // No match is an empty optional and not an error, so a caller has to test the result before
  // using it.
  for (const auto& c : cases) EXPECT_EQ(canonical_transcript_provider(c.given), c.canonical) << c.given;
  // Every canonical token is one the map takes as it is.
  for (const auto& row : kTranscriptKeyColumns)
    EXPECT_TRUE(transcript_api_key_column(*canonical_transcript_provider(row.provider)));
}

TEST_F(SettingsRepositoryTest, SavingAKeyStoresItInTheCredentialStoreAndOnlyTheMarkerInTheRow) {
  ASSERT_TRUE(SettingsRepository::save_api_key(pool(), ctx_, store_, "openai", " sk-test "));
  // The blanks around the key survive, so the key is stored byte for byte and not trimmed.
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "openai"), std::string(" sk-test "));
  auto s = SettingsRepository::get_settings(pool(), ctx_).value();
  ASSERT_TRUE(s);
  // There was no row before, so saving a key also creates one, and the provider and models checked
  // here are the defaults it is given.
  EXPECT_EQ(s->provider, "openai");
  EXPECT_EQ(s->model, "gpt-4o-2024-11-20");
  EXPECT_EQ(s->whisperModel, "large-v3");
  EXPECT_EQ(s->openaiApiKey, std::string("keychain:v1"));

  ASSERT_TRUE(SettingsRepository::save_transcript_api_key(pool(), ctx_, store_, "deepgram", "dg-key"));
  EXPECT_EQ(stored_key(CredentialDomain::Transcript, "deepgram"), std::string("dg-key"));
  auto t = SettingsRepository::get_transcript_settings(pool(), ctx_).value();
  ASSERT_TRUE(t);
  // The key saved was for deepgram, yet the new row names parakeet. Saving a key does not select
  // its provider.
  EXPECT_EQ(t->provider, "parakeet");
  EXPECT_EQ(t->model, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(t->deepgramApiKey, std::string("keychain:v1"));

  // The two saves above wrote to the store. Without this reset their calls would be part of the
  // count checked below.
  store_.reset_calls();
  // A provider without a key accepts the call and drops the value, so a caller need not treat it
  // as a special case.
  EXPECT_TRUE(SettingsRepository::save_api_key(pool(), ctx_, store_, "builtin-ai", "ignored"));
  EXPECT_TRUE(SettingsRepository::save_transcript_api_key(pool(), ctx_, store_, "parakeet", "ignored"));
  EXPECT_EQ(store_.calls().set, 0);

  // This token is known but is kept out of this path. Its error names the method to use, unlike
  // the "Invalid provider" text for an unknown token.
  auto custom = SettingsRepository::save_api_key(pool(), ctx_, store_, "custom-openai", "k");
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(),
            "encountered unexpected or invalid data: custom-openai provider should use save_custom_openai_config() "
            "instead of save_api_key()");
}

TEST_F(SettingsRepositoryTest, AKeyTheStoreRefusesIsStoredNowhere) {
  store_.fail_set();
  auto r = SettingsRepository::save_api_key(pool(), ctx_, store_, "groq", "gsk");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". What
  // follows the last colon is the store's own reason and is not compared.
  EXPECT_EQ(r.error().message().rfind("encountered unexpected or invalid data: secrets: failed to write the API key for "
                                      "provider 'groq' (summary) to the OS credential store: ",
                                      0),
            0u)
      << r.error().message();
  // Saving a key normally creates the row, as the test above shows. Here none exists, so no marker
  // is left pointing at a key that the store does not hold.
  EXPECT_FALSE(SettingsRepository::get_settings(pool(), ctx_).value());
}

TEST_F(SettingsRepositoryTest, LegacyPlaintextKeysAreMovedOrRemoved) {
  // One row with every state a key column can have: two plaintext keys, one marker, one empty
  // string, and elevenLabsApiKey, which is not listed and so is NULL.
  ASSERT_TRUE(pool().execute(
      "INSERT INTO transcript_settings (id, provider, model, whisperApiKey, deepgramApiKey, groqApiKey, openaiApiKey) "
      "VALUES ('1', 'parakeet', 'm', 'plain-whisper', 'plain-deepgram', 'keychain:v1', '')"));

  log::Capture capture;
  // A working store takes the key; the column keeps the marker.
  ASSERT_TRUE(SettingsRepository::migrate_legacy_api_key(pool(), ctx_, store_, "transcript_settings", "whisperApiKey",
                                                         "localWhisper", CredentialDomain::Transcript));
  EXPECT_EQ(column("transcript_settings", "whisperApiKey"), std::string("keychain:v1"));
  EXPECT_EQ(stored_key(CredentialDomain::Transcript, "localWhisper"), std::string("plain-whisper"));
  // Exactly one line is expected for the move. Its text carries the provider, the domain and the
  // workspace, but not the key.
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::repositories::setting: migrated a legacy plaintext "
                                         "API key from SQLite into the OS credential store provider=localWhisper "
                                         "domain=Transcript workspace_id=local"),
            1u);

  // A refusing store: the key stays where it is until the store takes it.
  store_.fail_set();
  // The call still succeeds although the store refused the key. A failed move is only logged, so
  // it does not stop whoever runs the migration.
  ASSERT_TRUE(SettingsRepository::migrate_legacy_api_key(pool(), ctx_, store_, "transcript_settings", "deepgramApiKey",
                                                         "deepgram", CredentialDomain::Transcript));
  EXPECT_EQ(column("transcript_settings", "deepgramApiKey"), std::string("plain-deepgram"));
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::repositories::setting: kept a legacy plaintext API "
                                         "key in SQLite; OS credential store unavailable, the move is retried at the "
                                         "next start provider=deepgram domain=Transcript workspace_id=local"),
            1u);
  // The store accepts writes again. The same call is then repeated with the same arguments, which
  // shows that the failed attempt left the column fit for a retry.
  store_.fail_set(false);
  auto moved = SettingsRepository::migrate_legacy_api_key(pool(), ctx_, store_, "transcript_settings", "deepgramApiKey",
                                                          "deepgram", CredentialDomain::Transcript);
  ASSERT_TRUE(moved);
  // The first check is about the call, this one about the value inside it, which is true when a
  // key was really moved.
  EXPECT_TRUE(*moved);
  EXPECT_EQ(column("transcript_settings", "deepgramApiKey"), std::string("keychain:v1"));

  // Marker, empty and NULL are left alone.
  store_.reset_calls();
  // Read after the last real move, so an equal value at the end shows that the three calls below
  // did not touch the row.
  const auto updated = column("transcript_settings", "updated_at");
  // The marker is in groqApiKey, the empty string in openaiApiKey, and elevenLabsApiKey is NULL.
  // Treating the marker as a key would overwrite the real one in the store with the marker's text.
  for (const char* c : {"groqApiKey", "openaiApiKey", "elevenLabsApiKey"}) {
    ASSERT_TRUE(SettingsRepository::migrate_legacy_api_key(pool(), ctx_, store_, "transcript_settings", c, "x",
                                                           CredentialDomain::Transcript));
  }
  EXPECT_EQ(store_.calls().set, 0);
  EXPECT_EQ(column("transcript_settings", "groqApiKey"), std::string("keychain:v1"));
  EXPECT_EQ(column("transcript_settings", "openaiApiKey"), std::string(""));
  EXPECT_EQ(column("transcript_settings", "updated_at"), updated);
}

TEST_F(SettingsRepositoryTest, ReadingATranscriptionKeyMovesAPlaintextOneFirst) {
  ASSERT_TRUE(pool().execute(
      "INSERT INTO transcript_settings (id, provider, model, elevenLabsApiKey) VALUES ('1', 'parakeet', 'm', 'el')"));
  auto key = SettingsRepository::get_transcript_api_key(pool(), ctx_, store_, "elevenLabs");
  ASSERT_TRUE(key) << key.error().message();
  // The read that moves the key also returns it, so the first caller does not notice the move.
  EXPECT_EQ(*key, std::string("el"));
  EXPECT_EQ(column("transcript_settings", "elevenLabsApiKey"), std::string("keychain:v1"));

  // The column is NULL and the store has no entry, which is a successful empty answer. The same
  // provider is used again below with a failing store.
  EXPECT_EQ(SettingsRepository::get_transcript_api_key(pool(), ctx_, store_, "groq").value(), std::nullopt);

  store_.reset_calls();
  EXPECT_EQ(SettingsRepository::get_transcript_api_key(pool(), ctx_, store_, "parakeet").value(), std::nullopt);
  // A provider without a key is answered before the store is asked.
  EXPECT_EQ(store_.calls().get, 0);

  store_.fail_get();
  auto failed = SettingsRepository::get_transcript_api_key(pool(), ctx_, store_, "groq");
  // The same read gave "no key" a few lines earlier. A store that cannot be read must not look
  // like that, or the user would be asked for a key that is already stored.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(failed.error().message().starts_with("encountered unexpected or invalid data: ")) << failed.error();
}

// The summary side's key read: the map, the keyless provider, the lazy move
// of a plaintext key and the credential store's answer.
TEST_F(SettingsRepositoryTest, ReadingASummaryKey) {
  // No row: nothing to move; the store alone answers.
  store_.put(secrets::service(), "local:summary:openai:api_key", "sk-stored");
  // The entry put above is filed under workspace, domain and provider, so the read must build the
  // same account name to find it.
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx_, store_, "openai").value(), std::string("sk-stored"));
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx_, store_, "groq").value(), std::nullopt);

  // "builtin-ai" touches neither the database nor the store.
  store_.reset_calls();
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx_, store_, "builtin-ai").value(), std::nullopt);
  // Gets and sets are added up, so one check covers both kinds of call.
  EXPECT_EQ(store_.calls().get + store_.calls().set, 0);

  for (const char* token : {"gemini", "OpenAI", "parakeet"}) {
    auto refused = SettingsRepository::get_api_key(pool(), ctx_, store_, token);
    ASSERT_FALSE(refused) << token;
    // Reading and saving must refuse a token with the same words; the save below is compared with
    // this message.
    EXPECT_EQ(refused.error().message(), std::string("encountered unexpected or invalid data: Invalid provider: ") + token);
    auto not_saved = SettingsRepository::save_api_key(pool(), ctx_, store_, token, "k");
    ASSERT_FALSE(not_saved) << token;
    EXPECT_EQ(not_saved.error().message(), refused.error().message());
  }

  // A plaintext key left in the row moves to the store, unchanged, on its read.
  exec("INSERT INTO settings (id, provider, model, whisperModel, anthropicApiKey, groqApiKey, updated_at) "
       "VALUES ('1', 'claude', 'c', 'w', ' sk-ant ', '', 'before')");
  // Starts just before the read, so the one line counted below belongs to this move.
  log::Capture capture;
  // The provider "claude" maps to the column anthropicApiKey. The blanks around the key are part
  // of it and must come back too.
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx_, store_, "claude").value(), std::string(" sk-ant "));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "claude"), std::string(" sk-ant "));
  EXPECT_EQ(column("settings", "anthropicApiKey"), std::string("keychain:v1"));
  // The row was inserted with the text 'before', which no written time can equal, so any real
  // update of the column shows.
  EXPECT_NE(column("settings", "updated_at"), std::string("before"));
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::repositories::setting: migrated a legacy plaintext "
                                         "API key from SQLite into the OS credential store provider=claude "
                                         "domain=Summary workspace_id=local"),
            1u);
  // An empty column is left as it is and the store answers.
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx_, store_, "groq").value(), std::nullopt);
  // Still an empty string, neither turned into NULL nor replaced by the marker.
  EXPECT_EQ(column("settings", "groqApiKey"), std::string(""));

  // A store that cannot be read fails the read.
  store_.fail_get();
  // The store does hold a key for "claude" since the move above, so the failure comes from the
  // read and not from a missing entry.
  auto failed = SettingsRepository::get_api_key(pool(), ctx_, store_, "claude");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(failed.error().message().starts_with("encountered unexpected or invalid data: ")) << failed.error();
}

}  // namespace
}  // namespace pelko::database::repositories
