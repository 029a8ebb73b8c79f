#pragma once
// The prompt formats of the built-in models: a system prompt and a user
// prompt wrapped in the turns the model was trained on.

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::builtin_ai {

// Fills the template `template_id` ("qwen3.5_nonthinking" or "gemma3") in
// one pass: its "{system_prompt}" and "{user_prompt}" places take the two
// prompts, and text inside the prompts is never read as a place, so a system
// prompt the user edited cannot pull the transcript in a second time. In the
// user prompt (the transcript) the models' turn and thinking markers are
// broken up ("<|im_end|>" becomes "< |im_end| >", "<think>" "< think >", and
// so on), so that spoken or pasted text cannot close a turn or open a new
// one; the system prompt is the application's own and stays as it is. Fails
// with "Unknown template: {id}" (InvalidData).
Result<std::string> apply_chat_template(std::string_view template_id, std::string_view system_prompt,
                                        std::string_view user_prompt);

}  // namespace pelko::builtin_ai
