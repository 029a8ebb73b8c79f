#pragma once
// The language-model providers a model call can be served by. Settings rows
// and command arguments carry a provider as a short token ("ollama",
// "custom-openai", ...); the code that prepares a call parses the token with
// LLMProvider::from_str and the chat request dispatches on the value.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::llm {

// A plain value, copied freely. It converts to its Kind, so it can be switched
// on and compared directly: `switch (provider) { case LLMProvider::Claude: ... }`.
class LLMProvider {
 public:
  enum Kind : std::uint8_t {
    OpenAI,        // OpenAI's hosted chat completions
    Claude,        // Anthropic's messages service
    Groq,          // Groq's OpenAI-compatible chat completions
    Ollama,        // an Ollama server, through its OpenAI-compatible path
    OpenRouter,    // OpenRouter's chat completions
    BuiltInAI,     // the built-in local model run by the generation helper process
    CustomOpenAI,  // a user-configured OpenAI-compatible endpoint
  };

  constexpr LLMProvider(Kind kind) : kind_(kind) {}  // NOLINT: a provider is its kind
  constexpr operator Kind() const { return kind_; }

  // Parses a settings token after lower-casing the whole input (full Unicode
  // case mapping; nothing is trimmed): "openai", "claude", "groq", "ollama",
  // "openrouter", "custom-openai", and "builtin-ai", "localllama" or
  // "local-llama" for the built-in model. Anything else is refused with
  // "Unsupported LLM provider: {}" holding the input exactly as received.
  // Pure; logs nothing.
  static Result<LLMProvider> from_str(std::string_view token);

  // The token settings store for the provider, the first of its tokens above
  // ("builtin-ai" for the built-in model): from_str(p.token()) gives p back.
  std::string_view token() const;

  // The provider's name for log lines: "OpenAI", "Claude", "Groq", "Ollama",
  // "OpenRouter", "Built-in AI", "Custom OpenAI". Not a token: the last two
  // do not parse back.
  std::string_view display_name() const;

 private:
  Kind kind_;
};

}  // namespace pelko::llm
