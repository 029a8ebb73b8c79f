/*
 * Runs model downloads and deletions against a server. A pull checks its name and endpoint, claims
 * the name in the shared OllamaPulls, then feeds the reply to a PullStream, whose percentages go
 * out as events while the transfer runs. Afterwards the status, the stream's findings and the send
 * result are examined in that order to choose the reply. The name is given up before the final
 * event. A deletion is one request judged by its status and shares no state with the pulls.
 */
#include "llm/ollama/pull.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "llm/ollama/http_support.hpp"
#include "llm/ollama/ollama.hpp"
#include "llm/ollama/pull_stream.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/client.hpp"
#include "platform/http/response.hpp"

namespace pelko::ollama {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("app_lib::ollama::ollama");
  return instance;
}

// Keeps a name in the running pulls for as long as its pull runs, whichever
// way the pull ends.
class Tracking {
 public:
  // Build this only after try_add has returned true for the name. A guard made for a refused
  // duplicate would, on its destruction, remove the entry of the pull that is still running.
  Tracking(OllamaPulls& pulls, std::string name) : pulls_(pulls), name_(std::move(name)) {}
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;
  ~Tracking() { release(); }
  void release() {
    // The flag lets the name be removed once only. After an early release another pull may claim
    // the same name, and a second removal by the destructor would drop that pull's entry.
    if (held_) pulls_.remove(name_);
    held_ = false;
  }

 private:
  OllamaPulls& pulls_;
  std::string name_;
  bool held_ = true;
};

std::string body_of(const strict_json::Value& value) {
  // Model names are checked ASCII, so the body always serialises.
  return strict_json::dump(value).value_or("{}");
}

}  // namespace

bool OllamaPulls::try_add(const std::string& name) {
  std::lock_guard lock(mutex_);
  // insert reports false in `second` when the name is already there, so test and addition are one
  // step under the lock.
  return names_.insert(name).second;
}

void OllamaPulls::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  names_.erase(name);
}

