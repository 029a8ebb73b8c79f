/*
 * Runs one generation from model name to finished text. generate_with_sidecar checks the model and
 * builds the prompt first, so that a bad name, a missing file or an unknown template fails before
 * the helper is started. It then gets the manager, makes sure the helper runs with the model's
 * file, sends the request and decodes the one-line reply. Cancellation is checked between the slow
 * steps, and each failure goes back as an error value.
 */
#include "builtin_ai/client.hpp"

#include <cmath>
#include <system_error>

#include "platform/base/log.hpp"
#include "builtin_ai/chat_template.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::client");

// Infinity, NaN and negative values become 0; NaN needs the isfinite test to be caught on purpose
// rather than by a comparison.
float non_negative(float v) { return std::isfinite(v) && v > 0 ? v : 0.0f; }

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
  // counts as one.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Turns the catalogue's raw sampling values into ones within range. Penalties that add fall back
// to 0, while top_p and the repeat penalty fall back to 1.
GenerateRequest generation_request(const BuiltinModelSpec& spec, std::string prompt,
                                   const std::filesystem::path& model_path) {
  GenerateRequest r;
  r.prompt = std::move(prompt);
  r.max_tokens = kMaxGeneratedTokens;
  r.context_size = spec.context_size;
  r.model_path = model_path.string();
  r.temperature = non_negative(spec.temperature);
  r.top_k = spec.top_k > 0 ? spec.top_k : 0;
  // Values above 1 are capped, so 1.2 becomes 1.0; zero, negative and non-finite values also
  // become 1.0 and not 0.
  r.top_p = std::isfinite(spec.top_p) && spec.top_p > 0 ? std::min(spec.top_p, 1.0f) : 1.0f;
  r.presence_penalty = non_negative(spec.presence_penalty);
  r.frequency_penalty = non_negative(spec.frequency_penalty);
  r.repeat_penalty = std::isfinite(spec.repeat_penalty) && spec.repeat_penalty > 0 ? spec.repeat_penalty : 1.0f;
  r.penalty_last_n = spec.penalty_last_n > 0 ? spec.penalty_last_n : 0;
  r.stop_tokens = spec.stop_tokens;
  return r;
}

Result<std::filesystem::path> resolve_model_path(const std::filesystem::path& app_data_dir,
                                                 std::string_view model_name) {
  auto path = builtin_model_path(app_data_dir, model_name);
  if (!path) return path;
  std::error_code ec;
  // The overload with an error code does not throw. If the check itself fails it returns false, so
  // an unreadable folder is also reported as a missing model.
  if (!std::filesystem::exists(*path, ec)) {
    return failf(ErrorKind::NotFound, "Model file not found: {}. Please download the model '{}' first.",
                 path->string(), model_name);
  }
  return path;
}

SidecarClient::SidecarClient(std::shared_ptr<SidecarSlot> slot, SidecarClientOptions options)
    : slot_(std::move(slot)), options_(std::move(options)) {}

Result<std::string> SidecarClient::generate_with_sidecar(const std::filesystem::path& app_data_dir,
                                                         std::string_view model_name, std::string_view system_prompt,
                                                         std::string_view user_prompt, std::stop_token cancel) {
  if (cancel.stop_requested()) return fail("Generation cancelled before starting", ErrorKind::Cancelled);
  kLog.info("Built-in AI generation request");
  kLog.info("Model: {}", model_name);

  auto spec = builtin_model_by_name(model_name);
  if (!spec) return failf(ErrorKind::NotFound, "Unknown model: {}", model_name);
  // The check is optional; without one, only the file's existence is tested below.
  if (options_.require_available) {
    if (auto ready = options_.require_available(model_name); !ready) return std::unexpected(ready.error());
  }
  auto model_path = resolve_model_path(app_data_dir, model_name);
  if (!model_path) return std::unexpected(model_path.error());
  auto prompt = apply_chat_template(spec->template_id, system_prompt, user_prompt);
  if (!prompt) return std::unexpected(prompt.error());

  auto manager = slot_->get_or_create(options_.make_manager);
  if (!manager) return std::unexpected(manager.error());
  // Counted from before the start, so that the idle check cannot stop the
  // helper between its start and the request.
  SidecarManager::ActiveRequest request(*manager);
  if (auto running = (*manager)->ensure_running(*model_path); !running) return std::unexpected(running.error());
  // ensure_running is not given the stop token, so a cancellation during the start is noticed
  // here, before the prompt is sent.
  if (cancel.stop_requested()) return fail("Generation cancelled during sidecar startup", ErrorKind::Cancelled);

  kLog.info("Sending generation request to sidecar");
  auto line = (*manager)->send_request(request, generation_request(*spec, std::move(*prompt), *model_path),
                                       options_.timeout, cancel);
  if (!line) {
    if (line.error().kind() == ErrorKind::Cancelled) {
      kLog.warn("Generation cancelled by user, shutting down sidecar");
      return fail("Generation cancelled by user", ErrorKind::Cancelled);
    }
    return std::unexpected(line.error());
  }
  // A stop that arrives along with the reply still wins: the finished line is dropped undecoded.
  if (cancel.stop_requested()) return fail("Generation cancelled", ErrorKind::Cancelled);

  auto reply = decode_reply(*line);
  // A pong decodes without error but does not answer a generation. Turning it into a failure sends
  // it through the same parse error as a malformed line.
  if (reply && std::holds_alternative<PongReply>(*reply)) {
    reply = fail("unknown variant `pong`, expected `response` or `error`", ErrorKind::InvalidData);
  }
  if (!reply) {
    return fail(Error::wrap(std::move(reply.error()), "Failed to parse the local generation response",
                            ErrorKind::InvalidData));
  }
  if (const auto* error = std::get_if<ErrorReply>(&*reply)) {
    return failf(ErrorKind::Other, "Sidecar error: {}", error->message);
  }
  auto& generated = std::get<GenerationReply>(*reply);
  // A generation reply can carry an error of its own, apart from ErrorReply, so it is checked
  // before the text is used.
  if (generated.error) return failf(ErrorKind::Other, "Generation failed: {}", *generated.error);
  kLog.info("Generation completed: {} chars", characters(generated.text));
  // generated is a reference into reply, so without the move the text would be copied.
  return std::move(generated.text);
}

}  // namespace pelko::builtin_ai
