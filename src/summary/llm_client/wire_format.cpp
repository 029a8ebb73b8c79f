/*
 * Turns chat requests into JSON bodies and response bodies into typed structs. Requests are built
 * as sorted JSON values and share one compact writer. Responses are parsed first and then read
 * from the outside in, each from_json asking for one required member whose type has its own
 * reader, and the first error ends the read. A separate lookup finds the content value in a
 * message that is still raw JSON.
 */
#include "summary/llm_client/wire_format.hpp"

#include <nlohmann/json.hpp>

namespace pelko::summary {

namespace {

// nlohmann::json keeps object members in a std::map, so every object, at every
// depth, is written in ascending order of its member names. Its number writer
// gives the shortest text that reads back as the same double, with ".0" on a
// whole number, and writes a non-finite number as null.
using SortedJson = nlohmann::json;

// Widening keeps the float's exact value, so the writer prints the digits of the double: 0.5 stays
// 0.5, but 0.7 goes out as 0.699999988079071.
SortedJson number(float value) { return static_cast<double>(value); }

SortedJson message_value(const ChatMessage& message) {
  // A braced list whose items are all pairs starting with a string becomes an object, not an array
  // of arrays.
  return SortedJson{{"content", message.content}, {"role", message.role}};
}

SortedJson messages_value(const std::vector<ChatMessage>& messages) {
  // Starting from array() makes an empty list come out as []; a default-constructed value would be
  // null.
  SortedJson out = SortedJson::array();
  for (const auto& m : messages) out.push_back(message_value(m));
  return out;
}

std::string write(const SortedJson& value) {
  // An indent of -1 gives a single line without spaces. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the strict one would throw out of to_json.
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

template <class T>
Result<T> read_body(std::string_view body) {
  // Two stages with separate errors: text that is not JSON fails here, and JSON of the wrong shape
  // fails in the read below.
  auto value = strict_json::parse(body);
  if (!value) return fail(std::move(value.error()));
  return strict_json::read<T>(*value);
}

}  // namespace

std::string to_json(const ChatMessage& message) { return write(message_value(message)); }

std::string to_json(const ClaudeRequest& request) {
  SortedJson body = SortedJson::object();
  // The order of these assignments has no effect on the output; the members are written as
  // max_tokens, messages, model, system.
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  body["system"] = request.system;
  body["messages"] = messages_value(request.messages);
  return write(body);
}

std::string to_json(const ChatRequest& request) {
  SortedJson body = SortedJson::object();
  body["model"] = request.model;
  body["messages"] = messages_value(request.messages);
  // An unset option is left out of the body altogether rather than sent as null.
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.temperature) body["temperature"] = number(*request.temperature);
  if (request.top_p) body["top_p"] = number(*request.top_p);
  // Converting the insertion-ordered value re-sorts its objects.
  if (request.response_format) body["response_format"] = SortedJson(*request.response_format);
  return write(body);
}

Result<MessageContent> MessageContent::from_json(const strict_json::Value& value) {
  auto fields = strict_json::Fields::of(value, "struct MessageContent", 1, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  auto content = fields->required<std::string>("content");
  if (!content) return fail(std::move(content.error()));
  return MessageContent{std::move(*content)};
}

Result<Choice> Choice::from_json(const strict_json::Value& value) {
  auto fields = strict_json::Fields::of(value, "struct Choice", 1, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  auto message = fields->required<MessageContent>("message");
  if (!message) return fail(std::move(message.error()));
  return Choice{std::move(*message)};
}

Result<ChatResponse> ChatResponse::from_json(const strict_json::Value& value) {
  auto fields = strict_json::Fields::of(value, "struct ChatResponse", 1, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  // Reading the list runs Choice::from_json and, through it, MessageContent::from_json. No length
  // check is made here, so code that takes the first choice has to test for an empty list.
  auto choices = fields->required<std::vector<Choice>>("choices");
  if (!choices) return fail(std::move(choices.error()));
  return ChatResponse{std::move(*choices)};
}

Result<ClaudeChatContent> ClaudeChatContent::from_json(const strict_json::Value& value) {
  auto fields = strict_json::Fields::of(value, "struct ClaudeChatContent", 1, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  auto text = fields->required<std::string>("text");
  if (!text) return fail(std::move(text.error()));
  return ClaudeChatContent{std::move(*text)};
}

Result<ClaudeChatResponse> ClaudeChatResponse::from_json(const strict_json::Value& value) {
  auto fields = strict_json::Fields::of(value, "struct ClaudeChatResponse", 1, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  auto content = fields->required<std::vector<ClaudeChatContent>>("content");
  if (!content) return fail(std::move(content.error()));
  return ClaudeChatResponse{std::move(*content)};
}

Result<ChatResponse> read_chat_response(std::string_view body) { return read_body<ChatResponse>(body); }

Result<ClaudeChatResponse> read_claude_chat_response(std::string_view body) {
  return read_body<ClaudeChatResponse>(body);
}

// The result points into the given message and is valid only as long as that value lives
// unchanged. The choice goes by presence, not by type: {"content": null, "reasoning_content": "x"}
// yields the null value, while nullptr means that there is no object or neither key.
const strict_json::Value* message_content_value(const strict_json::Value* message) {
  if (message == nullptr || !message->is_object()) return nullptr;
  if (auto it = message->find("content"); it != message->end()) return &*it;
  if (auto it = message->find("reasoning_content"); it != message->end()) return &*it;
  return nullptr;
}

}  // namespace pelko::summary
