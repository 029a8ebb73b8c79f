// Transcript language detection: the weighing of segments by their letters,
// the reasons for no answer, and the real detector on a few languages.

#include <gtest/gtest.h>

#include <map>

#include "platform/base/log.hpp"
#include "summary/language/detection.hpp"

namespace pelko::summary::language {
namespace {

using pelko::language::DetectedLanguage;

// A detector that answers by the segment's first word: "en:..." is English
// with full confidence, "low:..." a confidence of 0.2, "edge:..." exactly
// 0.25 (as German), "none:..." no answer, "zu:..." Zulu, "iw:..." Hebrew.
std::optional<DetectedLanguage> scripted(std::string_view text) {
  // The tag is the text before the first colon. Without a colon find gives npos, and the whole
  // text is the tag.
  const std::string_view tag = text.substr(0, text.find(':'));
  if (tag == "none") return std::nullopt;
  if (tag == "low") return DetectedLanguage{"en", 0.2};
  if (tag == "edge") return DetectedLanguage{"de", 0.25};
  return DetectedLanguage{std::string(tag), 0.9};
}

// Makes a segment of tag size + n letters, since the colon is no letter: letters("en", 17) has 19
// letters and letters("en", 18) has 20.
std::string letters(std::string_view tag, std::size_t n) { return std::string(tag) + ":" + std::string(n, 'a'); }

TEST(DetectTranscriptLanguage, WeighsSegmentsByTheirLetters) {
  // A tag counts its own letters too: "en:" adds 2.
  const std::vector<std::string> ten_short_fr = [] {
    // Ten segments of 25 letters give French 250, against 200 for the single German one. French
    // wins on letters, although the longest segment by far is German.
    std::vector<std::string> v(10, letters("fr", 23));  // 25 letters each
    v.push_back(letters("de", 198));                     // 200 letters
    return v;
  }();
  // The limit of 20 letters holds for each segment alone: two of 19 give Empty although they have
  // 38 together. Letters that pass are added up by language, so 32 against 32 is a tie and 33
  // against 32 is a win. Only supported, confident answers are weighed: 22 English letters beat
  // 402 Zulu ones and 403 of low confidence. The other answers merely decide which reason is given
  // when no language is left.
  const struct {
    std::string name;
    std::vector<std::string> segments;
    TranscriptLanguageDetection result;
  } cases[] = {
      {"no segments", {}, {std::nullopt, LanguageDetectionReason::Empty}},
      {"blank segments", {"", " \t\n "}, {std::nullopt, LanguageDetectionReason::Empty}},
      {"19 letters each", {letters("en", 17), letters("en", 17)}, {std::nullopt, LanguageDetectionReason::Empty}},
      {"19 letters and 50 digits", {"en:" + std::string(17, 'a') + std::string(50, '7')},
       {std::nullopt, LanguageDetectionReason::Empty}},
      {"20 letters with digits and punctuation", {"en:" + std::string(18, 'b') + " 42, !?"},
       {"en", LanguageDetectionReason::Detected}},
      {"equal weights tie", {letters("en", 30), letters("fr", 30)}, {std::nullopt, LanguageDetectionReason::Tie}},
      {"one more letter wins", {letters("en", 30), letters("fr", 31)}, {"fr", LanguageDetectionReason::Detected}},
      {"letters count, not segments", ten_short_fr, {"fr", LanguageDetectionReason::Detected}},
      {"Hebrew under its detector code", {letters("iw", 40)}, {"he", LanguageDetectionReason::Detected}},
      {"unsupported alone", {letters("zu", 40)}, {std::nullopt, LanguageDetectionReason::Unsupported}},
      {"no answer alone", {letters("none", 40)}, {std::nullopt, LanguageDetectionReason::LowConfidence}},
      {"low confidence wins over unsupported", {letters("zu", 40), letters("low", 40)},
       {std::nullopt, LanguageDetectionReason::LowConfidence}},
      {"a confidence of exactly 0.25 counts", {letters("edge", 40)}, {"de", LanguageDetectionReason::Detected}},
      {"any supported answer outweighs the rest", {letters("zu", 400), letters("low", 400), letters("en", 20)},
       {"en", LanguageDetectionReason::Detected}},
      {"white space around changes nothing", {"\t\n  " + letters("en", 18) + "  \n"},
       {"en", LanguageDetectionReason::Detected}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_transcript_language(c.segments, scripted), c.result) << c.name;
}

// The segments have 12 and 32 letters, so only the second may cost a call of the detector.
TEST(DetectTranscriptLanguage, ShortSegmentsNeverReachTheDetector) {
  int calls = 0;
  auto counting = [&](std::string_view text) {
    ++calls;
    return scripted(text);
  };
  (void)detect_transcript_language({letters("en", 10), letters("en", 30)}, counting);
  EXPECT_EQ(calls, 1);
}

// Leaving out the second argument selects the real detector in place of the scripted one.
TEST(DetectTranscriptLanguage, TheRealDetectorKnowsTheTableLanguages) {
  const std::map<std::string, std::string> samples = {
      {"en", "Good morning everyone, let us start the weekly planning meeting now."},
      {"de", "Guten Morgen zusammen, wir beginnen jetzt mit der wöchentlichen Besprechung."},
      {"fr", "Bonjour à tous, nous commençons maintenant la réunion de planification."},
      {"pt", "Bom dia a todos, vamos começar agora a reunião semanal de planejamento."},
      {"zh", "大家好，欢迎参加今天的会议，我们现在开始讨论下个季度的预算和计划。"},
      {"he", "שלום לכולם וברוכים הבאים לפגישה. היום נדבר על התקציב של הרבעון הבא ועל התוכניות"},
      {"uk", "Привіт усім, ласкаво просимо на нашу щотижневу зустріч сьогодні вранці."},
  };
  // Each sample is a single segment, so the result depends on the detector alone and not on the
  // weighing.
  for (const auto& [code, text] : samples) {
    const auto result = detect_transcript_language({text});
    EXPECT_EQ(result, (TranscriptLanguageDetection{code, LanguageDetectionReason::Detected})) << code;
  }
  // Only the missing language is checked here; which reason the detector's answer leads to is left
  // open.
  EXPECT_EQ(detect_transcript_language({"qwpzx vbnmk trewq plokij uhygtf rdesw"}).language, std::nullopt);
  EXPECT_EQ(to_json(detect_transcript_language({"Good morning everyone, let us start the meeting now."})).dump(),
            R"({"language":"en","reason":"detected"})");
  EXPECT_EQ(to_json(detect_transcript_language({})).dump(), R"({"language":null,"reason":"empty"})");
}

// An unknown language is no error for the caller, who gets an empty optional; the reason is found
// only in the log. "short" has 5 letters and so never reaches the scripted detector.
TEST(DetectSummaryLanguageForNormalization, LogsTheCodeOrTheReason) {
  // The capture must exist before the first call, or the lines logged by it would be missed.
  log::Capture capture;
  EXPECT_EQ(detect_summary_language_for_normalization(letters("fr", 30), scripted), "fr");
  EXPECT_TRUE(capture.contains("Detected transcript summary language for normalization: fr"));
  EXPECT_EQ(detect_summary_language_for_normalization("short", scripted), std::nullopt);
  EXPECT_TRUE(capture.contains("Transcript summary language unknown for normalization: Empty"));
  EXPECT_EQ(detect_summary_language_for_normalization(letters("low", 30), scripted), std::nullopt);
  EXPECT_TRUE(capture.contains("Transcript summary language unknown for normalization: LowConfidence"));
}

// The first argument is the markdown of pass one, the second the outcome of the normalising pass.
// A success replaces the markdown, a failure falls back to it with a log line, and a cancellation
// is handed on as an error.
TEST(EnglishNormalizationFallback, KeepsPassOneUnlessCancelled) {
  log::Capture capture;
  using Outcome = Result<std::string>;
  EXPECT_EQ(english_normalization_fallback("pass 1", Outcome("normalised")), Outcome("normalised"));
  // A cancellation must stay an error, or a run the user stopped would look like a finished one.
  EXPECT_EQ(english_normalization_fallback("pass 1", Outcome(std::unexpect, "cancelled")),
            Outcome(std::unexpect, "cancelled"));
  EXPECT_EQ(english_normalization_fallback("pass 1", Outcome(std::unexpect, "HTTP 500")), Outcome("pass 1"));
  EXPECT_TRUE(capture.contains("English normalization pass failed; returning pass-1 markdown without hard fail: HTTP 500"));
  // The match is exact: "Cancelled" with a capital is treated as an ordinary failure.
  EXPECT_EQ(english_normalization_fallback("pass 1", Outcome(std::unexpect, "Cancelled")), Outcome("pass 1"));
}

}  // namespace
}  // namespace pelko::summary::language
