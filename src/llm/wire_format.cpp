/*
 * Writes the JSON bodies of chat requests and reads the replies into records. Each to_json builds
 * a SortedJson value and ends in write, which fixes the output format in one place. On the way
 * back, every from_json goes through read_record and names the next record down as its member
 * type: ChatResponse holds Choice, which holds MessageContent.
 */
#include "llm/wire_format.hpp"

#include <nlohmann/json.hpp>

namespace pelko::llm {

namespace {

// nlohmann::json keeps object members in a std::map, so every object, at every
// depth, is written in ascending order of its member names. Its number writer
// gives the shortest text that reads back as the same double, with ".0" on a
// whole number, and writes a non-finite number as null.
using SortedJson = nlohmann::json;

// Widening keeps the float's exact value, so 0.5 is written as 0.5, but 0.7 comes out as
// 0.69999998... because the nearest float is not the nearest double.
SortedJson number(float value) { return static_cast<double>(value); }

SortedJson message_value(const ChatMessage& message) {
  return SortedJson{{"content", message.content}, {"role", message.role}};
}

SortedJson messages_value(const std::vector<ChatMessage>& messages) {
  SortedJson out = SortedJson::array();
  for (const auto& m : messages) out.push_back(message_value(m));
  return out;
}

std::string write(const SortedJson& value) {
  // An indent of -1 gives one compact line, and `false` leaves non-ASCII text as UTF-8. With
  // `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// Every reply record has one required member.
template <class Record, class Member>
Result<Record> read_record(const strict_json::Value& value, std::string_view what, std::string_view key) {
  auto fields = strict_json::Fields::of(value, what, 1, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  auto member = fields->template required<Member>(key);
  if (!member) return fail(std::move(member.error()));
  // Fills the record's first member, so Member must match that member's type.
  return Record{std::move(*member)};
}

template <class T>
Result<T> read_body(std::string_view body) {
  auto value = strict_json::parse(body);
  if (!value) return fail(std::move(value.error()));
  // The parsed value dies with this call, so T must own what it keeps.
  return strict_json::read<T>(*value);
}

}  // namespace

std::string to_json(const ChatMessage& message) { return write(message_value(message)); }

// Claude's messages service takes the system prompt as a top-level member, not as a message, and
// requires max_tokens, so both are written unconditionally.
std::string to_json(const ClaudeRequest& request) {
  SortedJson body = SortedJson::object();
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
  // An unset option is left out rather than sent as null. The test is for presence, so a
  // temperature of 0 is still written, as 0.0.
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.temperature) body["temperature"] = number(*request.temperature);
  if (request.top_p) body["top_p"] = number(*request.top_p);
  // Converting the insertion-ordered value re-sorts its objects.
  if (request.response_format) body["response_format"] = SortedJson(*request.response_format);
  return write(body);
}

Result<MessageContent> MessageContent::from_json(const strict_json::Value& value) {
  return read_record<MessageContent, std::string>(value, "struct MessageContent", "content");
}

Result<Choice> Choice::from_json(const strict_json::Value& value) {
  return read_record<Choice, MessageContent>(value, "struct Choice", "message");
}

Result<ChatResponse> ChatResponse::from_json(const strict_json::Value& value) {
  return read_record<ChatResponse, std::vector<Choice>>(value, "struct ChatResponse", "choices");
}

Result<ClaudeChatContent> ClaudeChatContent::from_json(const strict_json::Value& value) {
  return read_record<ClaudeChatContent, std::string>(value, "struct ClaudeChatContent", "text");
}

Result<ClaudeChatResponse> ClaudeChatResponse::from_json(const strict_json::Value& value) {
  return read_record<ClaudeChatResponse, std::vector<ClaudeChatContent>>(value, "struct ClaudeChatResponse",
                                                                         "content");
}

Result<ChatResponse> read_chat_response(std::string_view body) { return read_body<ChatResponse>(body); }

Result<ClaudeChatResponse> read_claude_chat_response(std::string_view body) {
  return read_body<ClaudeChatResponse>(body);
}

// Presence decides, not the value: "reasoning_content" is looked at only when there is no
// "content" member at all, so an empty "content" still wins. The pointer leads into `message` and
// is valid only as long as that value lives unchanged.
const strict_json::Value* message_content_value(const strict_json::Value* message) {
  if (message == nullptr || !message->is_object()) return nullptr;
  if (auto it = message->find("content"); it != message->end()) return &*it;
  if (auto it = message->find("reasoning_content"); it != message->end()) return &*it;
  return nullptr;
}

}  // namespace pelko::llm
