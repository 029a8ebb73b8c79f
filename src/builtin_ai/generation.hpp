#pragma once
// How a chat request hands a prompt to the built-in model: the local
// generation helper process runs the model and returns one reply. The chat
// request sees only this interface; the helper's own client implements it.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::builtin_ai {

class LocalGeneration {
 public:
  virtual ~LocalGeneration() = default;

  // Makes sure the helper runs with `model_name` (a name of the built-in
  // catalogue) under `app_data_dir`, sends it one generation request and
  // waits for the reply. Returns the generated text exactly as the helper
  // produced it (untrimmed), or an error whose message the caller passes on
  // unchanged: "Generation cancelled before starting" when `cancel` has
  // already fired, "Generation cancelled by user" when it fires while waiting
  // (the helper is stopped then), and the helper's own failures.
  virtual Result<std::string> generate_with_sidecar(const std::filesystem::path& app_data_dir,
                                                    std::string_view model_name, std::string_view system_prompt,
                                                    std::string_view user_prompt, std::stop_token cancel) = 0;
};

}  // namespace pelko::builtin_ai
