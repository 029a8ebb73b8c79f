/*
 * Converts requests and replies to single lines of JSON and back. The side that asks uses the
 * request encoders and decode_reply; the side that answers uses decode_request and encode_reply.
 * The "type" key selects the variant, and the decoders return malformed input as InvalidData
 * errors. The id travels beside the payload: decode_request returns it with the request, while for
 * a reply line it has to be fetched with line_id. The functions share no state, so they can be
 * called in any order; parse_idle_timeout stands apart and reads a number of seconds from text.
 */
#include "builtin_ai/protocol.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace pelko::builtin_ai {
namespace {

using Json = nlohmann::ordered_json;

// Prompts hold transcripts, and a token piece can end inside a character:
// bad bytes are replaced rather than failing the whole line.
std::string compact(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Returns the bare unexpected value, which converts to a Result of whatever type the calling
// function returns.
std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::InvalidData); }

// Gives the fallback for a key that is absent or null, and an error for a value that does not fit.
// The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
// branches. As int32, 2147483648 fails in the first; as uint32, -1 fails in the second. 4096.0 is
// stored as a float and is refused as not an integer.
template <class Int>
Result<Int> integer_field(const nlohmann::json& object, const char* key, Int fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  // Must come before the is_number_integer test, which is true for unsigned values as well.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return invalid(fmt::format("\"{}\" is out of range", key));
    }
    return static_cast<Int>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    // The `v > 0` guard keeps a negative number from turning into a huge unsigned one in the
    // comparison with the maximum.
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
      return invalid(fmt::format("\"{}\" is out of range", key));
    }
    return static_cast<Int>(v);
  }
  return invalid(fmt::format("\"{}\" must be an integer", key));
}

// Whole numbers are accepted too, so 1 and 1.0 read the same.
Result<float> float_field(const nlohmann::json& object, const char* key, float fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number()) return invalid(fmt::format("\"{}\" must be a number", key));
  return static_cast<float>(it->get<double>());
}

