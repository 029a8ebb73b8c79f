#pragma once
// The built-in model as the chat call reaches it: one system prompt and one
// user prompt in, one reply text out, through the helper process that the
// slot's manager keeps running.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/generation.hpp"
#include "builtin_ai/protocol.hpp"
#include "builtin_ai/sidecar.hpp"

namespace pelko::builtin_ai {

inline constexpr std::chrono::milliseconds kGenerationTimeout = std::chrono::seconds(900);
inline constexpr std::int32_t kMaxGeneratedTokens = 4096;

struct SidecarClientOptions {
  // Makes the slot's manager when the slot is empty.
  SidecarSlot::Factory make_manager = [] { return SidecarManager::create_for_process(); };
  // Refuses a model that is not ready to run (the model manager's record is
  // not "available"); unset, only the file's existence is checked.
  std::function<Status(std::string_view model_name)> require_available;
  std::chrono::milliseconds timeout = kGenerationTimeout;
};

class SidecarClient final : public LocalGeneration {
 public:
  explicit SidecarClient(std::shared_ptr<SidecarSlot> slot, SidecarClientOptions options = {});

  // In this order, failing with the first that applies:
  //   "Generation cancelled before starting"         (Cancelled) nothing else is touched
  //   "Unknown model: {name}"                        (NotFound)
  //   require_available's refusal, unchanged
  //   "Model file not found: {path}. Please download the model '{name}' first."  (NotFound)
  //   the manager's creation and start failures, unchanged
  //   "Generation cancelled during sidecar startup"  (Cancelled)
  //   "Generation cancelled by user"                 (Cancelled) while waiting; the helper is stopped
  //   the exchange's failures (SidecarManager::send_request), unchanged
  //   "Generation cancelled"                         (Cancelled) the reply came, the token had fired
  //   "Failed to parse the local generation response"  (InvalidData) with the parser's message as cause
  //   "Sidecar error: {message}"                     the helper could not read the request
  //   "Generation failed: {error}"                   the helper's generation failed (even with text)
  // The text comes back exactly as generated: no trimming, no removal of tags.
  Result<std::string> generate_with_sidecar(const std::filesystem::path& app_data_dir, std::string_view model_name,
                                            std::string_view system_prompt, std::string_view user_prompt,
                                            std::stop_token cancel) override;

 private:
  // Shared: a generation handed to a background task may outlive its owner.
  const std::shared_ptr<SidecarSlot> slot_;
  SidecarClientOptions options_;
};

// The model's file under the application data folder, when it exists; only
// its existence is checked here (the model manager checks its bytes).
Result<std::filesystem::path> resolve_model_path(const std::filesystem::path& app_data_dir,
                                                 std::string_view model_name);

// The request for one generation with `spec`'s settings, sanitised: a
// temperature or penalty that is not finite becomes 0 and a negative one 0;
// top-k and the penalty window below 1 become 0 (off); a top-p that is not
// finite or not above 0 becomes 1 (off), one above 1 becomes 1; a repeat
// penalty that is not finite or not above 0 becomes 1 (off).
GenerateRequest generation_request(const BuiltinModelSpec& spec, std::string prompt,
                                   const std::filesystem::path& model_path);

}  // namespace pelko::builtin_ai
