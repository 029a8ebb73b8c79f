#pragma once
// The model work of a summary run: the settings checked, the provider
// resolved, the token budget chosen from the model's context window, the
// template loaded, and the meeting handed to the structured draft generation.
// The run around it (run.hpp) writes the process row; this only says how the
// work ended:
//
//   the result document {"markdown": ...}      the draft is stored
//   "Failed to load redaction configuration: {}"
//   the provider configuration's own text      (provider_config.hpp)
//   "Failed to load template '{}': {}"
//   "Source-linked draft generation failed. No ungrounded legacy summary was created; retry generation."
//                                                the generation's reason, which is logged by its
//                                                length only and never stored
// A cancelled request ends the work too; the run sees its own token fired.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/manager.hpp"
#include "llm/ollama/metadata.hpp"
#include "llm/completion.hpp"
#include "platform/base/result.hpp"
#include "summary/service/run.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {

inline constexpr std::string_view kStructuredGenerationFailed =
    "Source-linked draft generation failed. No ungrounded legacy summary was created; retry generation.";

// Room kept free in a local model's context for the prompt around the transcript.
inline constexpr std::uint64_t kContextMargin = 300;
// The budget of a built-in model missing from the catalogue (2048 less the margin).
inline constexpr std::uint64_t kUnknownBuiltinThreshold = 1748;
// The budget when an Ollama model's context cannot be learned (no margin taken).
inline constexpr std::uint64_t kOllamaFallbackThreshold = 4000;
// The budget of the hosted providers and the custom endpoint.
inline constexpr std::uint64_t kHostedThreshold = 100000;

// Where the context windows come from.
struct ContextLookups {
  std::function<std::optional<std::uint32_t>(std::string_view model)> builtin;
  std::function<Result<std::uint64_t>(const std::optional<std::string>& endpoint, std::string_view model)> ollama;

  // The built-in catalogue and the Ollama server, its answers kept in
  // `ollama_metadata` (shared by every run; the application keeps it apart
  // from the context-size command's cache).
  static ContextLookups standard(std::shared_ptr<ollama::OllamaMetadataCache> ollama_metadata);
};

// The token budget of one request of the run: the context window less the
// margin (0 below it) for the built-in model and Ollama, 1748 for a built-in
// model the catalogue does not know, 4000 when the Ollama server cannot tell,
// 100000 for every other provider. Logs which it chose.
std::uint64_t token_threshold(const llm::ProviderConfig& config, const ContextLookups& lookups);

// What the structured work needs beyond the run's own inputs.
struct StructuredRunEnvironment {
  // The shared state the run works in; none while the database is not open.
  std::function<std::shared_ptr<database::AppState>()> state;
  // The application's data folder, where the built-in model lives; none when
  // it is not known.
  std::optional<std::filesystem::path> app_data_dir;
  // Where the run's template is looked for.
  templates::TemplateFolders templates;
  llm::LlmClientSettings llm;
  // The standard lookups on a cache of the environment's own unless given.
  ContextLookups contexts = ContextLookups::standard(std::make_shared<ollama::OllamaMetadataCache>());
};

// The generation the application installs for every summary run.
SummaryGeneration structured_summary_generation(StructuredRunEnvironment environment);

}  // namespace pelko::summary
