/*
 * Fetches the models installed on a server and turns the JSON reply into display entries.
 * get_ollama_models checks the endpoint, then lets fetch_ollama_models make up to three attempts
 * under one deadline; ask_once sends a single request and read_tags parses its body. The status
 * stored with an attempt decides whether a retry can help. The command-line listing comes last,
 * for a local server whose fetch failed before the overall limit ran out.
 */
#include "llm/ollama/model_list.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "llm/ollama/http_support.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/client.hpp"
#include "platform/http/response.hpp"
#include "common/text.hpp"
#include "llm/endpoint.hpp"

namespace pelko::ollama {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = OllamaError::Kind;

// A model list is a few kilobytes; a reply far beyond that is not one.
constexpr std::size_t kMaxReplyBytes = 8u << 20;

// One malformed entry fails the whole list, so the caller gets a complete list or an error. The
// reply's `model` becomes the entry's id, and `size` becomes text here: 1610612736 gives "1.5 GB".
Result<std::vector<OllamaModel>> read_tags(std::string_view body) {
  auto doc = strict_json::parse(body);
  if (!doc) return fail(doc.error());
  auto reply = strict_json::Fields::of(*doc, "struct OllamaApiResponse", 1);
  if (!reply) return fail(reply.error());
  auto list = reply->required<strict_json::Value>("models");
  if (!list) return fail(list.error());
  if (!list->is_array()) {
    return failf(ErrorKind::InvalidData, "invalid type: {}, expected a sequence in field `models`",
                 strict_json::kind_name(*list));
  }
  std::vector<OllamaModel> models;
  for (const auto& entry : *list) {
    auto f = strict_json::Fields::of(entry, "struct OllamaApiModel", 4);
    if (!f) return fail(f.error());
    auto name = f->required<std::string>("name");
    if (!name) return fail(name.error());
    auto model = f->required<std::string>("model");
    if (!model) return fail(model.error());
    auto modified = f->required<std::string>("modified_at");
    if (!modified) return fail(modified.error());
    auto size = f->required<std::int64_t>("size");
    if (!size) return fail(size.error());
    models.push_back({std::move(*name), std::move(*model), format_model_size(*size), std::move(*modified)});
  }
  return models;
}

// The status is kept beside the outcome because the error holds only text, and the retry loop must
// tell a 404 from other failures.
struct Attempt {
  std::expected<std::vector<OllamaModel>, OllamaError> outcome;
  int status = 0;  // 0 when no status arrived
};

Attempt ask_once(const std::string& url, std::chrono::milliseconds limit) {
  http::Request request = http::Request::get(url);
  request.redirects = http::RedirectPolicy::none();
  request.timeouts.total = limit;
  request.timeouts.connect = limit;
  request.max_response_bytes = kMaxReplyBytes;

  Attempt a;
  std::string body;
  const auto sent = http::Client().send_streaming(
      request,
      [&](int status, const http::Headers&) {
        a.status = status;
        return status >= 200 && status < 300;  // an error status's body is not read
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  // The status is tested before `sent`, so that a body refused by the status handler comes out as
  // a ServerError with its code, whatever `sent` says. Without a status the reason is read from
  // `sent.error()`, which relies on such a send having failed.
  if (a.status == 0) {
    const char* detail = "Request failed";
    switch (detail::classify(sent.error())) {
      case detail::SendFailure::Timeout: detail = "Connection timed out"; break;
      case detail::SendFailure::Connect: detail = "Cannot connect to the configured server"; break;
      case detail::SendFailure::Other: break;
    }
    a.outcome = std::unexpected(OllamaError{Kind::NetworkError, detail});
  } else if (a.status < 200 || a.status > 299) {
    a.outcome = std::unexpected(OllamaError{
        Kind::ServerError, fmt::format("HTTP {}: Server returned an error", http::status_text(a.status))});
  } else if (!sent) {
    // A 2xx status came but the body could not be read to its end. A time-out in mid-body lands
    // here too, as a ParseError and not as "Connection timed out".
    a.outcome = std::unexpected(OllamaError{Kind::ParseError, sent.error().long_form()});
  } else if (auto models = read_tags(body); !models) {
    a.outcome = std::unexpected(OllamaError{Kind::ParseError, models.error().long_form()});
  } else {
    a.outcome = std::move(*models);
  }
  return a;
}

}  // namespace

std::expected<std::vector<OllamaModel>, FetchFailure> fetch_ollama_models(const std::optional<std::string>& endpoint,
                                                                          const ModelListLimits& limits) {
  const auto deadline = Clock::now() + limits.overall;
  const auto left = [&] {
    // Rounding up makes the count zero or less only once the deadline is reached: 0.2 ms left
    // counts as 1 ms, where rounding down would end the fetch early.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  };
  const FetchFailure overall_timeout{true, OllamaError{Kind::Timeout, {}}.message()};
  const std::string url = fmt::format("{}/api/tags", endpoint ? std::string_view(*endpoint) : kDefaultEndpoint);

  const auto pause = [&](std::chrono::milliseconds wait) {
    if (limits.pause) limits.pause(wait);
    else std::this_thread::sleep_for(wait);
  };

  constexpr int kAttempts = 3;
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (left().count() <= 0) return std::unexpected(overall_timeout);
    // With the default limits, a first attempt that hangs for its full 3 s leaves 2 s; after the
    // 300 ms wait the second gets about 1.7 s, and the time-out text follows without a third.
    Attempt a = ask_once(url, std::min(limits.attempt, left()));
    if (a.outcome) return std::move(*a.outcome);
    // An attempt cut short by the overall limit counts as that limit.
    if (left().count() <= 0) return std::unexpected(overall_timeout);
    last_error = a.outcome.error().message();
    // A missing route does not come back on a retry.
    if (a.status == 404) return std::unexpected(FetchFailure{false, std::move(last_error)});
    // `backoff` has two entries, for attempts 0 and 1. This test keeps the last attempt from
    // reading past them, so a larger kAttempts needs a longer array.
    if (attempt + 1 < kAttempts) {
      const auto wait = limits.backoff[static_cast<std::size_t>(attempt)];
      // A wait that reaches the deadline leaves no room for another attempt, so only the remainder
      // is spent: with 200 ms left, a 300 ms wait pauses for 200 ms.
      if (wait >= left()) {
        pause(left());
        return std::unexpected(overall_timeout);
      }
      pause(wait);
    }
  }
  return std::unexpected(FetchFailure{false, fmt::format("Failed after {} retries: {}", kAttempts - 1, last_error)});
}

Result<std::vector<OllamaModel>> get_ollama_models(const std::optional<std::string>& endpoint,
                                                   const ModelListLimits& limits, const CliListing& cli) {
  std::optional<std::string> normalised;
  if (endpoint && !common::trim_white_space(*endpoint).empty()) {
    auto checked = llm::validate_llm_endpoint(*endpoint);
    if (!checked) return fail(OllamaError{Kind::InvalidEndpoint, checked.error().message()}.message());
    normalised = std::move(*checked);
  }

  auto models = fetch_ollama_models(normalised, limits);
  if (models) {
    // An empty list from the server is final; the command-line program is not asked.
    if (models->empty()) return fail(OllamaError{Kind::NoModels, {}}.message());
    return std::move(*models);
  }
  if (models.error().timed_out || !is_local_ollama_endpoint(normalised)) {
    return fail(std::move(models.error().text));
  }
  auto listed = list_ollama_models_via_cli(cli);
  if (listed) return listed;
  return fail(fmt::format("{}\n\nAlso tried CLI: {}", models.error().text, listed.error().message()));
}

}  // namespace pelko::ollama
