/*
 * Turns one meeting's stored transcript segments into a stored draft and returns that draft as
 * Markdown in a JSON object. Segments are loaded, redacted if the configuration asks for it, and
 * moved into prompt segments; learned rules and the custom prompt then join them as preferences.
 * One call to generate_structured_draft does the model work, and its sections and action items are
 * moved on to the repository. A single redact flag governs transcript, rules and custom prompt
 * alike, so it has to be settled before any request is built. A failure returns early, except when
 * learned guidance cannot be read, which only costs the guidance.
 */
#include "summary/structured/draft_generation.hpp"

#include <fmt/format.h>

#include "database/repositories/learned_rule.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary_draft.hpp"
#include "platform/base/log.hpp"
#include "summary/processor/draft_markdown.hpp"
#include "summary/redaction/redaction.hpp"
#include "summary/structured/generation.hpp"

namespace pelko::summary {
namespace {

namespace repo = database::repositories;

// The static inside the function is built on the first call, so no logger exists before one is
// needed, and C++ makes that first construction thread-safe.
const log::Logger& logger() {
  static const log::Logger log("app_lib::summary::service");
  return log;
}

std::unexpected<StructuredSummaryFailure> reason(std::string text) {
  return std::unexpected(StructuredSummaryFailure{StructuredSummaryFailure::Kind::Reason, std::move(text)});
}

// Only the six ASCII white-space characters count as blank: " \n" gives false, " a" gives true,
// and a non-breaking space counts as content.
bool has_non_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

}  // namespace

std::expected<nlohmann::ordered_json, StructuredSummaryFailure> generate_structured_summary(
    sql::Pool& pool, const AuthContext& ctx, const StructuredSummaryInputs& inputs, std::stop_token cancel,
    const llm::LlmClientSettings& settings) {
  const std::string& meeting_id = inputs.meeting_id;

  // 1. The live transcript, redacted before it can reach a provider.
  auto rows = repo::SummaryDraftRepository::grounding_segments(pool, ctx, meeting_id);
  if (!rows) return reason(fmt::format("failed to load transcript segments: {}", rows.error().message()));
  // An empty transcript ends the run before settings are read or a request is made, since the
  // draft would have nothing to cite.
  if (rows->empty()) return reason("no persisted transcript segments to ground a structured draft");
  auto redaction = repo::SettingsRepository::get_redaction_config(pool, ctx);
  // This failure has its own kind so the caller can tell it from the log-only reasons. Going on
  // without the configuration would mean not knowing whether the text must be redacted.
  if (!redaction) {
    return std::unexpected(StructuredSummaryFailure{
        StructuredSummaryFailure::Kind::Settings,
        fmt::format("Failed to load redaction configuration: {}", redaction.error().message())});
  }
  const bool redact = redaction_active(*redaction);
  if (redact) {
    // Matched as the model reads them, one segment after the other, so that
    // what a pause cut in two is found; a text the redaction cannot handle is
    // never sent as it is.
    std::vector<std::string_view> texts;
    // The views point into the rows' own strings, so no row text may change until redact_segments
    // has returned.
    texts.reserve(rows->size());
    for (const auto& row : *rows) texts.push_back(row.text);
    auto redacted = redact_segments(texts, *redaction);
    if (!redacted) return reason(fmt::format("failed to redact transcript segments: {}", redacted.error().message()));
    // Results are matched to rows by position, which relies on one redacted text per row in the
    // same order. The assignment overwrites the strings that texts views, so texts must not be
    // read after this loop.
    for (std::size_t i = 0; i < rows->size(); ++i) (*rows)[i].text = std::move((*redacted)[i]);
  }
  std::vector<PromptSegment> segments;
  segments.reserve(rows->size());
  // The rows are emptied here; from now on segments is the only holder of the ids, timestamps and
  // (redacted) texts.
  for (auto& row : *rows) segments.push_back({std::move(row.id), std::move(row.timestamp), std::move(row.text)});

  // 2. Learned guidance; it never stops a run.
  std::vector<records::LearnedRule> active;
  // If the configuration cannot be read, learning is switched off or the rules cannot be listed,
  // active just stays empty and the code below runs unchanged with no rules.
  auto learning = repo::SettingsRepository::get_learning_config(pool, ctx);
  if (!learning) {
    logger().log(log::Level::Warn,
                 fmt::format("could not read the learning config; generating without guidance: {}",
                             learning.error().message()),
                 {log::Field("meeting_id", meeting_id)});
  } else if (learning->enabled) {
    auto rules = repo::LearnedRuleRepository::list_active(pool, ctx);
    if (!rules) {
      logger().log(log::Level::Warn,
                   fmt::format("could not read learned rules; generating without them: {}", rules.error().message()),
                   {log::Field("meeting_id", meeting_id)});
    } else {
      active = std::move(*rules);
    }
  }
  PromptPreferences preferences;
  // The selection is a list of pointers to rules, not copies, so active must stay alive and
  // unmodified while preferences is in use.
  preferences.rules = records::select_applicable_rules(active, inputs.template_id);
  // A blank prompt is left unset because build_preferences_block only tests for an empty string: "
  // \n" would otherwise put an instructions header with nothing under it into the prompt.
  if (has_non_blank(inputs.custom_prompt)) preferences.additional_instructions = inputs.custom_prompt;
  preferences.output_language = inputs.output_language;
  // What the user wrote, or what was learned from their corrections, goes
  // to the provider as the transcript does: redacted. The draft keeps the
  // rules as they stand.
  std::vector<records::LearnedRule> sent_rules;
  if (redact) {
    sent_rules.reserve(preferences.rules.size());
    for (const records::LearnedRule* rule : preferences.rules) {
      // The redaction works on a copy, so the selected rule keeps its own wording for the
      // applied-rule records made further down.
      records::LearnedRule copy = *rule;
      auto redacted = redact_text(copy.rule_text, *redaction);
      // Unlike a failure to load the rules, this one stops the run, because carrying on would send
      // the rule unredacted.
      if (!redacted) return reason(fmt::format("failed to redact learned rules: {}", redacted.error().message()));
      copy.rule_text = std::move(*redacted);
      sent_rules.push_back(std::move(copy));
    }
    if (preferences.additional_instructions) {
      auto redacted = redact_text(*preferences.additional_instructions, *redaction);
      if (!redacted) return reason(fmt::format("failed to redact the custom prompt: {}", redacted.error().message()));
      preferences.additional_instructions = std::move(*redacted);
    }
  }
  logger().log(log::Level::Info, "learned-rule guidance resolved for this generation",
               {log::Field("meeting_id", meeting_id), log::Field("active_rules", active.size()),
                log::Field("applied_rules", preferences.rules.size())});
  std::vector<records::AppliedRule> applied;
  // This has to run before the pointers are switched below; afterwards from_rule would record the
  // redacted wording instead of the rule's own.
  for (const auto* rule : preferences.rules) applied.push_back(records::AppliedRule::from_rule(*rule));
  if (redact) {
    // sent_rules got one entry per selected rule in the same order, so index i names the same rule
    // in both lists. The addresses are taken only now that the list is complete, since a later
    // push_back could move its elements.
    for (std::size_t i = 0; i < sent_rules.size(); ++i) preferences.rules[i] = &sent_rules[i];
  }

  // 3. The model, down the ladder; one client for every request.
  const http::Client client;
  CompletionCall call;
  // The call holds a bare pointer, so client must outlive every request; both are locals of this
  // function, and client is declared first.
  call.client = &client;
  call.settings = settings;
  const llm::ProviderConfig& provider = inputs.provider;
  call.inputs.provider = provider.provider;
  call.inputs.model_name = provider.model;
  call.inputs.api_key = provider.api_key;
  call.inputs.ollama_endpoint = provider.ollama_endpoint;
  call.inputs.custom_endpoint = provider.custom_endpoint;
  call.inputs.max_tokens = provider.max_tokens;
  call.inputs.temperature = provider.temperature;
  call.inputs.top_p = provider.top_p;
  call.inputs.app_data_dir = inputs.app_data_dir;
  call.inputs.cancel = cancel;
  // The request keeps references to segments, the template, preferences and call, and a view of
  // the meeting id, all of which live until this function returns.
  auto generated =
      generate_structured_draft({meeting_id, segments, inputs.tmpl, preferences, call, inputs.token_threshold});
  if (!generated) {
    // Only the cancelled flag decides between the two kinds; the message text is not inspected.
    if (!generated.error().cancelled) return reason(std::move(generated.error().message));
    logger().info("Summary generation was cancelled for meeting_id: {}", meeting_id);
    return std::unexpected(
        StructuredSummaryFailure{StructuredSummaryFailure::Kind::Cancelled, std::move(generated.error().message)});
  }
  ValidatedDraft& draft = generated->draft;
  logger().log(log::Level::Info, "structured draft generated",
               {log::Field("meeting_id", meeting_id), log::Field("mode_used", structured_mode_token(generated->mode_used)),
                log::Field("dropped_blocks", draft.dropped), log::Field("repaired_ids", draft.repaired),
                log::Field("action_items", draft.action_items.size())});

  // 4. The draft and its action items, in one transaction.
  std::vector<repo::ActionItemDraft> items;
  items.reserve(draft.action_items.size());
  // The strings are moved out of the draft's items, so after this loop only items may be used for
  // them.
  for (auto& item : draft.action_items) {
    items.push_back({std::move(item.id), std::move(item.text), std::move(item.source_chunk_id),
                     std::move(item.assignee), std::move(item.due), item.status});
  }
  // Rendering comes before storing because the store call below is handed the sections by move,
  // and they may be empty afterwards.
  const std::string markdown = render_draft_markdown(draft.draft.sections);
  auto stored = repo::SummaryDraftRepository::store_generated(pool, ctx, meeting_id, std::move(draft.draft.sections),
                                                              inputs.provider.model, inputs.template_id, applied, items);
  // If storing fails, the Markdown already rendered is discarded, so a caller that gets a result
  // knows the draft was stored.
  if (!stored) return reason(fmt::format("failed to persist structured summary draft: {}", stored.error().message()));

  // 5. The process completes with the draft as Markdown.
  nlohmann::ordered_json result;
  result["markdown"] = markdown;
  return result;
}

}  // namespace pelko::summary
