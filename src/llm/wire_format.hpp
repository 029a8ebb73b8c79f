#pragma once
// The two chat wire formats: the OpenAI chat-completions format (OpenAI, Groq,
// OpenRouter, Ollama and custom endpoints) and the Anthropic messages format
// (Claude). Request bodies are written compactly with the members of every
// object in ascending order of their names; replies are read strictly through
// the shared JSON reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::llm {

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

// The body sent to the Anthropic messages endpoint.
struct ClaudeRequest {
  std::string model;
  std::uint32_t max_tokens = 2048;
  std::string system;
  std::vector<ChatMessage> messages;  // one message, role "user"
};

// The body sent to every OpenAI-compatible endpoint. Optional members are left
// out of the body when absent, never written as null; their presence, not
// their value, decides (a max_tokens of 0 is written).
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;  // "system" then "user"
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // Written as received, apart from its object members being sorted too.
  std::optional<strict_json::Value> response_format;
};

// The compact JSON text of a request. Every object's members come out in
// ascending order of their names, response_format included. The 32-bit
// floats are widened to 64 bits and written in the shortest form that reads
// back as that double, so 0.7f goes out as 0.699999988079071 and 1.0f as 1.0;
// a value that is not finite goes out as null. Never fails: a text that is not
// well-formed UTF-8 has each bad sequence replaced with U+FFFD.
std::string to_json(const ChatMessage& message);
std::string to_json(const ClaudeRequest& request);
std::string to_json(const ChatRequest& request);

// Reply records. Only these members are read; everything else a provider
// sends (ids, usage, finish reasons, roles, block types) is ignored.
struct MessageContent {
  std::string content;  // null or any non-string value is refused
  static Result<MessageContent> from_json(const strict_json::Value& value);
};

struct Choice {
  MessageContent message;
  static Result<Choice> from_json(const strict_json::Value& value);
};

// The reply of an OpenAI-compatible endpoint.
struct ChatResponse {
  std::vector<Choice> choices;
  static Result<ChatResponse> from_json(const strict_json::Value& value);
};

struct ClaudeChatContent {
  std::string text;  // required in every block, not only the first
  static Result<ClaudeChatContent> from_json(const strict_json::Value& value);
};

// The reply of the Anthropic messages endpoint.
struct ClaudeChatResponse {
  std::vector<ClaudeChatContent> content;
  static Result<ClaudeChatResponse> from_json(const strict_json::Value& value);
};

// Reads a reply body: exactly one JSON value with nothing but white space
// after it. Each record is read from an object (or from an array of its
// members in order, which providers do not send); a missing or null required
// member, a key given twice or a member of the wrong type is refused with the
// reader's message, which names the record ("struct ChatResponse", "struct
// Choice", "struct MessageContent", "struct ClaudeChatResponse", "struct
// ClaudeChatContent") where the record itself has the wrong type. Arrays are
// read whole.
Result<ChatResponse> read_chat_response(std::string_view body);
Result<ClaudeChatResponse> read_claude_chat_response(std::string_view body);

// A choice's `message`, read leniently for the custom endpoint's connection
// test: the message's `content` member if it is an object that has one,
// whatever its type (null included), else its `reasoning_content` member if it
// has one, else nullptr. Points into `message`; nothing is copied.
const strict_json::Value* message_content_value(const strict_json::Value* message);

}  // namespace pelko::llm
