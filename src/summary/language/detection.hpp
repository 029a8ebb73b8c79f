#pragma once
// Which summary language a transcript is in: each segment with at least 20
// letters goes to the text-language detector, and each language it names
// among the 29 summary languages gathers the letters of its segments. The
// heaviest language wins; equal weights, no confident answer, only other
// languages or no long segment at all each have their own reason.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/language/text_language.hpp"

namespace pelko::summary::language {

inline constexpr std::size_t kMinDetectionLetters = 20;
inline constexpr double kMinDetectionConfidence = 0.25;

enum class LanguageDetectionReason { Detected, Tie, LowConfidence, Unsupported, Empty };

// "detected", "tie", "low_confidence", "unsupported", "empty".
std::string_view to_token(LanguageDetectionReason reason);
// "Detected", "Tie", "LowConfidence", "Unsupported", "Empty" (log lines).
std::string_view debug_name(LanguageDetectionReason reason);

struct TranscriptLanguageDetection {
  std::optional<std::string> language;  // a two-letter code, only with Detected
  LanguageDetectionReason reason = LanguageDetectionReason::Empty;

  bool operator==(const TranscriptLanguageDetection&) const = default;
};

// {"language": code or null, "reason": token}.
nlohmann::ordered_json to_json(const TranscriptLanguageDetection& detection);

// The detector's code as a summary-language code, or nothing for a language
// outside the 29 ("iw" is Hebrew, "zh-Hant" Chinese).
std::optional<std::string> summary_code_of_detected(std::string_view detected);

// Never fails; the segments are trimmed of white space before anything else.
TranscriptLanguageDetection detect_transcript_language(
    const std::vector<std::string>& segments,
    const pelko::language::TextLanguageDetector& detector = pelko::language::detect_text_language);

// The language the English normalisation pass starts from: the detection of
// the whole transcript as one segment, logged either way.
std::optional<std::string> detect_summary_language_for_normalization(
    std::string_view transcript,
    const pelko::language::TextLanguageDetector& detector = pelko::language::detect_text_language);

// The normalised text when the pass gave one; its error when that is exactly
// "cancelled"; otherwise (logged) the pass-1 markdown unchanged.
Result<std::string> english_normalization_fallback(std::string pass1_markdown, Result<std::string> normalized);

}  // namespace pelko::summary::language
