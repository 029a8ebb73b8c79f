/*
 * Chooses how to ask the model for a draft and falls back to simpler requests when an attempt
 * fails. generate_structured_draft makes one or two whole-transcript attempts, unless the provider
 * or the transcript's size sends it straight to generate_windowed_draft. The windowed pass asks
 * about consecutive slices of the transcript and gathers the replies into one draft, whose
 * sections are laid out from the template beforehand. Cancellation is tested before each fallback,
 * so a cancelled run does not start another request. The mode that finally produced the draft is
 * returned with it.
 */
#include "summary/structured/generation.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "summary/structured/windowed.hpp"

namespace pelko::summary {
namespace {

const log::Logger& logger() {
  static const log::Logger log("app_lib::summary::structured");
  return log;
}

// Sets the flag by which the caller tells a cancelled run from a failed one.
GenerationFailure cancelled_with(std::string message) { return {true, std::move(message)}; }

bool holds_a_block(const std::vector<records::DraftSection>& sections) {
  for (const auto& section : sections) {
    if (!section.blocks.empty()) return true;
  }
  return false;
}

}  // namespace

StructuredMode first_structured_mode(llm::LLMProvider provider) {
  // There is no default case, so a compiler that checks enum switches can point out a provider
  // added later; the return after the switch covers values outside the listed ones.
  switch (provider) {
    case llm::LLMProvider::OpenAI: return StructuredMode::JsonSchema;
    case llm::LLMProvider::Claude: return StructuredMode::PromptOnly;
    case llm::LLMProvider::BuiltInAI: return StructuredMode::Windowed;
    case llm::LLMProvider::Groq:
    case llm::LLMProvider::Ollama:
    case llm::LLMProvider::OpenRouter:
    case llm::LLMProvider::CustomOpenAI: return StructuredMode::JsonObject;
  }
  return StructuredMode::JsonObject;
}

std::expected<GeneratedDraft, GenerationFailure> generate_structured_draft(const StructuredGenerationRequest& request) {
  const llm::LLMProvider provider = request.call.inputs.provider;
  const StructuredMode first = first_structured_mode(provider);
  if (first == StructuredMode::Windowed) return generate_windowed_draft(request);
  if (provider == llm::LLMProvider::Ollama) {
    const std::uint64_t total = estimate_segment_tokens(request.segments);
    // Only Ollama is measured beforehand. With a threshold of 4000, an estimate of 4000 goes
    // straight to windows, while 3999 still gets a json_object attempt first.
    if (total >= request.token_threshold) {
      logger().log(log::Level::Info, "transcript exceeds local context; using windowed mode",
                   {log::Field("total_tokens", total), log::Field("token_threshold", request.token_threshold)});
      return generate_windowed_draft(request);
    }
  }

  // Between attempts only the mode differs; segments, template, preferences and call are the same
  // each time.
  auto attempt = [&](StructuredMode mode) {
    return run_structured_attempt(request.meeting_id, request.segments, request.tmpl, request.preferences,
                                  request.call, mode);
  };
  using Kind = StructuredAttemptError::Kind;
  auto first_try = attempt(first);
  if (first_try) return GeneratedDraft{std::move(first_try->draft), first};
  const StructuredAttemptError& failed = first_try.error();
  // This must come before the fallbacks, which would otherwise answer a cancellation with a new
  // request.
  if (failed.kind == Kind::Cancelled) return std::unexpected(cancelled_with(failed.message));

  // Only an API error leads to the json_object retry. Another kind of failure under json_schema
  // skips it and goes to the windowed pass at the end.
  if (first == StructuredMode::JsonSchema && failed.kind == Kind::ApiError) {
    logger().log(log::Level::Warn,
                 fmt::format("json_schema response_format rejected ({}); retrying as json_object", failed.message),
                 {log::Field("reason_code", failed.reason_code())});
    auto second = attempt(StructuredMode::JsonObject);
    if (second) return GeneratedDraft{std::move(second->draft), StructuredMode::JsonObject};
    if (second.error().kind == Kind::Cancelled) return std::unexpected(cancelled_with(second.error().message));
    logger().log(log::Level::Warn,
                 fmt::format("json_object fallback failed ({}); falling back to windowed mode", second.error().message),
                 {log::Field("reason_code", second.error().reason_code())});
    return generate_windowed_draft(request);
  }

  // Reached when the first mode was json_object or prompt_only, or when json_schema failed with
  // something other than an API error or a cancellation.
  logger().log(log::Level::Warn,
               fmt::format("structured schema mode failed ({}); falling back to windowed mode", failed.message),
               {log::Field("mode", structured_mode_token(first)), log::Field("reason_code", failed.reason_code())});
  return generate_windowed_draft(request);
}

std::expected<GeneratedDraft, GenerationFailure> generate_windowed_draft(const StructuredGenerationRequest& request) {
  // With no segments there would be no windows, and the check after the loop would compare 0 with
  // 0 and report that all windows failed. The early return gives the real reason.
  if (request.segments.empty()) {
    return std::unexpected(GenerationFailure{false, "no persisted transcript segments to ground a structured draft"});
  }
  const auto windows = plan_segment_windows(request.segments, request.token_threshold);
  logger().log(log::Level::Info, "structured windowed fallback: processing consecutive segment windows",
               {log::Field("windows", windows.size())});
  const std::string system_prompt = build_windowed_system_prompt(request.tmpl, request.preferences);

  GeneratedDraft result;
  result.mode_used = StructuredMode::Windowed;
  result.draft.draft.meeting_id = std::string(request.meeting_id);
  // Each template section is entered once, in template order and without blocks, so the section
  // order does not depend on which window mentions a section first.
  for (const auto& section : request.tmpl.sections) result.draft.draft.sections.push_back({section.title, {}});
  std::size_t failed_windows = 0;

  for (std::size_t index = 0; index < windows.size(); ++index) {
    // The pair is half-open: (0, 2) covers segments 0 and 1. Planned windows hold at least one
    // segment, which front() below depends on.
    const auto [begin, end] = windows[index];
    const std::vector<PromptSegment> window(request.segments.begin() + static_cast<std::ptrdiff_t>(begin),
                                            request.segments.begin() + static_cast<std::ptrdiff_t>(end));
    // The windowed prompt asks for no ids in the reply, so the parsers are handed the id of the
    // window's first segment instead. The reference is valid only for this turn of the loop.
    const std::string& anchor = window.front().id;
    auto reply = request_structured_completion(std::nullopt, request.call, system_prompt,
                                               build_window_user_message(window));
    if (!reply) {
      // A cancellation ends the pass at once, dropping what earlier windows gave, and is not
      // counted as a failed window.
      if (is_cancellation(reply.error(), request.call)) return std::unexpected(cancelled_with(reply.error().message()));
      ++failed_windows;
      logger().log(log::Level::Warn,
                   fmt::format("structured windowed pass failed for a window: {}", reply.error().message()),
                   {log::Field("window", index + 1), log::Field("windows", windows.size())});
      continue;
    }
    // The same sections and dropped counter are passed for every window, so the results gather in
    // one draft in transcript order.
    parse_windowed_sections(*reply, anchor, result.draft.draft.sections, result.draft.dropped);
    for (auto& item : parse_windowed_action_items(*reply, anchor)) result.draft.action_items.push_back(std::move(item));
  }

  // Two failures out of three windows still go on with the third one's content; three out of three
  // end here.
  if (failed_windows == windows.size()) {
    return std::unexpected(GenerationFailure{
        false, fmt::format("windowed structured generation failed: all {} window(s) failed", windows.size())});
  }
  // Windows may answer and still yield no block. That counts as a failure even if action items
  // were found, so a draft without content is not returned.
  if (!holds_a_block(result.draft.draft.sections)) {
    return std::unexpected(GenerationFailure{false, "windowed structured generation produced no blocks"});
  }
  logger().log(log::Level::Info, "structured windowed fallback: extracted action-item drafts",
               {log::Field("action_items", result.draft.action_items.size())});
  return result;
}

}  // namespace pelko::summary
