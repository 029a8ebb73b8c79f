// The provider settings of a run, read from a real database and the test's
// credential store.

#include <gtest/gtest.h>

#include <string>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "summary/service/provider_config.hpp"

namespace pelko::summary {
namespace {

using database::repositories::CustomOpenAIConfig;
using database::repositories::RepositoryTest;
using database::repositories::SettingsRepository;

// The saving helpers and resolve work on the same database manager, so a later resolve sees
// whatever a helper has stored.
class ProviderConfigTest : public RepositoryTest {
 protected:
  // Wraps the shared manager in a new AppState on each call, so only stored data carries over
  // between calls. The default model serves the cases that do not look at it.
  Result<llm::ProviderConfig> resolve(std::string_view provider, std::string_view model = "m-1") {
    database::AppState state{manager_};
    return resolve_provider_config(state, a_, provider, model);
  }
  void save_key(std::string_view provider, std::string_view key) {
    // ASSERT_TRUE returns from this helper only, not from the calling test, so after a failed save
    // the test goes on and its later checks fail too.
    auto saved = SettingsRepository::save_api_key(pool(), a_, manager_->credentials(), provider, key);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  void save_custom(const CustomOpenAIConfig& config) {
    auto saved = SettingsRepository::save_custom_openai_config(pool(), a_, manager_->credentials(), config);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // Passing nullopt stores a row without an endpoint, which is a different state from having no
  // row at all.
  void save_ollama(std::optional<std::string> endpoint) {
    auto saved = SettingsRepository::save_model_config(pool(), a_, "ollama", "llama3", "large-v3", endpoint);
    ASSERT_TRUE(saved) << saved.error().message();
  }
};

TEST_F(ProviderConfigTest, KeyedProvidersTakeTheStoredKeyAsItIs) {
  struct Case {
    std::string provider;
    llm::LLMProvider parsed;
    std::string key;
  };
  const Case cases[] = {
      {"openai", llm::LLMProvider::OpenAI, "sk-open"},
      {"claude", llm::LLMProvider::Claude, "sk-ant"},
      {"groq", llm::LLMProvider::Groq, "gsk"},
      {"openrouter", llm::LLMProvider::OpenRouter, "   "},  // blanks are a key; only an empty one is refused
  };
  // The keys pile up in one database, so each later round also shows that the lookup picks its own
  // provider's key and not one saved earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    save_key(c.provider, c.key);
    auto config = resolve(c.provider, "the-model");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->provider, c.parsed);
    EXPECT_EQ(config->model, "the-model");
    EXPECT_EQ(config->api_key, c.key);
    EXPECT_FALSE(config->ollama_endpoint);
    EXPECT_FALSE(config->custom_endpoint);
    EXPECT_FALSE(config->max_tokens);
    EXPECT_FALSE(config->temperature);
    EXPECT_FALSE(config->top_p);
  }
}

TEST_F(ProviderConfigTest, RefusalsNameTheProviderAsTheRequestSpelledIt) {
  EXPECT_EQ(resolve("groq").error().message(), "API key not found for groq");
  // The save itself succeeds, as the helper asserts, so it is resolve that turns the empty key
  // down, with the same message as for a missing one.
  save_key("claude", "");
  EXPECT_EQ(resolve("claude").error().message(), "API key not found for claude");
  EXPECT_EQ(resolve("Mistral").error().message(), "Unsupported LLM provider: Mistral");
  // The token parses whatever its case, but the key is looked up by the name as sent.
  auto upper = resolve("OPENAI");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().message().starts_with("Failed to retrieve API key for OPENAI: ")) << upper.error();
}

TEST_F(ProviderConfigTest, AnUnreachableCredentialStoreFailsTheKeyLookup) {
  save_key("openai", "sk-open");
  // Locked only after the save, which needs the store to be reachable.
  store_.lock();
  auto config = resolve("openai");
  // Unlocked before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the store locked during teardown.
  store_.lock(false);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("Failed to retrieve API key for openai: ")) << config.error();
  // The message goes on after the checked prefix with a reason, and that text must not carry the
  // key.
  EXPECT_EQ(config.error().message().find("sk-open"), std::string::npos);
}

