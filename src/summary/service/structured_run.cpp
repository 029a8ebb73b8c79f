/*
 * Turns the inputs of a run into one structured generation call and its result into a
 * SummaryOutcome or a single failure text. structured_summary_generation wraps a shared
 * environment in the function that runs call; each call goes to run_structured, which stops at the
 * first step that fails. token_threshold picks the budget by provider, asking the ContextLookups
 * for the two local kinds. The lookups are plain functions, so others can stand in for the
 * standard ones.
 */
#include "summary/service/structured_run.hpp"

#include <fmt/format.h>

#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "common/text.hpp"
#include "summary/language/codes.hpp"
#include "summary/service/provider_config.hpp"
#include "summary/structured/draft_generation.hpp"
#include "builtin_ai/catalogue.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {
namespace {

using database::repositories::SettingsRepository;

const log::Logger kLog("app_lib::summary::service");

// The values are unsigned, so a context below the margin must be caught or the subtraction would
// wrap to a huge budget. 2048 gives 1748, and 300 or less gives 0.
std::uint64_t less_margin(std::uint64_t context) { return context < kContextMargin ? 0 : context - kContextMargin; }

Result<SummaryOutcome> run_structured(const StructuredRunEnvironment& env, const SummaryRunInputs& in,
                                      std::stop_token cancel, sql::Pool& pool, const AuthContext& ctx) {
  // Asked for on each run, not once at installation, so a database opened later is seen. The
  // shared pointer keeps the state alive until the work is done.
  const std::shared_ptr<database::AppState> state = env.state ? env.state() : nullptr;
  if (!state || !state->db_manager) return fail(std::string(kGenerationUnavailable));

  // The settings every later step relies on must be readable before any work.
  if (auto redaction = SettingsRepository::get_redaction_config(pool, ctx); !redaction) {
    return fail(fmt::format("Failed to load redaction configuration: {}", redaction.error().message()));
  }
  auto provider = resolve_provider_config(*state, ctx, in.provider, in.model_name);
  if (!provider) return fail(std::move(provider.error()));
  // Worked out while `provider` is still whole; its value is moved into the inputs further down.
  const std::uint64_t threshold = token_threshold(*provider, env.contexts);

  auto tmpl = templates::load_template(in.template_id, env.templates);
  if (!tmpl) {
    return fail(fmt::format("Failed to load template '{}': {}", in.template_id, tmpl.error().long_form()));
  }

  StructuredSummaryInputs inputs;
  inputs.meeting_id = in.meeting_id;
  inputs.provider = std::move(*provider);
  inputs.tmpl = std::move(*tmpl);
  inputs.template_id = in.template_id;
  inputs.custom_prompt = in.custom_prompt;
  // The language the interface resolved for the meeting, by the name the
  // prompts ask for; a code without a name leaves the summary in English.
  if (in.summary_language) {
    if (auto name = language::language_name_for_code(*in.summary_language)) inputs.output_language = std::string(*name);
  }
  inputs.token_threshold = threshold;
  inputs.app_data_dir = env.app_data_dir;
  auto generated = generate_structured_summary(pool, ctx, inputs, std::move(cancel), env.llm);
  // The chunk count is fixed at 1 here, whatever the length of the transcript.
  if (generated) return SummaryOutcome{std::move(*generated), 1};

  // Settings and cancellation texts go to the run unchanged. A Reason leaves the switch and is
  // replaced by the fixed text, with only its character count logged. When the run's own source
  // has fired, run_to_end does not use the text at all.
  switch (generated.error().kind) {
    case StructuredSummaryFailure::Kind::Settings:
    case StructuredSummaryFailure::Kind::Cancelled:
      return fail(std::move(generated.error().text));
    case StructuredSummaryFailure::Kind::Reason:
      break;
  }
  kLog.log(log::Level::Warn, "source-linked draft generation failed; legacy summary fallback is disabled",
           {log::Field("reason_chars", common::char_count(generated.error().text))});
  return fail(std::string(kStructuredGenerationFailed));
}

}  // namespace

ContextLookups ContextLookups::standard(std::shared_ptr<ollama::OllamaMetadataCache> ollama_metadata) {
  ContextLookups lookups;
  lookups.builtin = [](std::string_view model) -> std::optional<std::uint32_t> {
    auto spec = builtin_ai::builtin_model_by_name(model);
    if (!spec) return std::nullopt;
    return spec->context_size;
  };
  // The closure shares ownership of the cache and dereferences it on each lookup, so the pointer
  // given to standard must not be null.
  lookups.ollama = [cache = std::move(ollama_metadata)](const std::optional<std::string>& endpoint,
                                                        std::string_view model) -> Result<std::uint64_t> {
    auto metadata = ollama::fetch_ollama_model_metadata(endpoint, model, *cache);
    if (!metadata) return fail(std::move(metadata.error()));
    return metadata->context_size;
  };
  return lookups;
}

std::uint64_t token_threshold(const llm::ProviderConfig& config, const ContextLookups& lookups) {
  switch (config.provider) {
    case llm::LLMProvider::BuiltInAI: {
      // A lookup function that was not set is treated like an unknown model, so a partly filled
      // ContextLookups still gives a budget.
      const auto context = lookups.builtin ? lookups.builtin(config.model) : std::nullopt;
      if (!context) {
        kLog.warn("{}, using default 2048", log::untrusted(fmt::format("Unknown model: {}", config.model)));
        return kUnknownBuiltinThreshold;
      }
      // A context of 8192 tokens, for example, leaves a threshold of 7892.
      const std::uint64_t threshold = less_margin(*context);
      kLog.info("✓ Using BuiltInAI context size: {} tokens (chunk size: {})", *context, threshold);
      return threshold;
    }
    case llm::LLMProvider::Ollama: {
      auto context = lookups.ollama ? lookups.ollama(config.ollama_endpoint, config.model)
                                    : Result<std::uint64_t>(fail(std::string("no Ollama lookup")));
      // A failed lookup does not fail the run: it goes on with 4000, returned as it is without
      // passing through less_margin.
      if (!context) {
        kLog.warn("Failed to fetch context for {}: {}. Using default 4000", log::untrusted(config.model),
                  log::untrusted(context.error().message()));
        return kOllamaFallbackThreshold;
      }
      const std::uint64_t threshold = less_margin(*context);
      kLog.info("✓ Using dynamic context for {}: {} tokens (chunk size: {})", log::untrusted(config.model), *context,
                threshold);
      return threshold;
    }
    case llm::LLMProvider::OpenAI:
    case llm::LLMProvider::Claude:
    case llm::LLMProvider::Groq:
    case llm::LLMProvider::OpenRouter:
    case llm::LLMProvider::CustomOpenAI:
      break;
  }
  // The hosted providers break out of the switch to here; no lookup is made and `lookups` is not
  // touched.
  return kHostedThreshold;
}

SummaryGeneration structured_summary_generation(StructuredRunEnvironment environment) {
  // Copies of the returned function share this one const environment, so successive runs also
  // share its lookups and the Ollama cache behind them.
  auto env = std::make_shared<const StructuredRunEnvironment>(std::move(environment));
  return [env](const SummaryRunInputs& in, std::stop_token cancel, sql::Pool& pool,
               const AuthContext& ctx) { return run_structured(*env, in, std::move(cancel), pool, ctx); };
}

}  // namespace pelko::summary
