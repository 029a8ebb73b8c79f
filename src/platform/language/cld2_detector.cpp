#include "platform/language/text_language.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>  // the CLD2 header uses FILE without including it

#include <cld2/public/compact_lang_det.h>

namespace pelko::language {

namespace {
// An unreliable answer is a guess: it stays below any threshold a caller
// would sensibly trust.
constexpr double kUnreliableCap = 0.2;
}  // namespace

std::optional<DetectedLanguage> detect_text_language(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  CLD2::Language language3[3];
  int percent3[3] = {0, 0, 0};
  double scores3[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  const CLD2::Language top = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(text.size()), true, nullptr, 0, language3, percent3, scores3, nullptr,
      &text_bytes, &reliable, &valid_prefix);
  if (valid_prefix < static_cast<int>(text.size())) return std::nullopt;
  if (top == CLD2::UNKNOWN_LANGUAGE || top == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  double confidence = std::clamp((language3[0] == top ? percent3[0] : 0) / 100.0, 0.0, 1.0);
  if (!reliable) confidence = std::min(confidence, kUnreliableCap);
  return DetectedLanguage{CLD2::LanguageCode(top), confidence};
}

}  // namespace pelko::language