TEST_F(ProviderConfigTest, BuiltInModelNeedsNoKeyAndNoSettings) {
  store_.lock();  // no lookup is made: a locked store does not matter
  // With the table gone no settings can be read, so the success below cannot rest on them.
  exec("DROP TABLE settings");
  auto config = resolve("builtin-ai", "gemma3:1b");
  store_.lock(false);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->provider, llm::LLMProvider::BuiltInAI);
  EXPECT_EQ(config->model, "gemma3:1b");
  EXPECT_EQ(config->api_key, "");
  EXPECT_FALSE(config->ollama_endpoint);
  EXPECT_FALSE(config->custom_endpoint);
}

TEST_F(ProviderConfigTest, OllamaTakesTheSettingsEndpointOrNone) {
  // Three states in turn: no row, a row without an endpoint, a row with one. The order matters, as
  // each save changes what the next resolve reads.
  auto none_stored = resolve("ollama");
  ASSERT_TRUE(none_stored) << none_stored.error();
  EXPECT_FALSE(none_stored->ollama_endpoint);

  save_ollama(std::nullopt);
  auto unset = resolve("ollama");
  ASSERT_TRUE(unset) << unset.error();
  EXPECT_FALSE(unset->ollama_endpoint);

  save_ollama("http://127.0.0.1:11500");
  auto set = resolve("ollama", "llama3");
  ASSERT_TRUE(set) << set.error();
  // An empty optional compares unequal to the text, so this line also checks that an endpoint is
  // present.
  EXPECT_EQ(set->ollama_endpoint, "http://127.0.0.1:11500");
  EXPECT_EQ(set->api_key, "");
  EXPECT_EQ(set->model, "llama3");
  EXPECT_FALSE(set->custom_endpoint);
}

TEST_F(ProviderConfigTest, AnUnreadableSettingsRowFallsBackToTheDefaultOllama) {
  exec("DROP TABLE settings");
  // Must exist before resolve runs, since the fallback shows only in the log: the result looks the
  // same as when no endpoint is stored.
  log::Capture capture;
  auto config = resolve("ollama");
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->ollama_endpoint);
  EXPECT_TRUE(capture.contains("Failed to retrieve Ollama endpoint: ")) << "no log of the fallback";
}

TEST_F(ProviderConfigTest, CustomEndpointBringsItsKeySamplingAndIsLoggedByHostOnly) {
  // The model differs from the one asked for below, so a mix-up would show. 0.25 and 0.5 are exact
  // in binary, which lets the sampling values be compared with plain equality.
  save_custom({.endpoint = "https://llm.example.com/tenant-secret/v1",
               .apiKey = "ck-1",
               .model = "their-model",
               .maxTokens = 512,
               .temperature = 0.25f,
               .topP = 0.5f});
  log::Capture capture;
  auto config = resolve("custom-openai", "asked-model");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->provider, llm::LLMProvider::CustomOpenAI);
  EXPECT_EQ(config->model, "asked-model");  // the configuration's own model is not used
  EXPECT_EQ(config->custom_endpoint, "https://llm.example.com/tenant-secret/v1");
  EXPECT_EQ(config->api_key, "ck-1");
  EXPECT_EQ(config->max_tokens, 512u);
  EXPECT_EQ(config->temperature, 0.25f);
  EXPECT_EQ(config->top_p, 0.5f);
  EXPECT_FALSE(config->ollama_endpoint);

  EXPECT_TRUE(capture.contains("✓ Using custom OpenAI endpoint: https://llm.example.com"));
  // Every captured line is searched, not just the endpoint message, so a path or key logged
  // anywhere during resolve fails the test.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("tenant-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("ck-1"), std::string::npos) << line;
  }
}

TEST_F(ProviderConfigTest, CustomEndpointWithoutAKeyOrConfiguration) {
  EXPECT_EQ(resolve("custom-openai").error().message(), "Custom OpenAI provider selected but no configuration found");

  save_custom({.endpoint = "http://127.0.0.1:9999/v1", .model = "m"});
  // Unlike the keyed providers, a custom endpoint without a key is accepted and gets an empty one.
  auto keyless = resolve("custom-openai");
  ASSERT_TRUE(keyless) << keyless.error();
  EXPECT_EQ(keyless->api_key, "");
  EXPECT_FALSE(keyless->max_tokens);

  // Dropped last, because the save above needs the table. Here an unreadable table is an error,
  // whereas for Ollama it only means no endpoint.
  exec("DROP TABLE settings");
  auto unreadable = resolve("custom-openai");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("Failed to retrieve custom OpenAI config: "))
      << unreadable.error();
}

}  // namespace
}  // namespace pelko::summary
