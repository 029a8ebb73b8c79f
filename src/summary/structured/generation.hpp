#pragma once
// The model side of a structured draft: which request mode a provider starts
// with, the fall-back ladder of single-request attempts, and the windowed
// pass over consecutive transcript windows that ends every ladder. Nothing
// here touches the database; the caller stores what comes back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "summary/structured/attempt.hpp"

namespace pelko::summary {

// OpenAI json_schema; Claude prompt_only; BuiltInAI windowed; the others
// json_object.
StructuredMode first_structured_mode(llm::LLMProvider provider);

struct GeneratedDraft {
  ValidatedDraft draft;
  StructuredMode mode_used = StructuredMode::Windowed;
};

struct GenerationFailure {
  // The run's cancellation (typed by the client or seen on the run's token),
  // never a provider text that merely says "cancelled".
  bool cancelled = false;
  std::string message;
};

struct StructuredGenerationRequest {
  std::string_view meeting_id;
  const std::vector<PromptSegment>& segments;
  const templates::Template& tmpl;
  const PromptPreferences& preferences;
  // The provider is `call.inputs.provider`; its stop token is the run's.
  const CompletionCall& call;
  std::uint64_t token_threshold = 0;
};

// The ladder: at most two attempts (json_object only after json_schema was
// refused by the provider), then the windowed pass. A cancellation stops at
// once; no later request is sent.
std::expected<GeneratedDraft, GenerationFailure> generate_structured_draft(const StructuredGenerationRequest& request);

// The windowed pass alone: one request per window, one at a time; failed
// windows are logged and skipped while at least one window answers.
std::expected<GeneratedDraft, GenerationFailure> generate_windowed_draft(const StructuredGenerationRequest& request);

}  // namespace pelko::summary
