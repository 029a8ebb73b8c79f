#pragma once
// The line protocol between the application and `llama-helper`, both sides of
// it in one place so that they cannot drift apart: one JSON object a line,
// UTF-8, tagged by "type".
//
// Requests: "generate" (the fields of GenerateRequest), "ping", "shutdown".
// Replies: "response" ("text", and "error" set when the generation failed),
// "error" ("message": the request itself could not be understood), "pong".
// Every request but "shutdown" carries an "id" that our helper echoes in its
// reply, so that a reply is handed only to the request that asked for it (a
// reply to a request its caller gave up on is recognised and dropped). The
// helper answers every "generate" and "ping" with exactly one line, in the
// order of the requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::builtin_ai {

using RequestId = std::uint64_t;

struct GenerateRequest {
  std::string prompt;  // the whole templated prompt
  std::int32_t max_tokens = 4096;
  std::uint32_t context_size = 0;
  std::string model_path;  // full path of the GGUF file
  float temperature = 0;
  std::int32_t top_k = 0;
  float top_p = 1;
  float presence_penalty = 0;
  float frequency_penalty = 0;
  float repeat_penalty = 1;
  std::int32_t penalty_last_n = 0;
  std::vector<std::string> stop_tokens;

  bool operator==(const GenerateRequest&) const = default;
};

struct PingRequest {};
struct ShutdownRequest {};
using HelperRequest = std::variant<GenerateRequest, PingRequest, ShutdownRequest>;

// Compact JSON without the line end. Text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes.
std::string encode_generate(const GenerateRequest& request, RequestId id);
std::string encode_ping(RequestId id);
std::string encode_shutdown();

struct DecodedRequest {
  std::optional<RequestId> id;
  HelperRequest request;
};
// The helper's reading of one request line. A line that is not a JSON
// object, an unknown "type", a missing "prompt" or "model_path", or a field of
// the wrong type or beyond its range fails (InvalidData) with a message that
// tells which; line_id still finds the id of such a line for the reply.
// Absent sampling fields take the values that switch their sampler off.
Result<DecodedRequest> decode_request(std::string_view line);
// The "id" of a line that is a JSON object with a non-negative integer "id";
// none otherwise.
std::optional<RequestId> line_id(std::string_view line);

// The helper's replies. `generated_tokens`, `prompt_tokens`, `prompt_ms` and
// `generation_ms` are extra fields the application does not need; they tell
// benchmarks and tests what the helper did and how long its own work took
// (the prompt's tokenizing and decoding; the sampling and decoding of the
// generated tokens), apart from the way there and back.
struct GenerationReply {
  std::string text;
  std::optional<std::string> error;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> generated_tokens;
  std::optional<double> prompt_ms;
  std::optional<double> generation_ms;
};
struct ErrorReply {
  std::string message;
};
struct PongReply {};
using HelperReply = std::variant<GenerationReply, ErrorReply, PongReply>;

std::string encode_reply(const HelperReply& reply, std::optional<RequestId> id);

// The application's reading of a reply line: the tag may stand anywhere,
// other fields are ignored, "error" may be null or absent. Any other tag, a
// missing "text" or "message", or a line that is not JSON fails
// (InvalidData) with the parser's message.
Result<HelperReply> decode_reply(std::string_view line);

// The helper's idle time-out from the text of LLAMA_IDLE_TIMEOUT: decimal
// seconds with one optional leading '+'; absent, empty, anything else
// (letters, a sign '-', blanks around it) and values beyond 64 bits give 300.
std::uint64_t parse_idle_timeout(std::optional<std::string_view> text);
inline constexpr std::uint64_t kDefaultIdleTimeoutSeconds = 300;

}  // namespace pelko::builtin_ai
