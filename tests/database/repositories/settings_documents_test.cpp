// The configuration documents of the settings row: their stored forms, their
// fall-backs, and the custom endpoint's key kept in the credential store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/settings_documents.hpp"
#include "database/database_test_support.hpp"
#include "platform/credentials/secret_service_backend.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {
namespace {

using secrets::CredentialDomain;

// Log target that the expected warning lines are built from. The counts below look for the text
// "WARN", this target and the message, so a renamed target makes them come out as 0.
constexpr const char* kTarget = "app_lib::database::repositories::setting";

// ---- the documents' own forms ----

TEST(SettingsDocuments, WrittenFormsAreCompactWithKeysInTheirOrder) {
  // The braces fill the members in declaration order: endpoint, apiKey, model, maxTokens,
  // temperature, topP. Reordering the struct would shift these values. The temperature must be
  // written as 0.7, the short form of the float; widened to double first it would print as about
  // 0.69999999.
  CustomOpenAIConfig custom{"https://api.example.com/v1", std::string("sk"), "m", 512, 0.7f, std::nullopt};
  EXPECT_EQ(write_custom_openai_config(custom).value(),
            R"({"endpoint":"https://api.example.com/v1","apiKey":"sk","model":"m","maxTokens":512,)"
            R"("temperature":0.7,"topP":null})");
  custom.apiKey.reset();
  custom.maxTokens.reset();
  // JSON has no notation for infinity, so a non-finite number is written as null, just like an
  // absent one. Reading the document back therefore gives no temperature at all.
  custom.temperature = std::numeric_limits<float>::infinity();
  custom.topP = 0.1f;
  EXPECT_EQ(write_custom_openai_config(custom).value(),
            R"({"endpoint":"https://api.example.com/v1","apiKey":null,"model":"m","maxTokens":null,)"
            R"("temperature":null,"topP":0.1})");
  // The writer passes the terms through as they are: the empty one and the repeated one both stay,
  // in their order.
  EXPECT_EQ(write_redaction_config({true, false, {"Acme", "", "Acme"}}).value(),
            R"({"enabled":true,"use_default_patterns":false,"custom_terms":["Acme","","Acme"]})");
  EXPECT_EQ(write_redaction_config(default_redaction_config()).value(),
            R"({"enabled":false,"use_default_patterns":true,"custom_terms":[]})");
  EXPECT_EQ(write_learning_config(default_learning_config()).value(),
            R"({"enabled":true,"autoActivate":true,"autoActivateMinSupport":3,"llmMinerEnabled":false})");
  // The disabled configuration differs from the default in enabled and autoActivate only; the
  // minimum support stays 3 and the miner is off in both.
  EXPECT_EQ(write_learning_config(disabled_learning_config()).value(),
            R"({"enabled":false,"autoActivate":false,"autoActivateMinSupport":3,"llmMinerEnabled":false})");
  // A text that is not UTF-8 cannot be written.
  EXPECT_FALSE(write_redaction_config({true, true, {"bad \xff"}}));
}

// Strict reading means that a wrong type, a repeated key or a missing required key rejects the
// whole document instead of being patched over. Unknown keys and any key order are accepted.
TEST(SettingsDocuments, CustomEndpointDocumentsAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<CustomOpenAIConfig> expected;  // none: unreadable
    // A null pointer checks only that reading fails and leaves the wording open, as for empty,
    // blank or trailing text.
    const char* message;                         // the reader's message when unreadable
  };
  // An absent optional key and an explicit null give the same result, while null for the required
  // endpoint counts as missing. Integers are accepted for the float fields (1 becomes 1.0f), but
  // 1.5 is refused for maxTokens. That field is bounded by its 32-bit type alone: -5 is read,
  // 3000000000 lies above 2147483647 and is not.
  const Case cases[] = {
      {R"({"endpoint":"https://e","model":"m"})", CustomOpenAIConfig{"https://e", {}, "m", {}, {}, {}}, ""},
      {R"({"model":"m","endpoint":"https://e","apiKey":null,"maxTokens":null,"temperature":null,"topP":null,"x":1})",
       CustomOpenAIConfig{"https://e", {}, "m", {}, {}, {}}, ""},
      {R"({"endpoint":"https://e","model":"m","apiKey":"k","maxTokens":-5,"temperature":1,"topP":0.25})",
       CustomOpenAIConfig{"https://e", std::string("k"), "m", -5, 1.0f, 0.25f}, ""},
      {"{}", std::nullopt, "missing field `endpoint`"},
      {R"({"endpoint":"https://e"})", std::nullopt, "missing field `model`"},
      {R"({"endpoint":null,"model":"m"})", std::nullopt, "missing field `endpoint`"},
      {R"({"endpoint":"https://e","model":"m","model":"n"})", std::nullopt, "duplicate field `model`"},
      {R"({"endpoint":"https://e","model":"m","maxTokens":1.5})", std::nullopt,
       "invalid type: floating point, expected i32 at field `maxTokens`"},
      {R"({"endpoint":"https://e","model":"m","maxTokens":3000000000})", std::nullopt,
       "invalid value: integer out of range, expected i32 at field `maxTokens`"},
      {R"({"endpoint":"https://e","model":"m","apiKey":42})", std::nullopt,
       "invalid type: integer, expected a string at field `apiKey`"},
      {R"(["https://e",null,"m"])", std::nullopt, "invalid type: array, expected struct CustomOpenAIConfig"},
      {"", std::nullopt, nullptr},
      {"  ", std::nullopt, nullptr},
      {R"({"endpoint":"https://e","model":"m"} trailing)", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_custom_openai_config(c.text);
    if (c.expected) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
      // names the text that stopped it.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
      // Readable cases end here, which keeps the failure checks below from touching the error of a
      // successful result.
      continue;
    }
    ASSERT_FALSE(read);
    if (c.message != nullptr) {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

// The two policy readers differ on gaps: the redaction document must carry its three fields, none
// of them null, whereas the learning document fills a missing or null field from the default.
TEST(SettingsDocuments, PolicyDocumentsAreReadStrictly) {
  struct RedactionCase {
    const char* text;
    std::optional<RedactionConfig> expected;
  };
  // Only the first text is complete. The extra key "other" is ignored and the blank term survives.
  // The others fail on a missing field, a null list, a number among the terms, a string for a
  // flag, and a repeated key.
  const RedactionCase redaction[] = {
      {R"({"enabled":true,"use_default_patterns":false,"custom_terms":["a"," "],"other":null})",
       RedactionConfig{true, false, {"a", " "}}},
      {R"({"enabled":true})", std::nullopt},
      {R"({"enabled":true,"use_default_patterns":true,"custom_terms":null})", std::nullopt},
      {R"({"enabled":true,"use_default_patterns":true,"custom_terms":[1]})", std::nullopt},
      {R"({"enabled":"yes","use_default_patterns":true,"custom_terms":[]})", std::nullopt},
      {R"({"enabled":true,"enabled":true,"use_default_patterns":true,"custom_terms":[]})", std::nullopt},
  };
  for (const auto& c : redaction) {
    SCOPED_TRACE(c.text);
    auto read = read_redaction_config(c.text);
    // Comparing the two has_value results covers both directions in one check: a text that should
    // fail but is read, and the reverse. It also guarantees that the expected value exists when it
    // is dereferenced below.
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    }
  }

  struct LearningCase {
    const char* text;
    std::optional<LearningConfig> expected;
  };
  // A partial document overrides just what it names: {"enabled":false} keeps autoActivate true,
  // support 3 and the miner off. The support is a signed 64-bit integer, so the minimum
  // -9223372036854775808 is read, while 9223372036854775808 is one above the maximum and fails.
  // 2.0 fails too, although its value is whole.
  const LearningCase learning[] = {
      {"{}", default_learning_config()},
      {R"({"enabled":null,"autoActivateMinSupport":null})", default_learning_config()},
      {R"({"enabled":false})", LearningConfig{false, true, 3, false}},
      {R"({"llmMinerEnabled":true,"autoActivateMinSupport":-9223372036854775808,"autoActivate":false})",
       LearningConfig{true, false, std::numeric_limits<std::int64_t>::min(), true}},
      {R"({"enabled":"true"})", std::nullopt},
      {R"({"autoActivateMinSupport":9223372036854775808})", std::nullopt},
      {R"({"autoActivateMinSupport":2.0})", std::nullopt},
      {R"({"enabled":true,"enabled":false})", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const auto& c : learning) {
    SCOPED_TRACE(c.text);
    auto read = read_learning_config(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

// ---- the repository over the real database ----

class SettingsDocumentsTest : public dbtest::OpenDatabaseFixture {
 protected:
  // The base set-up has to run first, since the tests need its open database. The call counters
  // are cleared afterwards, so a later check such as "no key was written" counts only what the
  // test itself caused.
  void SetUp() override {
    OpenDatabaseFixture::SetUp();
    store_.reset_calls();
  }
  // Starts from the resolved context and replaces the tenant alone, so two contexts made here
  // differ in nothing but the workspace.
  static AuthContext context_of(const std::string& workspace) {
    AuthContext ctx = resolve_auth_context();
    ctx.tenant_id = workspace;
    return ctx;
  }
  // Inserts the settings row with id '1' and leaves the document columns out. The updated_at text
  // 'before' is a marker: if it is still there later, nothing has stamped the row. The workspace
  // is pasted into the SQL text, so it must not contain a single quote.
  void seed_row(const char* workspace = "local") {
    exec(fmt::format("INSERT INTO settings (id, workspace_id, provider, model, whisperModel, updated_at) "
                     "VALUES ('1', '{}', 'openai', 'gpt', 'base', 'before')",
                     workspace));
  }
  // Stores a document text directly, bypassing the repository's writers, so that unreadable texts
  // can be set up too. A column name cannot be a bound parameter and is formatted in; the value is
  // bound, so its quotes need no escaping. The row must exist already, because an UPDATE that
  // matches no row still succeeds. The marker in updated_at is put back as well.
  void set_column(const char* name, const std::optional<std::string>& value) {
    ASSERT_TRUE(pool().execute(fmt::format("UPDATE settings SET {} = ?, updated_at = 'before' WHERE id = '1'", name),
                               value));
  }

  AuthContext ctx_ = context_of("local");
  // The base document carries no key; tests copy it and set apiKey, endpoint or model on the copy.
  // With no key of its own it also serves as the "save without a key" input.
  const CustomOpenAIConfig custom_{"https://llm.example.com/v1", std::nullopt, "my-model", 256, 0.2f, std::nullopt};
};

// One save is split over two places: the document goes into the row with apiKey null, the key into
// the credential store. A read joins them again.
TEST_F(SettingsDocumentsTest, TheCustomEndpointIsSavedWithoutItsKeyAndReadWithIt) {
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(pool(), ctx_, store_).value(), std::nullopt);

  // No row yet: saving creates it, making the custom endpoint the provider.
  CustomOpenAIConfig with_key = custom_;
  // The surrounding blanks are deliberate: the key must come back byte for byte, not trimmed.
  with_key.apiKey = " sk-custom ";
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, with_key));
  EXPECT_EQ(column("settings", "provider"), std::string("custom-openai"));
  EXPECT_EQ(column("settings", "model"), std::string("my-model"));
  EXPECT_EQ(column("settings", "whisperModel"), std::string("large-v3"));
  EXPECT_EQ(column("settings", "customOpenAIConfig"),
            std::string(R"({"endpoint":"https://llm.example.com/v1","apiKey":null,"model":"my-model",)"
                        R"("maxTokens":256,"temperature":0.2,"topP":null})"));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string(" sk-custom "));

  // The row holds a null key, so the key in this result can only have come from the store.
  auto read = SettingsRepository::get_custom_openai_config(pool(), ctx_, store_).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->apiKey, std::string(" sk-custom "));
  EXPECT_EQ(read->endpoint, custom_.endpoint);
  EXPECT_EQ(read->temperature, 0.2f);
  // The general key lookup finds the same entry under the provider name "custom-openai".
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx_, store_, "custom-openai").value(), std::string(" sk-custom "));

  // Saving again without a key (or with a blank one) keeps the stored key and
  // leaves provider and model alone.
  exec("UPDATE settings SET provider = 'ollama', model = 'llama'");
  CustomOpenAIConfig blank_key = custom_;
  // A key of nothing but white space counts as no key, so it must not overwrite the stored one.
  blank_key.apiKey = " \t";
  blank_key.model = "other-model";
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, blank_key));
  // Only the save that creates the row chooses the provider and model. This one updates the
  // document, whose model becomes "other-model", while the row's own model column stays "llama".
  EXPECT_EQ(column("settings", "provider"), std::string("ollama"));
  EXPECT_EQ(column("settings", "model"), std::string("llama"));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string(" sk-custom "));
  read = SettingsRepository::get_custom_openai_config(pool(), ctx_, store_).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model, "other-model");
  EXPECT_EQ(read->apiKey, std::string(" sk-custom "));
}

