#pragma once
// The summary languages: the codes the program accepts, their English names
// (the texts written into prompts) and the normal form a code is stored in.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::summary::language {

// ASCII letters lower-cased, "_" read as "-", the code not trimmed: "zh-tw"
// is "Traditional Chinese", "zh-cn" "Chinese"; otherwise the text before the
// first "-" must be one of the 29 two-letter codes ("en-US", "EN_gb", "pt-BR"
// and "zh-Hant" have names; "eng" and "" do not).
std::optional<std::string_view> language_name_for_code(std::string_view code);

// The stored form of a code as typed: trimmed, lower-cased, "_" as "-";
// "zh-tw" stays, "zh-cn" becomes "zh", anything else its primary subtag
// ("pt_BR" -> "pt"). Errors: "Unsupported summary language: empty", and
// "Unsupported summary language: <code as given>".
Result<std::string> normalize_summary_language(std::string_view code);

}  // namespace pelko::summary::language
