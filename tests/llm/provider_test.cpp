/*
 * Checks how an LLM provider is turned from text into a value and back. from_str accepts a fixed
 * set of tokens in any letter case and answers anything else with an error that quotes the input.
 * Two texts lead the other way: token() gives the form to store, which from_str must read back to
 * the same provider, and display_name() gives the form to show, which need not parse. The tests
 * share no state, and the last one covers comparing and ordering the values.
 */
#include "llm/provider.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace pelko::llm {
namespace {

TEST(LLMProvider, TokensParseInAnyLetterCase) {
  const struct {
    std::string_view token;
    LLMProvider::Kind expected;
  } cases[] = {
      {"openai", LLMProvider::OpenAI},
      {"OpenAI", LLMProvider::OpenAI},
      {"claude", LLMProvider::Claude},
      {"Claude", LLMProvider::Claude},
      {"CLAUDE", LLMProvider::Claude},
      {"groq", LLMProvider::Groq},
      {"ollama", LLMProvider::Ollama},
      {"OLLAMA", LLMProvider::Ollama},
      {"openrouter", LLMProvider::OpenRouter},
      {"OpenRouter", LLMProvider::OpenRouter},
      {"builtin-ai", LLMProvider::BuiltInAI},
      {"localllama", LLMProvider::BuiltInAI},
      {"local-llama", LLMProvider::BuiltInAI},
      {"Local-Llama", LLMProvider::BuiltInAI},
      {"custom-openai", LLMProvider::CustomOpenAI},
      {"Custom-OpenAI", LLMProvider::CustomOpenAI},
  };
  for (const auto& c : cases) {
    auto parsed = LLMProvider::from_str(c.token);
    ASSERT_TRUE(parsed) << c.token << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.token;
  }
}

TEST(LLMProvider, OtherTextsAreRefusedWithTheInputAsReceived) {
  // Matching is on the whole text: neither a prefix such as "custom" nor a token with something
  // added, such as "openai2", is enough.
  const std::string_view refused[] = {
      " openai",  // nothing is trimmed
      "openai ",
      "",
      "anthropic",
      "custom",
      "builtin",
      "openai-compatible",
      "openai2",
      "Built-in AI",    // display names are not tokens
      "Custom OpenAI",
      "OPENA\u0130",    // a capital dotted I lower-cases to i and a combining dot
  };
  for (auto token : refused) {
    auto parsed = LLMProvider::from_str(token);
    ASSERT_FALSE(parsed) << token;
    // The input is quoted untouched, so " openai" leaves two blanks after the colon and an empty
    // token leaves the message ending in one.
    EXPECT_EQ(parsed.error().message(), "Unsupported LLM provider: " + std::string(token));
  }
  EXPECT_EQ(LLMProvider::from_str(" openai").error().message(), "Unsupported LLM provider:  openai");
  EXPECT_EQ(LLMProvider::from_str("").error().message(), "Unsupported LLM provider: ");
}

TEST(LLMProvider, DisplayNames) {
  const struct {
    LLMProvider::Kind provider;
    std::string_view name;
    // False for the two names whose blank makes them differ from their tokens by more than letter
    // case, as "Built-in AI" does from "builtin-ai".
    bool parses_back;
  } cases[] = {
      {LLMProvider::OpenAI, "OpenAI", true},
      {LLMProvider::Claude, "Claude", true},
      {LLMProvider::Groq, "Groq", true},
      {LLMProvider::Ollama, "Ollama", true},
      {LLMProvider::OpenRouter, "OpenRouter", true},
      {LLMProvider::BuiltInAI, "Built-in AI", false},
      {LLMProvider::CustomOpenAI, "Custom OpenAI", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LLMProvider(c.provider).display_name(), c.name);
    auto back = LLMProvider::from_str(c.name);
    EXPECT_EQ(back.has_value(), c.parses_back) << c.name;
    if (back) {
      EXPECT_EQ(*back, c.provider);
    }
  }
}

TEST(LLMProvider, EachProviderHasOneStoredTokenThatParsesBack) {
  const struct {
    LLMProvider::Kind provider;
    std::string_view token;
  } cases[] = {
      {LLMProvider::OpenAI, "openai"},         {LLMProvider::Claude, "claude"},
      {LLMProvider::Groq, "groq"},             {LLMProvider::Ollama, "ollama"},
      {LLMProvider::OpenRouter, "openrouter"}, {LLMProvider::BuiltInAI, "builtin-ai"},
      {LLMProvider::CustomOpenAI, "custom-openai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LLMProvider(c.provider).token(), c.token);
    // Several tokens may lead to one provider, as "local-llama" and "builtin-ai" do, but token()
    // has to settle on a single one.
    EXPECT_EQ(LLMProvider::from_str(c.token).value(), c.provider) << c.token;
  }
}

TEST(LLMProvider, ValuesCompareAndOrderAsTheirKinds) {
  const LLMProvider a = LLMProvider::Ollama;
  LLMProvider b = a;
  EXPECT_EQ(a, b);
  b = LLMProvider::Groq;
  EXPECT_NE(a, b);
  // The set needs an ordering of the values, and the repeated OpenAI has to collapse into one
  // entry, leaving two.
  std::set<LLMProvider> set{LLMProvider::CustomOpenAI, LLMProvider::OpenAI, LLMProvider::OpenAI};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace pelko::llm
