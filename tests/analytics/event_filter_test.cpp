// The catalogue as the pipeline applies it: which events pass, which of their
// properties go on and in what form, and the reduction of model names to
// family buckets.

#include <string>

#include <gtest/gtest.h>

#include "analytics/catalogue.hpp"
#include "analytics/event_filter.hpp"

namespace pelko::analytics {
namespace {

// Checks the rules that decide what may leave the program as analytics. Catalogue::parse reads the
// rules from JSON and refuses inconsistent ones; built_in_catalogue gives the set in use.
// check_analytics_event_allowed applies that set to one event: an unknown name is an error, while
// an unfit property is left out and the rest goes on. classify_model_family reduces a model name
// to a bucket, and the filter's results for model properties are such buckets too.
TEST(AnalyticsCatalogue, TheBuiltInCatalogueReadsWithEveryEvent) {
  const Catalogue& c = built_in_catalogue();
  // The counts are exact, so adding or removing an event or a family in the catalogue means
  // changing them here as well.
  EXPECT_EQ(c.event_names().size(), 46u);
  ASSERT_EQ(c.families().size(), 12u);
  // The last family takes whatever no earlier one claims, so its place at the end is part of how
  // the list works.
  EXPECT_EQ(c.families().back().bucket, "custom");
  EXPECT_TRUE(c.has_event("meeting_ended"));
  // Names are compared with their case: page_view is an event, Page_View is not.
  EXPECT_FALSE(c.has_event("Page_View"));
}

TEST(AnalyticsCatalogue, AMalformedCatalogueIsRefusedWithItsReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // An object left open on purpose: each row supplies the model families, the events and the
  // closing brace. Its only property with a kind is enabled, which is why unknown_one has none.
  const std::string base_head =
      R"({"limits": {"value_length": 96, "model_name_length": 256}, "always_allowed": [],)"
      R"("property_kinds": {"boolean": ["enabled"]}, "vocabularies": [],)";
  // In the second row a bucket without conditions stands before another, which could then never be
  // reached. The third gives a string where a list belongs, and the reason has to name the event.
  const Case cases[] = {
      {R"("model_families": [{"bucket": "custom"}], "events": {"e": {"properties": ["unknown_one"]}}})",
       "lists `unknown_one`, which has no kind"},
      {R"("model_families": [{"bucket": "custom"}, {"bucket": "late", "contains": ["x"]}], "events": {}})",
       "only the last model family"},
      {R"("model_families": [{"bucket": "custom"}], "events": {"e": {"properties": "enabled"}}})", "event `e`"},
  };
  for (const auto& c : cases) {
    auto parsed = Catalogue::parse(base_head + c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().long_form().find(c.reason), std::string::npos) << parsed.error().long_form();
  }
  // Written out in full because base_head fixes the vocabularies to an empty list. Here enabled is
  // both a boolean and a property with a word list, so its kind would be ambiguous.
  auto twice = Catalogue::parse(
      R"({"limits": {"value_length": 96, "model_name_length": 256}, "always_allowed": [],)"
      R"("property_kinds": {"boolean": ["enabled"]}, "vocabularies": [{"properties": ["enabled"], "words": ["x"]}],)"
      R"("model_families": [{"bucket": "custom"}], "events": {}})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().long_form().find("more than one kind"), std::string::npos);
}

TEST(AnalyticsEventFilter, AnEventOutsideTheCatalogueIsRefusedWithoutNamingIt) {
  auto refused = check_analytics_event_allowed("Page_View", {{"page", "home"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Analytics event is not permitted");
}

// A bad value never refuses the event: each row expects success, and what is wrong shows only as a
// property missing from the result.
TEST(AnalyticsEventFilter, OnlyAllowedPropertiesWithValuesOfTheirFormGoOn) {
  struct Case {
    const char* event;
    Properties given;
    Properties sent;
  };
  const std::string letters97(97, 'a');
  // Values that pass keep their text apart from outer whitespace: "12.50" stays "12.50". Among the
  // numbers, 1e999 is too large and dropped, while 1e-999 passes although it is too small for a
  // double. Whitespace includes U+00A0 and U+3000, but a control character inside a word drops the
  // value. Language codes go on only as "specified", and only in the forms en and pt-BR; EN, eng
  // and zh-Hant are dropped.
  const Case cases[] = {
      {"button_click", {{"button", "start_recording"}, {"location", "elsewhere"}}, {{"button", "start_recording"}}},
      {"page_view", {{"page", "Home"}}, {}},
      {"page_view", {{"page", "home"}, {"button", "start_recording"}}, {{"page", "home"}}},
      {"meeting_completed", {{"words_per_minute", "12.50"}}, {{"words_per_minute", "12.50"}}},
      {"meeting_completed", {{"words_per_minute", "12,5"}}, {}},
      {"meeting_completed", {{"words_per_minute", " -1.5e3\t"}}, {{"words_per_minute", "-1.5e3"}}},
      {"meeting_completed", {{"words_per_minute", "0x1A"}}, {}},
      {"meeting_completed", {{"words_per_minute", "1e999"}}, {}},
      {"meeting_completed", {{"words_per_minute", "1e-999"}}, {{"words_per_minute", "1e-999"}}},
      {"meeting_completed", {{"words_per_minute", "inf"}}, {}},
      {"session_started", {{"days_since_last_meeting", "null"}}, {{"days_since_last_meeting", "null"}}},
      {"session_started", {{"days_since_last_meeting", "none"}}, {}},
      {"session_started", {{"total_meetings", letters97}}, {}},
      {"session_started", {{"total_meetings", std::string(96, '1')}}, {{"total_meetings", std::string(96, '1')}}},
      {"summary_exported", {{"export_format", "pdf\tx"}}, {}},
      {"summary_exported", {{"export_format", "\tpdf\t"}}, {{"export_format", "pdf"}}},
      {"summary_exported", {{"export_format", "\u00a0pdf\u3000"}}, {{"export_format", "pdf"}}},
      {"summary_exported", {{"export_format", "pd\u0085f"}}, {}},
      {"model_changed", {{"old_model_family", "GPT-4o"}}, {{"old_model_family", "openai"}}},
      {"model_changed", {{"old_model_family", "openai"}}, {{"old_model_family", "openai"}}},
      {"model_changed", {{"old_model_family", "my-finetune"}}, {{"old_model_family", "custom"}}},
      {"language_selected", {{"language_code", "auto-translate"}}, {{"language_code", "auto-translate"}}},
      {"language_selected", {{"language_code", "en"}}, {{"language_code", "specified"}}},
      {"language_selected", {{"language_code", "pt-BR"}}, {{"language_code", "specified"}}},
      {"language_selected", {{"language_code", "EN"}}, {}},
      {"language_selected", {{"language_code", "eng"}}, {}},
      {"language_selected", {{"language_code", "zh-Hant"}}, {}},
      {"language_selected", {{"is_auto_detect", "true"}, {"is_auto_translate", "yes"}}, {{"is_auto_detect", "true"}}},
      {"app_started", {{"app_version", "1.1.0-beta"}}, {}},
      {"app_started", {{"app_version", "unknown"}}, {{"app_version", "unknown"}}},
      {"app_started", {{"app_version", "1.1.0+7"}}, {{"app_version", "1.1.0+7"}}},
      {"recording_started", {{"session_duration", "12"}}, {{"session_duration", "12"}}},
      {"meeting_ended", {{"microphone_device_type", "USB"}, {"system_audio_device_type", "Wired"}},
       {{"system_audio_device_type", "Wired"}}},
      {"meeting_ended", {{"transcription_provider", "parakeet"}, {"summary_provider", "my-server"}},
       {{"transcription_provider", "parakeet"}}},
  };
  for (const auto& c : cases) {
    auto sent = check_analytics_event_allowed(c.event, c.given);
    ASSERT_TRUE(sent) << c.event;
    // The failure text reads the first given property, so each row needs at least one.
    EXPECT_EQ(*sent, c.sent) << c.event << " with " << c.given.begin()->first << "=" << c.given.begin()->second;
  }
}

TEST(AnalyticsEventFilter, ModelNamesReduceToTheFirstFamilyThatClaimsThem) {
  // Two names contain the words of two families, and the order of the catalogue decides: llama-phi
  // goes to llama and gpt-phi to openai, though phi is a family as well. Case and outer spaces do
  // not count. large-v3 alone lacks the word whisper and so ends in custom.
  const std::pair<const char*, const char*> cases[] = {
      {"parakeet-tdt-0.6b-v3-int8", "parakeet"}, {"whisper-large-v3", "whisper"}, {"llama-phi", "llama"},
      {"Llama3.2:3b", "llama"}, {"qwen2.5-coder", "qwen"}, {"gemma3:1b", "gemma"}, {"mixtral-8x7b", "mistral"},
      {"mistral-small", "mistral"}, {"deepseek-r1", "deepseek"}, {"claude-3-5-sonnet", "claude"},
      {"gpt-phi", "openai"}, {"o3-mini", "openai"}, {"  GPT-4o  ", "openai"}, {"phi-3-mini", "phi"},
      {"command-r-plus", "command-r"}, {"large-v3", "custom"}, {"my-finetune", "custom"},
  };
  for (const auto& [name, bucket] : cases) {
    EXPECT_EQ(classify_model_family(name), std::optional<std::string>(bucket)) << name;
  }
  // A bucket's name stays itself, so a value classified again keeps its bucket.
  for (const auto& family : built_in_catalogue().families()) {
    EXPECT_EQ(classify_model_family(family.bucket), family.bucket);
  }
  // These are no names at all, so the answer is no family rather than custom. The control
  // character refuses the last one even though it begins with gpt.
  for (const std::string& name : {std::string(""), std::string(" \t"), std::string(257, 'x'), std::string("gpt\x01")}) {
    EXPECT_EQ(classify_model_family(name), std::nullopt) << name.size() << " bytes";
  }
  // The limit is inclusive: 256 bytes are still classified, while the 257 above are not.
  EXPECT_EQ(classify_model_family(std::string(256, 'x')), "custom");
}

}  // namespace
}  // namespace pelko::analytics