// A key is tied to the endpoint it was saved with. Were it kept when the endpoint changes, the
// next request could send it to a different server.
TEST_F(SettingsDocumentsTest, AStoredKeyStaysWithItsEndpointAndIsNeverCarriedToAnother) {
  CustomOpenAIConfig with_key = custom_;
  with_key.apiKey = "sk-first";
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, with_key));

  // The same endpoint without a key keeps it.
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, custom_));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string("sk-first"));

  // Another endpoint without a key of its own: a failed deletion saves
  // nothing, a successful one leaves the new endpoint without a key.
  CustomOpenAIConfig moved = custom_;
  moved.endpoint = "https://elsewhere.example.net/v1";
  // Makes the store refuse deletions. The save needs one here, as the endpoint changes and no new
  // key is given.
  store_.fail_remove();
  auto refused = SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, moved);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "encountered unexpected or invalid data: secrets: failed to delete the API key for provider 'custom-openai' "
      "(summary) from the OS credential store"))
      << refused.error().message();
  // The old endpoint is still stored, which shows that the key is deleted before the row is
  // written. In the opposite order, a failed deletion would leave the new endpoint paired with the
  // old key.
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(pool(), ctx_, store_).value()->endpoint, custom_.endpoint);
  // The refusal stays in force until it is switched off, and the next save has to delete.
  store_.fail_remove(false);

  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, moved));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::nullopt);
  auto read = SettingsRepository::get_custom_openai_config(pool(), ctx_, store_).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->endpoint, moved.endpoint);
  EXPECT_EQ(read->apiKey, std::nullopt);

  // A key left in the store with no endpoint stored belongs to no endpoint.
  exec("UPDATE settings SET customOpenAIConfig = NULL");
  // Puts an entry into the store behind the repository's back. The account name is made of
  // workspace, domain, provider and "api_key", joined by colons, and must match what the
  // repository looks up.
  store_.put(secrets::service(), "local:summary:custom-openai:api_key", "sk-orphan");
  // With the document gone there is no endpoint to compare with, so even the endpoint used at the
  // start does not get the key back; the save deletes it.
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, custom_));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::nullopt);

  // Another endpoint with a key of its own replaces the key.
  moved.apiKey = "sk-second";
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, moved));
  EXPECT_EQ(stored_key(CredentialDomain::Summary, "custom-openai"), std::string("sk-second"));
}

