#pragma once
// The English pass-1 cache of the markdown summary path. Every completed
// markdown run stores its English pass-1 text in the meeting's summary result
// together with a key of every input that shaped it; a later run with the
// same inputs and another output language reuses that text and only
// translates it. The cache lives in the stored result document alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {

// 64-bit FNV-1a over the UTF-8 bytes as 16 lower-case hex digits, ":" and the
// length in bytes: "abc" -> "e71fa2190541574b:3". Detects change only; no
// digest.
std::string text_fingerprint(std::string_view text);

// The fingerprint of "<skeleton>\n---SECTION-INSTRUCTIONS---\n<instructions>".
std::string template_fingerprint(const templates::Template& tmpl);

// Every input that shaped a run's English pass-1 text.
struct SummaryCacheSource {
  std::string transcript_fingerprint;
  std::string custom_prompt_fingerprint;
  std::string template_id;
  std::string template_fingerprint;
  std::uint64_t token_threshold = 0;
  std::string model_provider;
  std::string model_name;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_openai_endpoint;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;

  // The two text fingerprints computed, every other field copied.
  static SummaryCacheSource make(std::string_view transcript, std::string_view custom_prompt, std::string template_id,
                                 std::string template_fingerprint, std::uint64_t token_threshold,
                                 std::string model_provider, std::string model_name,
                                 std::optional<std::string> ollama_endpoint,
                                 std::optional<std::string> custom_openai_endpoint,
                                 std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
                                 std::optional<float> top_p);

  // Texts byte for byte, optionals both absent or both equal, floats
  // numerically (a NaN never matches).
  bool matches(const SummaryCacheSource& other) const;
};

// The cached pass-1 result.
struct EnglishSummaryCache {
  std::string markdown;
  SummaryCacheSource source;
  std::optional<std::string> output_language;  // the English name of the run's target language
};

// Objects with their members in ascending key order.
nlohmann::ordered_json to_json(const SummaryCacheSource& source);
nlohmann::ordered_json to_json(const EnglishSummaryCache& cache);
// Unknown keys ignored, a missing optional key read as none; a missing or
// mistyped required key is an error.
Result<SummaryCacheSource> summary_cache_source_from_json(const nlohmann::ordered_json& value);
Result<EnglishSummaryCache> english_summary_cache_from_json(const nlohmann::ordered_json& value);

// The cached English markdown for a run with `key` into `target_language`
// (a code), none on any miss; an error only when `stored_result` is not JSON
// (a key given twice anywhere counts as not JSON). A run into English, into a
// language without a name, or into the language the stored summary was
// already rendered into never hits.
Result<std::optional<std::string>> parse_english_summary_cache(std::string_view stored_result,
                                                               const SummaryCacheSource& key,
                                                               const std::optional<std::string>& target_language);

// The same for the previous run's stored result, if any; a stored result
// that is not JSON is logged as a warning and misses. Never fails.
std::optional<std::string> lookup_cached_english_summary(const std::optional<std::string>& stored_result,
                                                         const SummaryCacheSource& key,
                                                         const std::optional<std::string>& target_language,
                                                         std::string_view meeting_id);

// {"english_cache": {...}, "markdown": final markdown without its level-one
// title line}, the result document of a markdown run.
nlohmann::ordered_json build_markdown_summary_result(std::string_view final_markdown, std::string english_markdown,
                                                     SummaryCacheSource key,
                                                     const std::optional<std::string>& target_language);

}  // namespace pelko::summary
