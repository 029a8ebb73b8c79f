/*
 * Strips a model reply down to its payload and reads a title out of Markdown. clean_llm_output
 * works in a fixed order, reasoning blocks first, then trimming, then the fence, because a fence
 * is recognised only at the very start and end of the text. The functions keep no state and return
 * new strings.
 */
#include "summary/structured/output_cleanup.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pelko::summary {
namespace {

// The length of a think tag ("<think>" or "<thinking>", with `close` the
// slash after "<") at `at`, or 0.
std::size_t tag_at(std::string_view text, std::size_t at, bool close) {
  const std::string_view stem = close ? "</think" : "<think";
  // compare stops at the end of the text, so a tag that is cut off gives 0. "<think>" gives 7,
  // "</thinking>" gives 11 and "<thinker>" gives 0.
  if (text.compare(at, stem.size(), stem) != 0) return 0;
  std::size_t end = at + stem.size();
  if (text.compare(end, 4, "ing>") == 0) return stem.size() + 4;
  if (text.compare(end, 1, ">") == 0) return stem.size() + 1;
  return 0;
}

// The first tag at or after `from`: its position and length, or npos.
std::pair<std::size_t, std::size_t> find_tag(std::string_view text, std::size_t from, bool close) {
  const std::string_view stem = close ? "</think" : "<think";
  for (std::size_t at = text.find(stem, from); at != std::string_view::npos; at = text.find(stem, at + 1)) {
    if (const std::size_t n = tag_at(text, at, close)) return {at, n};
  }
  return {std::string_view::npos, 0};
}

std::string remove_reasoning(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto [open, open_len] = find_tag(text, pos, false);
    if (open == std::string_view::npos) break;
    // The search starts behind the opening tag and takes the first closing one, so further opening
    // tags inside the block go with it. "a<think>b</think>c" becomes "ac".
    const auto [close, close_len] = find_tag(text, open + open_len, true);
    // An opening tag without a closing one after it removes nothing, and
    // neither can any later opening tag.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + close_len;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string clean_llm_output(std::string_view reply, const std::vector<std::string_view>& fence_labels) {
  const std::string without = remove_reasoning(reply);
  const std::string_view trimmed = common::trim_white_space(without);
  std::vector<std::string_view> labels = fence_labels;
  // The empty label makes a bare fence the last one tried.
  labels.emplace_back();
  for (const std::string_view label : labels) {
    const std::string prefix = fmt::format("```{}\n", label);
    // The length test keeps the subtraction below from wrapping. The shortest match for the empty
    // label is "```\n```", 4 + 3 characters, which yields an empty string.
    if (trimmed.size() >= prefix.size() + 3 && trimmed.starts_with(prefix) && trimmed.ends_with("```")) {
      return std::string(common::trim_white_space(trimmed.substr(prefix.size(), trimmed.size() - prefix.size() - 3)));
    }
  }
  return std::string(trimmed);
}

std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown) {
  // Setting at to end + 1 after the last line takes it past the size, which ends the loop.
  for (std::size_t at = 0; at <= markdown.size();) {
    std::size_t end = markdown.find('\n', at);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(at, end - at);
    if (end < markdown.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      // The first matching line decides, even if nothing is left of it; "# # Plan" gives "Plan".
      return std::string(common::trim_white_space(line));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace pelko::summary