TEST_F(SettingsDocumentsTest, TheCustomEndpointsStoreFailures) {
  // A refused key write saves nothing.
  CustomOpenAIConfig with_key = custom_;
  with_key.apiKey = "sk";
  // Makes the store refuse writes, so that the save fails at the key.
  store_.fail_set();
  auto refused = SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, with_key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "encountered unexpected or invalid data: secrets: failed to write the API key for provider 'custom-openai' "
      "(summary) to the OS credential store: "))
      << refused.error().message();
  // The call itself succeeds and finds no row: the key is written first, and its failure stops the
  // save before the row is created.
  EXPECT_FALSE(SettingsRepository::get_settings(pool(), ctx_).value());
  store_.fail_set(false);

  // A store that cannot be read fails the read, although the document is fine.
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx_, store_, custom_));
  // From here the store fails on reads. The error must be reported and not passed off as "no key",
  // which a caller could not tell from an endpoint that needs none.
  store_.fail_get();
  auto unreadable = SettingsRepository::get_custom_openai_config(pool(), ctx_, store_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(unreadable.error().message().starts_with("encountered unexpected or invalid data: "))
      << unreadable.error();
}

// Reading may rewrite a legacy row, to move a key out of it or to drop an invalid document. A
// document whose key is already null gives no cause for that and must stay as it is.
TEST_F(SettingsDocumentsTest, ACleanDocumentIsNeverRewrittenByReads) {
  seed_row();
  set_column("customOpenAIConfig", R"({"endpoint":"https://e","model":"m","apiKey":null})");
  // The second read would notice a change made by the first.
  for (int i = 0; i < 2; ++i) {
    auto read = SettingsRepository::get_custom_openai_config(pool(), ctx_, store_);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->apiKey, std::nullopt);
  }
  EXPECT_EQ(column("settings", "updated_at"), std::string("before"));
  // With a null key in the document there is nothing to move, so no write reaches the store.
  EXPECT_EQ(store_.calls().set, 0);

  // An empty object is no configuration: it is removed with a warning.
  set_column("customOpenAIConfig", "{}");
  // Captures from this point on, which leaves the reads above out of the count.
  log::Capture capture;
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(pool(), ctx_, store_).value(), std::nullopt);
  // The whole text is cleared to NULL, because a document that cannot be read cannot be shown to
  // hold no key. The redaction and learning texts are treated differently: they stay in place.
  EXPECT_EQ(column("settings", "customOpenAIConfig"), std::nullopt);
  EXPECT_EQ(dbtest::count_lines(capture, fmt::format("WARN {}: removed invalid legacy custom OpenAI JSON from SQLite "
                                                     "because it could contain a plaintext secret workspace_id=local",
                                                     kTarget)),
            1u);
}

