#pragma once
// Downloading ("pulling") a model onto an Ollama server and removing one.
//
// A pull stays open until the server's stream ends and reports its course
// through three events, each with a JSON object:
//   "ollama-model-download-progress"  {modelName, progress}  the whole-number
//       percentage of the current part changed (1 to 255; 0 is never sent)
//   "ollama-model-download-complete"  {modelName}            the server said success
//   "ollama-model-download-error"     {modelName, error}     the pull failed after
//       its request was built
// Only one pull of a model name runs at a time among the pulls that share one
// OllamaPulls, whatever endpoint it names.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::ollama {

using EmitEvent = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

inline constexpr std::string_view kDownloadProgressEvent = "ollama-model-download-progress";
inline constexpr std::string_view kDownloadCompleteEvent = "ollama-model-download-complete";
inline constexpr std::string_view kDownloadErrorEvent = "ollama-model-download-error";

// The model names whose pull is running. A name is added and tested under one
// hold of the lock, so that of two pulls of one name only one goes ahead; the
// lock is never held across network traffic. The application keeps one.
class OllamaPulls {
 public:
  // False when a pull of `name` already runs.
  bool try_add(const std::string& name);
  void remove(const std::string& name);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
};

struct PullLimits {
  // A pull of a large model streams for many minutes, so there is no limit on
  // the whole; the pull fails once the server sends nothing for this long
  // (it is quiet for a while when it checks a finished download's digest).
  std::chrono::milliseconds idle{std::chrono::minutes(10)};
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
};

// POST {endpoint}/api/pull {"name": name, "stream": true} and follows the
// reply's stream of JSON lines as they arrive. A line's `completed`/`total`
// (non-negative integers, total not 0) give its percentage; a line whose
// `error` is text ends the pull; the pull has succeeded only when the stream
// ends and its last `status` was "success" (a last line without a line feed is
// read too). Replies, with the event sent alongside:
//   name or endpoint refused       the check's text                 (no event)
//   "This Ollama model is already being downloaded"                 (no event)
//   "Ollama model download timed out" | "Could not connect to the configured Ollama server"
//       | "Ollama model download request failed"                   (no status; same text in the event)
//   "Ollama model download failed with HTTP status 404 Not Found"  (event: "Ollama server returned HTTP status 404 Not Found")
//   "Ollama server reported a model download error"                (the server's own text is not passed on)
//   "Failed to read the Ollama download stream"                    (read failure or idle time-out)
//   "The Ollama model download ended without a success status"
// The name is out of `pulls` before the reply.
Result<void> pull_ollama_model(OllamaPulls& pulls, const EmitEvent& emit, std::string_view model_name,
                               const std::optional<std::string>& endpoint, const PullLimits& limits = {});

// DELETE {endpoint}/api/delete {"name": name}; any 2xx status is success, the
// body is never read. Errors: the name or endpoint check's text,
// "Ollama delete request timed out", "Could not connect to the configured
// Ollama server", "Failed to send the Ollama delete request", or
// "Ollama model deletion failed with HTTP status 404 Not Found". Emits nothing
// and leaves running pulls alone.
Result<void> delete_ollama_model(std::string_view model_name, const std::optional<std::string>& endpoint,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace pelko::ollama
