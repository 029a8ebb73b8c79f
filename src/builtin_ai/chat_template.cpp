/*
 * Builds the text given to a model from a fixed template and two prompts. apply_chat_template
 * picks the template by its id, breaks up the markers in the user prompt through escape_markers,
 * then copies the template to the output and puts each prompt in its place.
 */
#include "builtin_ai/chat_template.hpp"

#include <array>
#include <utility>

namespace pelko::builtin_ai {
namespace {

constexpr std::string_view kQwenNonThinking =
    "<|im_start|>system\n"
    "{system_prompt}<|im_end|>\n"
    "<|im_start|>user\n"
    "{user_prompt}<|im_end|>\n"
    "<|im_start|>assistant\n"
    "<think>\n"
    "\n"
    "</think>\n"
    "\n";

// Gemma has no system turn: the instructions go into a user turn of their own.
constexpr std::string_view kGemma3 =
    "<start_of_turn>user\n"
    "{system_prompt}<end_of_turn>\n"
    "<start_of_turn>user\n"
    "{user_prompt}<end_of_turn>\n"
    "<start_of_turn>model\n";

// In this order: a marker is broken up only where it stands whole.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEscapes{{
    {"<|im_start|>", "< |im_start| >"},
    {"<|im_end|>", "< |im_end| >"},
    {"<start_of_turn>", "< start_of_turn >"},
    {"<end_of_turn>", "< end_of_turn >"},
    {"<think>", "< think >"},
    {"</think>", "< /think >"},
}};

// Copies the stretches between matches and resumes the search after each match, so inserted text
// is not searched again. from must not be empty: an empty match would never move at forward.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at);
  return out;
}

std::string escape_markers(std::string_view user_prompt) {
  std::string text(user_prompt);
  // One pass per marker over the result of the pass before. The spaces put inside the brackets
  // keep a replacement from matching a later marker.
  for (const auto& [marker, escaped] : kEscapes) text = replace_all(std::move(text), marker, escaped);
  return text;
}

}  // namespace

Result<std::string> apply_chat_template(std::string_view template_id, std::string_view system_prompt,
                                        std::string_view user_prompt) {
  std::string_view tmpl;
  if (template_id == "qwen3.5_nonthinking") {
    tmpl = kQwenNonThinking;
  } else if (template_id == "gemma3") {
    tmpl = kGemma3;
  } else {
    return fail(fmt::format("Unknown template: {}", template_id), ErrorKind::InvalidData);
  }
  const std::string user = escape_markers(user_prompt);
  constexpr std::string_view kSystemPlace = "{system_prompt}";
  constexpr std::string_view kUserPlace = "{user_prompt}";
  std::string out;
  out.reserve(tmpl.size() + system_prompt.size() + user.size());
  // Only the template is scanned. Inserted prompts go straight to out, so a "{user_prompt}"
  // written inside the system prompt comes out as plain text.
  while (!tmpl.empty()) {
    if (tmpl.starts_with(kSystemPlace)) {
      out.append(system_prompt);
      tmpl.remove_prefix(kSystemPlace.size());
    } else if (tmpl.starts_with(kUserPlace)) {
      out.append(user);
      tmpl.remove_prefix(kUserPlace.size());
    } else {
      out.push_back(tmpl.front());
      tmpl.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace pelko::builtin_ai