TEST_F(SettingsDocumentsTest, TheRedactionPolicyFallsBackToOffAndLeavesTheStoredText) {
  // Nothing stored, no row, a blank text: the default, silently.
  log::Capture capture;
  // No row exists yet at this point; the next two reads cover a row without a document and a blank
  // one.
  EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), ctx_).value(), default_redaction_config());
  seed_row();
  EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), ctx_).value(), default_redaction_config());
  set_column("redactionConfig", " \n ");
  EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), ctx_).value(), default_redaction_config());
  EXPECT_EQ(column("settings", "redactionConfig"), std::string(" \n "));
  // The capture has been open since the start, so this covers the three reads above together.
  EXPECT_TRUE(capture.lines().empty());

  // An unreadable text: the default with a warning on every read; the text stays.
  set_column("redactionConfig", R"({"enabled":true})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), ctx_).value(), default_redaction_config());
  }
  // Two reads give two lines, so the warning is not limited to the first. The error names
  // use_default_patterns, although custom_terms is missing as well: the first gap is the one
  // reported.
  EXPECT_EQ(dbtest::count_lines(capture,
                                fmt::format("WARN {}: redactionConfig failed to parse; falling back to disabled default "
                                            "workspace_id=local error=\"missing field `use_default_patterns`\"",
                                            kTarget)),
            2u);
  EXPECT_EQ(column("settings", "redactionConfig"), std::string(R"({"enabled":true})"));

  // Saved terms come back exactly, blanks and repeats included.
  const RedactionConfig policy{true, false, {"Project X", " ", "Project X", "ä"}};
  ASSERT_TRUE(SettingsRepository::save_redaction_config(pool(), ctx_, policy));
  EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), ctx_).value(), policy);
  EXPECT_EQ(column("settings", "provider"), std::string("openai"));  // an existing row keeps its provider
}