// Has no fallback: an absent key fails, and null fails as a non-string. An empty string passes.
Result<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return invalid(fmt::format("\"{}\" is missing", key));
  if (!it->is_string()) return invalid(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

Result<GenerateRequest> decode_generate(const nlohmann::json& json) {
  GenerateRequest out;
  auto prompt = text_field(json, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  out.prompt = std::move(*prompt);
  auto model = text_field(json, "model_path");
  if (!model) return std::unexpected(model.error());
  out.model_path = std::move(*model);

  auto max_tokens = integer_field<std::int32_t>(json, "max_tokens", 4096);
  auto context = integer_field<std::uint32_t>(json, "context_size", 0);
  auto top_k = integer_field<std::int32_t>(json, "top_k", 0);
  auto last_n = integer_field<std::int32_t>(json, "penalty_last_n", 0);
  auto temperature = float_field(json, "temperature", 0);
  auto top_p = float_field(json, "top_p", 1);
  auto presence = float_field(json, "presence_penalty", 0);
  auto frequency = float_field(json, "frequency_penalty", 0);
  auto repeat = float_field(json, "repeat_penalty", 1);
  // All nine fields are parsed before the first error in this list is returned, so with both
  // "top_k" and "max_tokens" wrong the message names "max_tokens". error() is taken just from
  // results that failed.
  for (const Error* e : {max_tokens ? nullptr : &max_tokens.error(), context ? nullptr : &context.error(),
                         top_k ? nullptr : &top_k.error(), last_n ? nullptr : &last_n.error(),
                         temperature ? nullptr : &temperature.error(), top_p ? nullptr : &top_p.error(),
                         presence ? nullptr : &presence.error(), frequency ? nullptr : &frequency.error(),
                         repeat ? nullptr : &repeat.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  out.max_tokens = *max_tokens;
  out.context_size = *context;
  out.top_k = *top_k;
  out.penalty_last_n = *last_n;
  out.temperature = *temperature;
  out.top_p = *top_p;
  out.presence_penalty = *presence;
  out.frequency_penalty = *frequency;
  out.repeat_penalty = *repeat;

  // Absent or null leaves the list as GenerateRequest initialises it. A single element that is not
  // a string rejects the whole request.
  if (auto it = json.find("stop_tokens"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return invalid("\"stop_tokens\" must be an array of strings");
    for (const auto& token : *it) {
      if (!token.is_string()) return invalid("\"stop_tokens\" must be an array of strings");
      out.stop_tokens.push_back(token.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// The keys must match those in decode_generate: a misspelt number key would not fail there but
// quietly become its fallback. A NaN or infinite float is written as null, which also reads back
// as the fallback.
std::string encode_generate(const GenerateRequest& r, RequestId id) {
  Json json;
  json["type"] = "generate";
  json["id"] = id;
  json["prompt"] = r.prompt;
  json["max_tokens"] = r.max_tokens;
  json["context_size"] = r.context_size;
  json["model_path"] = r.model_path;
  json["temperature"] = r.temperature;
  json["top_k"] = r.top_k;
  json["top_p"] = r.top_p;
  json["presence_penalty"] = r.presence_penalty;
  json["frequency_penalty"] = r.frequency_penalty;
  json["repeat_penalty"] = r.repeat_penalty;
  json["penalty_last_n"] = r.penalty_last_n;
  json["stop_tokens"] = r.stop_tokens;
  return compact(json);
}

std::string encode_ping(RequestId id) { return compact(Json{{"type", "ping"}, {"id", id}}); }

// The doubled braces form a list holding one key and value pair, which the library turns into the
// object {"type":"shutdown"}.
std::string encode_shutdown() { return compact(Json{{"type", "shutdown"}}); }

// Works without looking at the type, so it can still find the id of a line that decode_request
// rejects, whose error carries none. Text that does not parse yields a discarded value, which is
// not an object; a negative, fractional or quoted id counts as none.
std::optional<RequestId> line_id(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("id");
  if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<RequestId>();
}

Result<DecodedRequest> decode_request(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  // Tested before is_object(), which is false for a discarded value too, so that broken text and
  // valid JSON of another kind get different messages.
  if (json.is_discarded()) return invalid("the request is not JSON");
  if (!json.is_object()) return invalid("the request is not a JSON object");
  DecodedRequest out;
  // An unusable id is treated as absent and does not fail the request.
  if (auto it = json.find("id"); it != json.end() && it->is_number_unsigned()) out.id = it->get<RequestId>();
  auto type = json.find("type");
  if (type == json.end() || !type->is_string()) return invalid("the request has no \"type\"");
  const auto& tag = type->get_ref<const std::string&>();
  if (tag == "ping") {
    out.request = PingRequest{};
  } else if (tag == "shutdown") {
    out.request = ShutdownRequest{};
  } else if (tag == "generate") {
    auto generate = decode_generate(json);
    if (!generate) return std::unexpected(generate.error());
    out.request = std::move(*generate);
  } else {
    return invalid(fmt::format("unknown request type \"{}\"", tag));
  }
  return out;
}

std::string encode_reply(const HelperReply& reply, std::optional<RequestId> id) {
  Json json;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, GenerationReply>) {
          json["type"] = "response";
        } else if constexpr (std::is_same_v<T, ErrorReply>) {
          json["type"] = "error";
        } else {
          // This branch takes whatever is neither of the two types above, so a new reply type
          // needs its own branch or it would go out as "pong".
          json["type"] = "pong";
        }
      },
      reply);
  if (id) json["id"] = *id;
  if (const auto* r = std::get_if<GenerationReply>(&reply)) {
    json["text"] = r->text;
    // Written even without an error, as null, whereas counts and times are left out when unset:
    // {"type":"response","id":7,"text":"hi","error":null}.
    json["error"] = r->error ? Json(*r->error) : Json(nullptr);
    if (r->prompt_tokens) json["prompt_tokens"] = *r->prompt_tokens;
    if (r->generated_tokens) json["generated_tokens"] = *r->generated_tokens;
    if (r->prompt_ms) json["prompt_ms"] = *r->prompt_ms;
    if (r->generation_ms) json["generation_ms"] = *r->generation_ms;
  } else if (const auto* e = std::get_if<ErrorReply>(&reply)) {
    json["message"] = e->message;
  }
  return compact(json);
}

Result<HelperReply> decode_reply(std::string_view line) {
  nlohmann::json json;
  try {
    // The throwing form of parse is used here for its message, which becomes the error text. The
    // reads further down check the type first, so they need no try block.
    json = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return invalid(e.what());
  }
  if (!json.is_object()) return invalid("the reply is not a JSON object");
  auto type = json.find("type");
  if (type == json.end() || !type->is_string()) return invalid("missing field `type`");
  const auto& tag = type->get_ref<const std::string&>();
  if (tag == "response") {
    GenerationReply out;
    auto text = json.find("text");
    if (text == json.end()) return invalid("missing field `text`");
    if (!text->is_string()) return invalid("invalid type for field `text`: expected a string");
    out.text = text->get<std::string>();
    if (auto error = json.find("error"); error != json.end() && !error->is_null()) {
      if (!error->is_string()) return invalid("invalid type for field `error`: expected a string");
      out.error = error->get<std::string>();
    }
    // The measurements are optional extras: one of the wrong type or too large for 32 bits, such
    // as 4294967296, stays unset and the text is still delivered.
    for (auto [key, field] : {std::pair{"prompt_tokens", &out.prompt_tokens},
                              std::pair{"generated_tokens", &out.generated_tokens}}) {
      if (auto it = json.find(key); it != json.end() && it->is_number_unsigned() &&
                                    it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        *field = it->get<std::uint32_t>();
      }
    }
    // Needs its own loop because these pointers have a different type. An integer such as 12 is
    // accepted, and -1 is dropped.
    for (auto [key, field] : {std::pair{"prompt_ms", &out.prompt_ms}, std::pair{"generation_ms", &out.generation_ms}}) {
      if (auto it = json.find(key); it != json.end() && it->is_number() && it->get<double>() >= 0) {
        *field = it->get<double>();
      }
    }
    return out;
  }
  if (tag == "error") {
    auto message = json.find("message");
    if (message == json.end()) return invalid("missing field `message`");
    if (!message->is_string()) return invalid("invalid type for field `message`: expected a string");
    return ErrorReply{message->get<std::string>()};
  }
  if (tag == "pong") return PongReply{};
  return invalid(fmt::format("unknown variant `{}`, expected one of `response`, `error`, `pong`", tag));
}

// Returns the default unless the whole text is a decimal number, with at most one leading '+'.
// "300" and "+300" give 300 and "0" gives 0, while "", "-5", " 5" and "++5" give the default.
std::uint64_t parse_idle_timeout(std::optional<std::string_view> text) {
  if (!text) return kDefaultIdleTimeoutSeconds;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kDefaultIdleTimeoutSeconds;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Comparing `end` catches trailing text: "30s" parses as 30 but stops before the "s". A number
  // too large for 64 bits sets ec, so it yields the default as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultIdleTimeoutSeconds;
  return value;
}

}  // namespace pelko::builtin_ai
