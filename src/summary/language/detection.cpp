/*
 * Settles on one language for a transcript by a vote in which each long segment counts with its
 * letters. A segment is trimmed, measured, given to the detector and mapped to a table code, and
 * the weights per code then yield either a language or the reason for having none. The
 * normalisation helper puts a whole transcript through the same vote, and the fallback picks the
 * text to go on with once the normalisation pass has ended. Nothing is kept between calls.
 */
#include "summary/language/detection.hpp"

#include <algorithm>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/base/json_optional.hpp"
#include "platform/base/log.hpp"
#include "common/text.hpp"
#include "summary/language/codes.hpp"

namespace pelko::summary::language {
namespace {

const log::Logger kLog("app_lib::summary::summary_language");

// Characters with the Unicode Alphabetic property; a byte that is not UTF-8
// counts as nothing.
std::size_t letter_count(std::string_view text) {
  std::size_t letters = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  // U8_NEXT itself moves i past the sequence it reads, so the loop has no step of its own. For
  // ill-formed bytes it makes c negative, which the test below skips.
  for (std::int64_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++letters;
  }
  return letters;
}

}  // namespace

std::string_view to_token(LanguageDetectionReason reason) {
  switch (reason) {
    case LanguageDetectionReason::Detected: return "detected";
    case LanguageDetectionReason::Tie: return "tie";
    case LanguageDetectionReason::LowConfidence: return "low_confidence";
    case LanguageDetectionReason::Unsupported: return "unsupported";
    case LanguageDetectionReason::Empty: return "empty";
  }
  // Reached only for a value that is none of the enumerators; each listed reason has returned by
  // then.
  return "empty";
}

std::string_view debug_name(LanguageDetectionReason reason) {
  switch (reason) {
    case LanguageDetectionReason::Detected: return "Detected";
    case LanguageDetectionReason::Tie: return "Tie";
    case LanguageDetectionReason::LowConfidence: return "LowConfidence";
    case LanguageDetectionReason::Unsupported: return "Unsupported";
    case LanguageDetectionReason::Empty: return "Empty";
  }
  return "Empty";
}

nlohmann::ordered_json to_json(const TranscriptLanguageDetection& detection) {
  nlohmann::ordered_json out;
  out["language"] = detection.language;
  out["reason"] = std::string(to_token(detection.reason));
  return out;
}

std::optional<std::string> summary_code_of_detected(std::string_view detected) {
  std::string code;
  // Aliases are folded before the weighing, so segments reported as "nb" and as "no" add up under
  // one key instead of competing. "zh-Hant" has to be rewritten here because the two-letter test
  // below would reject it.
  if (detected == "iw") {
    code = "he";
  } else if (detected == "zh-Hant") {
    code = "zh";
  } else if (detected == "nb") {
    code = "no";
  } else {
    code = std::string(detected);
  }
  // Only the two-letter codes of the table count; a longer code naming a
  // known primary language ("xx-Latn") is still that detector's own language.
  if (code.size() != 2 || !language_name_for_code(code)) return std::nullopt;
  return code;
}

TranscriptLanguageDetection detect_transcript_language(const std::vector<std::string>& segments,
                                                       const pelko::language::TextLanguageDetector& detector) {
  std::map<std::string, std::size_t> weights;
  bool long_enough = false;
  bool low_confidence = false;
  for (const auto& segment : segments) {
    const std::string_view text = common::trim_white_space(segment);
    if (text.empty()) continue;
    const std::size_t letters = letter_count(text);
    if (letters < kMinDetectionLetters) continue;
    // Set before the detector is asked, so the reason Empty means that no segment had enough
    // letters, whatever the detector would have said.
    long_enough = true;
    const auto detected = detector(text);
    // Written as a negated >= so that a NaN confidence also counts as low. A confidence of exactly
    // 0.25 passes.
    if (!detected || !(detected->confidence >= kMinDetectionConfidence)) {
      low_confidence = true;
      continue;
    }
    const auto code = summary_code_of_detected(detected->code);
    if (!code) continue;  // a language outside the table
    // Letters count, not segments: two "en" segments of 30 letters beat one "de" segment of 50, 60
    // to 50.
    weights[*code] += letters;
  }
  if (!weights.empty()) {
    const auto heaviest = std::max_element(weights.begin(), weights.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    // The count includes the heaviest entry itself, so only 2 or more is a tie. With "de" and "en"
    // at 40 each, max_element would give "de" merely because the map sorts it first.
    const auto ties = std::count_if(weights.begin(), weights.end(),
                                    [&](const auto& w) { return w.second == heaviest->second; });
    if (ties > 1) return {std::nullopt, LanguageDetectionReason::Tie};
    return {heaviest->first, LanguageDetectionReason::Detected};
  }
  // The two flags matter only when no segment gained weight. One unsure segment is then enough for
  // LowConfidence, even if others were placed outside the table.
  if (!long_enough) return {std::nullopt, LanguageDetectionReason::Empty};
  if (low_confidence) return {std::nullopt, LanguageDetectionReason::LowConfidence};
  // Every long segment was placed with confidence, all outside the table.
  return {std::nullopt, LanguageDetectionReason::Unsupported};
}

std::optional<std::string> detect_summary_language_for_normalization(
    std::string_view transcript, const pelko::language::TextLanguageDetector& detector) {
  // One segment can put at most one entry into the weights, so Tie cannot come out of this call.
  const auto detection = detect_transcript_language({std::string(transcript)}, detector);
  if (detection.language) {
    kLog.info("Detected transcript summary language for normalization: {}", *detection.language);
    return detection.language;
  }
  kLog.info("Transcript summary language unknown for normalization: {}", debug_name(detection.reason));
  return std::nullopt;
}

Result<std::string> english_normalization_fallback(std::string pass1_markdown, Result<std::string> normalized) {
  if (normalized) return std::move(*normalized);
  // The message must match exactly; a cancellation with other wording would be taken for a failed
  // pass and answered with the pass-1 text.
  if (normalized.error().message() == "cancelled") return normalized;
  kLog.error("English normalization pass failed; returning pass-1 markdown without hard fail: {}",
             log::untrusted(normalized.error().message()));
  return pass1_markdown;
}

}  // namespace pelko::summary::language