// Absence and damage have opposite outcomes: without a stored preference learning is on, but a
// preference that exists and cannot be read turns it off.
TEST_F(SettingsDocumentsTest, TheLearningPolicyFallsBackToTheDisabledConfigurationWhenUnreadable) {
  EXPECT_TRUE(SettingsRepository::is_learning_enabled(pool(), ctx_));
  EXPECT_EQ(SettingsRepository::get_learning_config(pool(), ctx_).value(), default_learning_config());

  // A save on a database without the row creates it with the policy defaults.
  ASSERT_TRUE(SettingsRepository::save_learning_config(pool(), ctx_, {true, false, 7, true}));
  EXPECT_EQ(column("settings", "provider"), std::string("ollama"));
  EXPECT_EQ(column("settings", "model"), std::string("llama3.2:latest"));
  EXPECT_EQ(column("settings", "whisperModel"), std::string("large-v3"));
  EXPECT_EQ(SettingsRepository::get_learning_config(pool(), ctx_).value(), (LearningConfig{true, false, 7, true}));

  struct Case {
    const char* stored;
    LearningConfig expected;
    // Tells apart a default taken silently from a fallback that has to be logged.
    bool warned;
  };
  // A blank text counts as not stored and "{}" as a document without overrides; both give the
  // enabled default. A wrong type or a text that is not JSON gives the disabled configuration.
  const Case cases[] = {
      {"{}", default_learning_config(), false},
      {"  ", default_learning_config(), false},
      {R"({"enabled":false})", LearningConfig{false, true, 3, false}, false},
      {R"({"enabled":"no"})", disabled_learning_config(), true},
      {"not json", disabled_learning_config(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set_column("learningConfig", c.stored);
    // A fresh capture for each case keeps the lines of one case out of the next count.
    log::Capture capture;
    EXPECT_EQ(SettingsRepository::get_learning_config(pool(), ctx_).value(), c.expected);
    EXPECT_EQ(SettingsRepository::is_learning_enabled(pool(), ctx_), c.expected.enabled);
    // The expected count is 2 because the document is read twice, by get_learning_config and again
    // by is_learning_enabled, and each read warns. The searched text ends at "error=", so the
    // detail after it may vary.
    EXPECT_EQ(dbtest::count_lines(capture, fmt::format("WARN {}: learningConfig failed to parse; falling back to the "
                                                       "DISABLED config (not the default \u2014 a lost preference "
                                                       "must not become an implicit yes) workspace_id=local error=",
                                                       kTarget)),
              c.warned ? 2u : 0u);
    EXPECT_EQ(column("settings", "learningConfig"), std::string(c.stored));
  }

  // A database that cannot be read: the policy read fails, the flag is false.
  exec("DROP TABLE settings");
  EXPECT_FALSE(SettingsRepository::get_learning_config(pool(), ctx_));
  EXPECT_FALSE(SettingsRepository::get_redaction_config(pool(), ctx_));
  // The flag returns a plain bool and cannot report an error, so a failed read has to mean off.
  EXPECT_FALSE(SettingsRepository::is_learning_enabled(pool(), ctx_));
}

// A row of another workspace: every save of a document fails and changes
// nothing; every read finds nothing.
TEST_F(SettingsDocumentsTest, SavesIntoAnotherWorkspacesRowFail) {
  seed_row("local");
  set_column("redactionConfig", R"({"enabled":true,"use_default_patterns":true,"custom_terms":["x"]})");
  // Differs from the row's owner in the workspace alone, so the refusals below come from that
  // difference.
  const AuthContext other = context_of("other-workspace");
  const std::string refused =
      "encountered unexpected or invalid data: the settings belong to another workspace or no longer exist; nothing "
      "was saved";

  // The document has no key, so the refusal concerns the row and not a key write.
  auto custom = SettingsRepository::save_custom_openai_config(pool(), other, store_, custom_);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(), refused);
  auto redaction = SettingsRepository::save_redaction_config(pool(), other, {true, true, {}});
  ASSERT_FALSE(redaction);
  EXPECT_EQ(redaction.error().message(), refused);
  auto learning = SettingsRepository::save_learning_config(pool(), other, disabled_learning_config());
  ASSERT_FALSE(learning);
  EXPECT_EQ(learning.error().message(), refused);

  EXPECT_EQ(column("settings", "customOpenAIConfig"), std::nullopt);
  EXPECT_EQ(column("settings", "learningConfig"), std::nullopt);
  // The marker shows that the row was not even stamped by the three refused saves.
  EXPECT_EQ(column("settings", "updated_at"), std::string("before"));
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(pool(), other, store_).value(), std::nullopt);
  EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), other).value(), default_redaction_config());
  // The other workspace gets the enabled default, not the disabled fallback: a row it does not own
  // looks like no row, not like a damaged one.
  EXPECT_EQ(SettingsRepository::get_learning_config(pool(), other).value(), default_learning_config());
  // The owner still reads its own term, so the refused redaction save, which had an empty list,
  // did not replace it.
  EXPECT_EQ(SettingsRepository::get_redaction_config(pool(), ctx_).value().custom_terms,
            std::vector<std::string>{"x"});
}

