/*
 * Translates between settings tokens, provider values and log names. Parsing and writing tokens
 * share the table kTokens, so the two directions cannot drift apart.
 */
#include "llm/provider.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pelko::llm {

namespace {

struct Token {
  std::string_view text;
  LLMProvider::Kind provider;
};

// Order matters: token() returns the first row of a provider, so "builtin-ai" must stay above its
// two aliases. The texts must be lower case, because from_str compares them with the lower-cased
// input.
constexpr Token kTokens[] = {
    {"openai", LLMProvider::OpenAI},
    {"claude", LLMProvider::Claude},
    {"groq", LLMProvider::Groq},
    {"ollama", LLMProvider::Ollama},
    {"openrouter", LLMProvider::OpenRouter},
    {"builtin-ai", LLMProvider::BuiltInAI},
    {"localllama", LLMProvider::BuiltInAI},
    {"local-llama", LLMProvider::BuiltInAI},
    {"custom-openai", LLMProvider::CustomOpenAI},
};

}  // namespace

Result<LLMProvider> LLMProvider::from_str(std::string_view token) {
  const std::string lower = common::to_lower(token);
  for (const auto& t : kTokens) {
    if (lower == t.text) return LLMProvider(t.provider);
  }
  return fail(fmt::format("Unsupported LLM provider: {}", token));
}

std::string_view LLMProvider::token() const {
  for (const auto& t : kTokens) {
    if (t.provider == kind_) return t.text;
  }
  // Reached by a Kind that has no row in kTokens, so a new provider needs one there.
  return "";
}

std::string_view LLMProvider::display_name() const {
  switch (kind_) {
    case OpenAI: return "OpenAI";
    case Claude: return "Claude";
    case Groq: return "Groq";
    case Ollama: return "Ollama";
    case OpenRouter: return "OpenRouter";
    case BuiltInAI: return "Built-in AI";
    case CustomOpenAI: return "Custom OpenAI";
  }
  return "";
}

}  // namespace pelko::llm
