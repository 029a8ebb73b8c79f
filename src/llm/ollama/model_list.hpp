#pragma once
// The models installed on an Ollama server, for the interface's model
// settings: the server's /api/tags with a few quick retries, and the
// command-line program as the fall-back for this machine's server. Nothing is
// cached; calls share nothing and may overlap.

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "llm/ollama/cli_listing.hpp"
#include "llm/ollama/ollama.hpp"
#include "platform/base/result.hpp"

namespace pelko::ollama {

struct ModelListLimits {
  // One request: connecting, sending and reading the whole reply.
  std::chrono::milliseconds attempt{std::chrono::seconds(3)};
  // All attempts and the waits between them; past it the list fails with the
  // Timeout text whatever the attempt was doing.
  std::chrono::milliseconds overall{std::chrono::seconds(5)};
  // The waits after attempt 0 and attempt 1 failed.
  std::array<std::chrono::milliseconds, 2> backoff{std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  // Spends one of those waits; unset: sleeps. Tests note the waits instead.
  std::function<void(std::chrono::milliseconds)> pause;
};

struct FetchFailure {
  // The overall limit ran out: the interface gets the Timeout text and the
  // command-line program is not asked.
  bool timed_out = false;
  std::string text;
};

// GET {endpoint or kDefaultEndpoint}/api/tags, at most three attempts, no
// redirect followed. `endpoint` is already normalised. An attempt fails with
//   NetworkError "Connection timed out" | "Cannot connect to the configured server" | "Request failed"
//   ServerError  "HTTP 500 Internal Server Error: Server returned an error"  (any status outside 2xx)
//   ParseError   the reader's message  (body unreadable or not the expected JSON)
// A 404 ends the fetch at once with its own text; other failures are retried
// after the back-off, and the third one gives "Failed after 2 retries: {text}".
// An empty list is a success here.
std::expected<std::vector<OllamaModel>, FetchFailure> fetch_ollama_models(const std::optional<std::string>& endpoint,
                                                                          const ModelListLimits& limits = {});

// The command: `endpoint` absent or blank means the default; otherwise it must
// pass validate_llm_endpoint (else the InvalidEndpoint text, nothing sent).
// An empty list is the NoModels text. A failed fetch of a local endpoint (not
// the overall time-out) falls back to the command-line program; when both
// fail the error is "{fetch}\n\nAlso tried CLI: {listing}".
Result<std::vector<OllamaModel>> get_ollama_models(const std::optional<std::string>& endpoint,
                                                   const ModelListLimits& limits = {}, const CliListing& cli = {});

}  // namespace pelko::ollama