// The custom endpoint's key against the real credential store: the
// gnome-keyring of the private D-Bus session of the test services.
TEST_F(SettingsDocumentsTest, TheCustomEndpointKeyLivesInTheRealKeyring) {
  // Without a session bus the keyring cannot be reached, so the test is skipped instead of
  // failing.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no D-Bus session (run under scripts/with-test-services for the keyring)";
  }
  credentials::SecretServiceBackend keyring;
  // A workspace of this test alone, so that no other test's entries meet it.
  const AuthContext ctx = context_of(fmt::format("settings-documents-{}", ::getpid()));
  const std::string account = fmt::format("{}:summary:custom-openai:api_key", ctx.tenant_id);
  // Clears an entry that an earlier process with the same id may have left. Removing an absent
  // entry must count as success, or the test would stop here on a fresh keyring.
  ASSERT_TRUE(keyring.remove(secrets::service(), account));

  // A legacy document with its key: the read moves the key into the keyring.
  exec(fmt::format("INSERT INTO settings (id, workspace_id, provider, model, whisperModel, customOpenAIConfig) "
                   "VALUES ('1', '{}', 'custom-openai', 'm', 'w', "
                   "'{{\"endpoint\":\"https://e\",\"model\":\"m\",\"apiKey\":\"sk-legacy\"}}')",
                   ctx.tenant_id));
  auto read = SettingsRepository::get_custom_openai_config(pool(), ctx, keyring);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->apiKey, std::string("sk-legacy"));
  // The document is written back in the full form: apiKey turns null, and the optional fields
  // missing from the legacy text appear as null too.
  EXPECT_EQ(column("settings", "customOpenAIConfig"),
            std::string(R"({"endpoint":"https://e","apiKey":null,"model":"m","maxTokens":null,"temperature":null,)"
                        R"("topP":null})"));
  // Asks the keyring directly, without the repository, so the key is shown to be in the entry
  // itself.
  auto in_keyring = keyring.get(secrets::service(), account);
  ASSERT_TRUE(in_keyring.is_present());
  EXPECT_EQ(in_keyring.secret().view(), "sk-legacy");

  // A save with a new key replaces the entry; the row keeps only the document.
  CustomOpenAIConfig with_key = custom_;
  with_key.apiKey = "sk-new";
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), ctx, keyring, with_key));
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx, keyring, "custom-openai").value(), std::string("sk-new"));
  EXPECT_EQ(column("settings", "customOpenAIConfig")->find("sk-new"), std::string::npos);
  // Removes the entry, since the keyring outlives the test's database.
  EXPECT_TRUE(keyring.remove(secrets::service(), account));

  // A summary provider's key takes the same road: the entry, and the marker.
  const std::string openai = fmt::format("{}:summary:openai:api_key", ctx.tenant_id);
  ASSERT_TRUE(SettingsRepository::save_api_key(pool(), ctx, keyring, "openai", " sk-openai "));
  // The key column holds a fixed marker in place of the key, which says that the key is to be
  // looked for in the store.
  EXPECT_EQ(column("settings", "openaiApiKey"), std::string("keychain:v1"));
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx, keyring, "openai").value(), std::string(" sk-openai "));
  EXPECT_TRUE(keyring.remove(secrets::service(), openai));
  // With the entry gone the lookup finds nothing; the marker must not be handed out as if it were
  // the key.
  EXPECT_EQ(SettingsRepository::get_api_key(pool(), ctx, keyring, "openai").value(), std::nullopt);
}

}  // namespace
}  // namespace pelko::database::repositories
