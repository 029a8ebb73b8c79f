// The English pass-1 cache: fingerprints, the key, the lookup's hits and
// misses, and the result document of a markdown run.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/base/log.hpp"
#include "summary/processor/cache.hpp"
#include "summary/templates/prompt_material.hpp"

namespace pelko::summary {
namespace {

using nlohmann::ordered_json;

// The three sections cover three ways to give an item format: the fourth field, the fifth field,
// or neither. The instructions test expects the same "Items in this section" line from the first
// two and no such line for Owner.
templates::Template weekly() {
  templates::Template t;
  t.name = "Weekly";
  t.sections = {{"Decisions", "List the decisions", "list", "- decision", std::nullopt},
                {"Notes", "Summarise", "paragraph", std::nullopt, "A sentence"},
                {"Owner", "Name the owner", "string", std::nullopt, std::nullopt}};
  return t;
}

// The base key that the tests copy and vary. The transcript goes in as plain text and is held as
// its fingerprint, while the template must be fingerprinted by the caller. The optional settings
// stay unset, which is what makes a later temperature of 0.7 count as a change.
SummaryCacheSource key() {
  return SummaryCacheSource::make("the transcript", "", "weekly", template_fingerprint(weekly()), 4000, "ollama",
                                  "llama3", std::string("http://127.0.0.1:11434"), std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
}

// The stored result of an earlier markdown run with `source` into `target`.
std::string stored(const SummaryCacheSource& source, const std::optional<std::string>& target,
                   const std::string& english = "# Title\n\nEnglish text") {
  // The first argument is the final text and the second the English one. They differ so that a
  // lookup returning the wrong one of them would fail.
  return build_markdown_summary_result("# Titre\n\nTexte", english, source, target).dump();
}

TEST(TextFingerprint, IsFnv1aWithTheByteLength) {
  // With no bytes to mix in, the hash stays at the 64-bit FNV offset basis, and the length after
  // the colon is 0.
  EXPECT_EQ(text_fingerprint(""), "cbf29ce484222325:0");
  EXPECT_EQ(text_fingerprint("abc"), "e71fa2190541574b:3");
  EXPECT_EQ(text_fingerprint("a"), "af63dc4c8601ec8c:1");
  EXPECT_NE(text_fingerprint("abd"), text_fingerprint("abc"));
  // The suffix counts bytes, not characters: this one letter takes two bytes in UTF-8.
  EXPECT_TRUE(text_fingerprint("é").ends_with(":2"));
}

TEST(TemplateMaterial, SkeletonAndInstructionsFeedTheFingerprint) {
  EXPECT_EQ(templates::template_markdown_skeleton(weekly()),
            "# <Add Title here>\n\n**Decisions**\n\n**Notes**\n\n**Owner**\n\n");
  // A full stop is added to each section instruction, so "List the decisions" comes out as "List
  // the decisions."
  EXPECT_EQ(templates::template_section_instructions(weekly()),
            "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
            "descriptive title for the meeting.\n"
            "- **For the 'Decisions' section:** List the decisions.\n"
            "  - Items in this section should follow the format: `- decision`.\n"
            "- **For the 'Notes' section:** Summarise.\n"
            "  - Items in this section should follow the format: `A sentence`.\n"
            "- **For the 'Owner' section:** Name the owner.\n");
  // Both texts are hashed as one string around a fixed separator. Any change to the skeleton, the
  // instructions or the separator therefore gives a new fingerprint, and summaries cached under
  // the old one no longer match.
  EXPECT_EQ(template_fingerprint(weekly()),
            text_fingerprint(templates::template_markdown_skeleton(weekly()) + "\n---SECTION-INSTRUCTIONS---\n" +
                             templates::template_section_instructions(weekly())));
}

TEST(EnglishSummaryCache, HitsOnlyForTheSameInputsIntoAnotherLanguage) {
  const auto base = key();
  // Works on a copy, so each row that uses it differs from the stored key in one field and a miss
  // can be put down to that field.
  auto changed = [&](const std::function<void(SummaryCacheSource&)>& change) {
    auto k = base;
    change(k);
    return k;
  };
  auto other_template = weekly();
  // The section titles stay the same, so the skeleton does too; only the instruction half of the
  // fingerprint changes.
  other_template.sections[0].instruction = "List every decision";
  const std::string after_de = stored(base, "de");
  const struct {
    std::string name;
    // The stored JSON text of the earlier run; nullopt means there was none.
    std::optional<std::string> result;
    SummaryCacheSource current;
    // The language asked for now, compared by language and not by spelling: " fr " is trimmed,
    // de_AT equals a stored de, and EN and en-GB both count as English. English, an unknown code
    // and no target all miss, even with a matching key.
    std::optional<std::string> target;
    // The English markdown to reuse, title line included, or nullopt for a miss.
    std::optional<std::string> hit;
  } cases[] = {
      {"fr after de", after_de, base, "fr", "# Title\n\nEnglish text"},
      {"fr after a run without a target", stored(base, std::nullopt), base, " fr ", "# Title\n\nEnglish text"},
      {"de after de", after_de, base, "de", std::nullopt},
      {"de_AT after de", after_de, base, "de_AT", std::nullopt},
      {"English", after_de, base, "EN", std::nullopt},
      {"English by region", after_de, base, "en-GB", std::nullopt},
      {"no target", after_de, base, std::nullopt, std::nullopt},
      {"unknown target", after_de, base, "xx", std::nullopt},
      {"no earlier result", std::nullopt, base, "fr", std::nullopt},
      {"other transcript", after_de, changed([](auto& k) { k.transcript_fingerprint = text_fingerprint("x"); }), "fr",
       std::nullopt},
      {"other custom prompt", after_de, changed([](auto& k) { k.custom_prompt_fingerprint = text_fingerprint("p"); }),
       "fr", std::nullopt},
      {"other section instructions", after_de,
       changed([&](auto& k) { k.template_fingerprint = template_fingerprint(other_template); }), "fr", std::nullopt},
      {"other model", after_de, changed([](auto& k) { k.model_name = "llama3.1"; }), "fr", std::nullopt},
      {"other Ollama endpoint", after_de, changed([](auto& k) { k.ollama_endpoint = "http://127.0.0.1:11435"; }),
       "fr", std::nullopt},
      {"a temperature now", after_de, changed([](auto& k) { k.temperature = 0.7f; }), "fr", std::nullopt},
      {"structured result", R"({"markdown":"## S"})", base, "fr", std::nullopt},
      {"blank cached text", stored(base, "de", "   \n"), base, "fr", std::nullopt},
      {"not an object", "[1]", base, "fr", std::nullopt},
      {"unreadable cache", R"({"english_cache":{"markdown":"x"}})", base, "fr", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_cached_english_summary(c.result, c.current, c.target, "m1"), c.hit) << c.name;
  }
}

TEST(EnglishSummaryCache, FloatsMatchNumericallyAndNaNNever) {
  auto with = key();
  // 0.7f widened to double is about 0.69999999, so writing it out unrounded would not give the
  // short form checked below. The value read back must still equal the float in the key.
  with.temperature = 0.7f;
  with.top_p = 0.9f;
  with.max_tokens = 512;
  with.custom_openai_endpoint = "http://127.0.0.1:8080/v1";
  const std::string result = stored(with, "de");
  EXPECT_NE(result.find(R"("temperature":0.7)"), std::string::npos) << result;
  EXPECT_EQ(lookup_cached_english_summary(result, with, "fr", "m1"), "# Title\n\nEnglish text");
  auto nan = with;
  // NaN is unequal to itself, so a key holding it does not even match its own copy.
  nan.temperature = std::nanf("");
  EXPECT_FALSE(nan.matches(nan));
}

TEST(EnglishSummaryCache, AStoredResultThatIsNotJsonIsLoggedAndMisses) {
  // Must exist before the lookup, or the warning would not be captured.
  log::Capture capture;
  EXPECT_EQ(lookup_cached_english_summary(std::string("{not json"), key(), "fr", "meeting-7"), std::nullopt);
  // The parser's own message stands between the brackets, so only the fixed text on both sides of
  // it is checked.
  EXPECT_TRUE(capture.contains("Cached summary result for meeting_id=meeting-7 is not valid JSON ("));
  EXPECT_TRUE(capture.contains("); ignoring cache."));
  // The parse function is given no meeting id and simply yields no value. By default nlohmann's
  // parser accepts a repeated key, so the duplicate case below needs a check of its own.
  EXPECT_FALSE(parse_english_summary_cache("{not json", key(), "fr").has_value());
  // A key given twice is not a readable document either.
  EXPECT_FALSE(parse_english_summary_cache(R"({"a":1,"a":2})", key(), "fr").has_value());
}

TEST(MarkdownSummaryResult, DropsTheTitleLineAndRecordsTheCache) {
  const struct {
    const char* final_markdown;
    // The title goes only when the first line that is not blank starts with a single "#". Blank
    // lines around it go too, so a text that is nothing but a title becomes empty. A later heading
    // or a "##" line stays.
    const char* markdown;
  } cases[] = {
      {"# Title\n\nFirst line\nSecond", "First line\nSecond"},
      {"  \n# Title", ""},
      {"Plain first\n# Heading second", "Plain first\n# Heading second"},
      {"## Level two\nText", "## Level two\nText"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_markdown_summary_result(c.final_markdown, "en", key(), "fr")["markdown"], c.markdown)
        << c.final_markdown;
  }
  // The padded code is trimmed and recorded as the language's name, "French".
  const auto doc = build_markdown_summary_result("Body", "English", key(), " fr ");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The order counts here: the cache record comes before the markdown.
  EXPECT_EQ(keys, (std::vector<std::string>{"english_cache", "markdown"}));
  EXPECT_EQ(doc["english_cache"]["output_language"], "French");
  EXPECT_EQ(doc["english_cache"]["markdown"], "English");
  EXPECT_EQ(doc["english_cache"]["source"]["transcript_fingerprint"], text_fingerprint("the transcript"));
  // Without a usable target the language is recorded as null. Null equals no later target, which
  // is why a French run can reuse the English text of a run without one.
  EXPECT_TRUE(build_markdown_summary_result("Body", "E", key(), std::nullopt)["english_cache"]["output_language"].is_null());
  EXPECT_TRUE(build_markdown_summary_result("Body", "E", key(), "xx")["english_cache"]["output_language"].is_null());
  // The cache record reads back as it was written.
  const auto cache = english_summary_cache_from_json(doc["english_cache"]);
  // Stops the test on a failed read, since the next line looks inside the result.
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_TRUE(cache->source.matches(key()));
}

}  // namespace
}  // namespace pelko::summary