Result<void> pull_ollama_model(OllamaPulls& pulls, const EmitEvent& emit, std::string_view model_name,
                               const std::optional<std::string>& endpoint, const PullLimits& limits) {
  auto name = validate_ollama_model_name(model_name);
  if (!name) return fail(std::move(name.error()));
  auto base = resolve_endpoint(endpoint);
  if (!base) return fail(std::move(base.error()));

  // Only a checked, trimmed name reaches the set, so " llama3 " and "llama3" count as the same
  // download. The endpoint is checked earlier too, so a refusal there leaves nothing to undo.
  if (!pulls.try_add(*name)) {
    logger().warn("Ignoring duplicate Ollama model download request");
    return fail("This Ollama model is already being downloaded");
  }
  Tracking tracking(pulls, *name);
  logger().info("Started Ollama model download tracking");

  // Ends a pull that has claimed its name. The name is released before the event, so a listener
  // that starts the pull again from its handler is not refused as a duplicate. The two texts are
  // separate because an HTTP error status is worded differently in the event and in the reply.
  auto failed = [&](std::string event_error, std::string reply) -> Result<void> {
    tracking.release();
    emit(std::string(kDownloadErrorEvent), {{"modelName", *name}, {"error", std::move(event_error)}});
    return fail(std::move(reply));
  };

  strict_json::Value body = strict_json::Value::object();
  body["name"] = *name;
  body["stream"] = true;
  http::Request request = detail::json_request(http::Method::Post, *base + "/api/pull", body_of(body));
  request.timeouts.total = std::chrono::milliseconds(0);
  request.timeouts.stall = limits.idle;
  request.timeouts.connect = limits.connect;

  int status = 0;
  // This callback is called by the stream during the transfer, so a slow `emit` holds up the
  // reading of the reply.
  detail::PullStream stream([&](int percentage) {
    logger().log(log::Level::Info, "Ollama download progress", {{"progress", percentage}});
    emit(std::string(kDownloadProgressEvent), {{"modelName", *name}, {"progress", percentage}});
  });
  const auto sent = http::Client().send_streaming(
      request,
      [&](int s, const http::Headers&) {
        status = s;
        return s >= 200 && s < 300;
      },
      [&](std::string_view chunk) { return stream.feed(chunk); });

  // No status means that no reply began, so the cause comes from the send error. A time-out after
  // the status has arrived is reported further down as a failure to read the stream.
  if (status == 0) {
    std::string message = "Ollama model download request failed";
    switch (detail::classify(sent.error())) {
      case detail::SendFailure::Timeout: message = "Ollama model download timed out"; break;
      case detail::SendFailure::Connect: message = "Could not connect to the configured Ollama server"; break;
      case detail::SendFailure::Other: break;
    }
    return failed(message, message);
  }
  if (status < 200 || status > 299) {
    return failed(fmt::format("Ollama server returned HTTP status {}", http::status_text(status)),
                  fmt::format("Ollama model download failed with HTTP status {}", http::status_text(status)));
  }
  const std::string reported = "Ollama server reported a model download error";
  // What the stream found is tested before `sent`, because feed's result can stop the transfer: a
  // send that then counts as failed must not hide the server's error or the overlong line behind
  // the general read failure.
  if (stream.reported_error()) return failed(reported, reported);
  if (stream.line_too_long()) {
    const std::string message = fmt::format("The Ollama download stream sent a line longer than the limit of {} MiB",
                                            detail::PullStream::kMaxLineBytes >> 20);
    return failed(message, message);
  }
  if (!sent) {
    const std::string message = "Failed to read the Ollama download stream";
    return failed(message, message);
  }
  // finish handles a last line without a line feed, which may itself carry an error or the success
  // status. It therefore runs only after a complete transfer and before succeeded is asked.
  if (!stream.finish()) return failed(reported, reported);
  if (!stream.succeeded()) {
    // The server closed the stream cleanly but never said the model is
    // complete: a pull cut short is no success.
    const std::string message = "The Ollama model download ended without a success status";
    return failed(message, message);
  }

  // Released before the completion event for the same reason as in `failed`: a handler may start a
  // new pull of this name at once.
  tracking.release();
  logger().info("Removed completed Ollama model from download tracking");
  emit(std::string(kDownloadCompleteEvent), {{"modelName", *name}});
  logger().info("Ollama model downloaded successfully");
  return {};
}

Result<void> delete_ollama_model(std::string_view model_name, const std::optional<std::string>& endpoint,
                                 std::chrono::milliseconds limit) {
  auto name = validate_ollama_model_name(model_name);
  if (!name) return fail(std::move(name.error()));
  auto base = resolve_endpoint(endpoint);
  if (!base) return fail(std::move(base.error()));

  strict_json::Value body = strict_json::Value::object();
  body["name"] = *name;
  http::Request request = detail::json_request(http::Method::Delete, *base + "/api/delete", body_of(body));
  request.timeouts.total = limit;

  logger().info("Deleting Ollama model");
  int status = 0;
  // Only the status matters: the transfer stops as soon as it is known.
  const auto sent = http::Client().send_streaming(
      request,
      [&](int s, const http::Headers&) {
        status = s;
        // Stopping here may make `sent` an error even for a 2xx reply, so `sent` is consulted only
        // when no status arrived.
        return false;
      },
      [](std::string_view) { return false; });
  if (status == 0) {
    switch (detail::classify(sent.error())) {
      case detail::SendFailure::Timeout:
        return fail("Ollama delete request timed out", ErrorKind::Timeout);
      case detail::SendFailure::Connect:
        return fail("Could not connect to the configured Ollama server", ErrorKind::Unavailable);
      case detail::SendFailure::Other:
        return fail("Failed to send the Ollama delete request");
    }
  }
  // A redirect counts as a failure here as well: a 3xx status that reaches this point lies outside
  // the accepted range.
  if (status < 200 || status > 299) {
    return fail(fmt::format("Ollama model deletion failed with HTTP status {}", http::status_text(status)));
  }
  logger().info("Successfully deleted Ollama model");
  return {};
}

}  // namespace pelko::ollama
