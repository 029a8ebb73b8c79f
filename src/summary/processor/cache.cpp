/*
 * Decides whether the English markdown stored with an earlier summary can stand in for pass 1 of a
 * new run. A source key gathers the run's inputs, with long texts reduced to fingerprints, and is
 * stored as JSON beside the markdown. On a later run the stored key is read back and compared with
 * a fresh one, and a difference in a single field makes the lookup a miss. Building the result and
 * looking it up must agree on the "english_cache" member and on language names, not codes, for the
 * output language.
 */
#include "summary/processor/cache.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/base/json_optional.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "common/text.hpp"
#include "summary/language/codes.hpp"
#include "summary/templates/prompt_material.hpp"

namespace pelko::summary {
namespace {

using nlohmann::ordered_json;

const log::Logger kLog("app_lib::summary::processor");

// Two unset values are equal, and a set one never equals an unset one. NaN equals nothing, itself
// included, so a run with a NaN setting always misses the cache.
bool same_float(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return !std::isnan(*a) && !std::isnan(*b) && *a == *b;
}

// The English name of a target code (trimmed); none without a code or a name.
std::optional<std::string> target_name(const std::optional<std::string>& target) {
  if (!target) return std::nullopt;
  const auto name = language::language_name_for_code(common::trim_white_space(*target));
  if (!name) return std::nullopt;
  return std::string(*name);
}

}  // namespace

std::string text_fingerprint(std::string_view text) {
  // This is 64-bit FNV-1a: xor in a byte, then multiply, with unsigned overflow wrapping as the
  // algorithm expects. The constants and the output format are part of stored results; changing
  // them turns existing caches into misses.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and would
    // flip the upper bits of the hash as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // The hash is padded to 16 hex digits and followed by the length in bytes, so two texts must
  // agree in both to count as equal. An empty text gives cbf29ce484222325:0.
  return fmt::format("{:016x}:{}", hash, text.size());
}

std::string template_fingerprint(const templates::Template& tmpl) {
  // Both parts of the template go into one hash, so an edit to the skeleton or to the instructions
  // alone is enough to miss the cache. The marker line between them is hashed too and has to stay
  // as it is for stored fingerprints to match.
  return text_fingerprint(fmt::format("{}\n---SECTION-INSTRUCTIONS---\n{}", templates::template_markdown_skeleton(tmpl),
                                      templates::template_section_instructions(tmpl)));
}

SummaryCacheSource SummaryCacheSource::make(std::string_view transcript, std::string_view custom_prompt,
                                            std::string template_id, std::string template_fingerprint,
                                            std::uint64_t token_threshold, std::string model_provider,
                                            std::string model_name, std::optional<std::string> ollama_endpoint,
                                            std::optional<std::string> custom_openai_endpoint,
                                            std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
                                            std::optional<float> top_p) {
  // The values are matched to the struct's members by position, so their order must follow the
  // declaration. Swapping two neighbouring strings would still compile and would put each under
  // the wrong name. The template's fingerprint arrives ready-made, whereas the transcript and the
  // prompt are hashed here.
  return SummaryCacheSource{text_fingerprint(transcript),
                            text_fingerprint(custom_prompt),
                            std::move(template_id),
                            std::move(template_fingerprint),
                            token_threshold,
                            std::move(model_provider),
                            std::move(model_name),
                            std::move(ollama_endpoint),
                            std::move(custom_openai_endpoint),
                            max_tokens,
                            temperature,
                            top_p};
}

// Compares the fields exactly, with no trimming or case folding, so an endpoint with an added
// slash is a different source. A new input that affects pass 1 has to be added here, in make, in
// to_json and in the reader; if it were left out here, a summary made with another value would be
// reused.
bool SummaryCacheSource::matches(const SummaryCacheSource& o) const {
  return transcript_fingerprint == o.transcript_fingerprint && custom_prompt_fingerprint == o.custom_prompt_fingerprint &&
         template_id == o.template_id && template_fingerprint == o.template_fingerprint &&
         token_threshold == o.token_threshold && model_provider == o.model_provider && model_name == o.model_name &&
         ollama_endpoint == o.ollama_endpoint && custom_openai_endpoint == o.custom_openai_endpoint &&
         max_tokens == o.max_tokens && same_float(temperature, o.temperature) && same_float(top_p, o.top_p);
}

ordered_json to_json(const SummaryCacheSource& s) {
  // An ordered_json keeps the order of assignment, so equal sources are written with their members
  // in the same order.
  ordered_json out;
  out["custom_openai_endpoint"] = s.custom_openai_endpoint;
  out["custom_prompt_fingerprint"] = s.custom_prompt_fingerprint;
  out["max_tokens"] = s.max_tokens;
  out["model_name"] = s.model_name;
  out["model_provider"] = s.model_provider;
  out["ollama_endpoint"] = s.ollama_endpoint;
  out["template_fingerprint"] = s.template_fingerprint;
  out["template_id"] = s.template_id;
  out["temperature"] = strict_json::optional_number(s.temperature);
  out["token_threshold"] = s.token_threshold;
  out["top_p"] = strict_json::optional_number(s.top_p);
  out["transcript_fingerprint"] = s.transcript_fingerprint;
  return out;
}

ordered_json to_json(const EnglishSummaryCache& c) {
  ordered_json out;
  out["markdown"] = c.markdown;
  out["output_language"] = c.output_language;
  out["source"] = to_json(c.source);
  return out;
}

Result<SummaryCacheSource> summary_cache_source_from_json(const ordered_json& value) {
  auto f = strict_json::Fields::of(value, "struct SummaryCacheSource", 12);
  if (!f) return std::unexpected(f.error());
  SummaryCacheSource s;
// The member name is also turned into the JSON key, so the key looked up and the field filled
// cannot differ; to_json has to write the same names. The braces give each use its own v, and a
// failed field returns from the whole function.
#define PELKO_FIELD(member, how, type)                   \
  {                                                      \
    auto v = f->how<type>(#member);                      \
    if (!v) return std::unexpected(std::move(v.error())); \
    s.member = std::move(*v);                            \
  }
  PELKO_FIELD(transcript_fingerprint, required, std::string)
  PELKO_FIELD(custom_prompt_fingerprint, required, std::string)
  PELKO_FIELD(template_id, required, std::string)
  PELKO_FIELD(template_fingerprint, required, std::string)
  PELKO_FIELD(token_threshold, required, std::uint64_t)
  PELKO_FIELD(model_provider, required, std::string)
  PELKO_FIELD(model_name, required, std::string)
  PELKO_FIELD(ollama_endpoint, optional, std::string)
  PELKO_FIELD(custom_openai_endpoint, optional, std::string)
  PELKO_FIELD(max_tokens, optional, std::uint32_t)
  PELKO_FIELD(temperature, optional, float)
  PELKO_FIELD(top_p, optional, float)
#undef PELKO_FIELD
  return s;
}

Result<EnglishSummaryCache> english_summary_cache_from_json(const ordered_json& value) {
  auto f = strict_json::Fields::of(value, "struct EnglishSummaryCache", 3);
  if (!f) return std::unexpected(f.error());
  EnglishSummaryCache c;
  auto markdown = f->required<std::string>("markdown");
  if (!markdown) return std::unexpected(markdown.error());
  c.markdown = std::move(*markdown);
  // The source is taken as raw JSON first and then given to its own reader, whose errors are
  // passed on as they are.
  auto source = f->required<ordered_json>("source");
  if (!source) return std::unexpected(source.error());
  auto key = summary_cache_source_from_json(*source);
  if (!key) return std::unexpected(key.error());
  c.source = std::move(*key);
  auto language = f->optional<std::string>("output_language");
  if (!language) return std::unexpected(language.error());
  c.output_language = std::move(*language);
  return c;
}

Result<std::optional<std::string>> parse_english_summary_cache(std::string_view stored_result,
                                                               const SummaryCacheSource& key,
                                                               const std::optional<std::string>& target_language) {
  // An English run never uses the cache, nor does a run into a language
  // without a name.
  const auto target = target_name(target_language);
  // Decided before the stored text is parsed, so for such a run even malformed text gives no value
  // rather than an error.
  if (!target || *target == "English") return std::nullopt;
  auto document = strict_json::parse(stored_result);
  // Only text that is not JSON is reported as an error. From here on, whatever does not fit, such
  // as another root type, no cache member, a cache of the wrong shape or a different source, is an
  // ordinary miss.
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::nullopt;
  const auto member = document->find("english_cache");
  if (member == document->end()) return std::nullopt;
  auto cache = english_summary_cache_from_json(*member);
  if (!cache) return std::nullopt;
  if (!cache->source.matches(key)) return std::nullopt;
  // A run into the language the stored summary is already in regenerates
  // pass 1 in full.
  if (cache->output_language && *cache->output_language == *target) return std::nullopt;
  // A blank summary counts as a miss, since reusing it would leave the next pass nothing to work
  // on.
  if (common::trim_white_space(cache->markdown).empty()) return std::nullopt;
  return std::optional<std::string>(std::move(cache->markdown));
}

std::optional<std::string> lookup_cached_english_summary(const std::optional<std::string>& stored_result,
                                                         const SummaryCacheSource& key,
                                                         const std::optional<std::string>& target_language,
                                                         std::string_view meeting_id) {
  if (!stored_result) return std::nullopt;
  auto cached = parse_english_summary_cache(*stored_result, key, target_language);
  // The error is the malformed-text case alone; it is logged and then treated as a miss, so a
  // damaged stored result costs a full run instead of failing it.
  if (!cached) {
    kLog.warn("Cached summary result for meeting_id={} is not valid JSON ({}); ignoring cache.",
              log::untrusted(meeting_id), cached.error().message());
    return std::nullopt;
  }
  return std::move(*cached);
}

ordered_json build_markdown_summary_result(std::string_view final_markdown, std::string english_markdown,
                                           SummaryCacheSource key, const std::optional<std::string>& target_language) {
  std::string markdown(final_markdown);
  const std::string_view trimmed = common::trim_white_space_start(final_markdown);
  // Only a level-one heading at the start is taken for the title: "## Points" has a second # where
  // the space is expected and stays. Without a title the text is kept as it came, including
  // leading white space.
  if (trimmed.starts_with("# ")) {
    // The title line goes: the task names the meeting with it separately.
    const std::size_t line_end = trimmed.find('\n');
    // "# Sync\n\n## Points" becomes "## Points", as the blank lines after the title go too. A
    // title with no line break after it leaves an empty body.
    markdown = line_end == std::string_view::npos
                   ? std::string()
                   : std::string(common::trim_white_space_start(trimmed.substr(line_end + 1)));
  }
  // The English markdown is cached with its title line still in place; only the final text loses
  // it. The language is stored as its English name, the form parse_english_summary_cache compares
  // with, and stays unset when the code has no name.
  EnglishSummaryCache cache{std::move(english_markdown), std::move(key), target_name(target_language)};
  ordered_json out;
  out["english_cache"] = to_json(cache);
  out["markdown"] = std::move(markdown);
  return out;
}

}  // namespace pelko::summary
