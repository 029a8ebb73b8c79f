#pragma once
// The text-language detector: which language a text is written in, with a
// confidence between 0 and 1, or no answer. The Linux implementation runs
// CLD2 with its default settings (every language it knows is allowed).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::language {

struct DetectedLanguage {
  // The detector's own code for the language: ISO 639-1 where there is one
  // ("en", "de"), its older or longer forms otherwise ("iw" for Hebrew,
  // "zh-Hant" for Chinese in traditional characters).
  std::string code;
  // How much of the text the detector placed in that language, from 0 to 1;
  // an answer the detector itself calls unreliable is capped at 0.2.
  double confidence = 0.0;
};

// Nothing when the detector cannot place the text (too little of it, no
// known language, or bytes that are not UTF-8).
std::optional<DetectedLanguage> detect_text_language(std::string_view text);

// The detector as a value, for code that tests can hand another one.
using TextLanguageDetector = std::function<std::optional<DetectedLanguage>(std::string_view)>;

}  // namespace pelko::language
