/*
 * Looks up and normalizes summary language codes. Both public functions fold the code first and
 * share one lookup, so they accept the same languages; only normalization trims the input.
 */
#include "summary/language/codes.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace pelko::summary::language {
namespace {

// Keyed by primary subtag alone; the regional Chinese codes are handled in the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kNames{{
    {"en", "English"},   {"zh", "Chinese"},    {"de", "German"},  {"es", "Spanish"},   {"ru", "Russian"},
    {"ko", "Korean"},    {"fr", "French"},     {"ja", "Japanese"}, {"pt", "Portuguese"}, {"it", "Italian"},
    {"nl", "Dutch"},     {"pl", "Polish"},     {"ar", "Arabic"},  {"hi", "Hindi"},     {"ta", "Tamil"},
    {"tr", "Turkish"},   {"vi", "Vietnamese"}, {"th", "Thai"},    {"id", "Indonesian"}, {"sv", "Swedish"},
    {"cs", "Czech"},     {"da", "Danish"},     {"fi", "Finnish"}, {"el", "Greek"},     {"he", "Hebrew"},
    {"hu", "Hungarian"}, {"no", "Norwegian"},  {"ro", "Romanian"}, {"uk", "Ukrainian"},
}};

// ASCII letters lower-cased and "_" as "-"; every other byte kept.
std::string folded(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

// Without a hyphen, find gives npos and substr returns the whole code.
std::string_view primary_subtag(std::string_view code) { return code.substr(0, code.find('-')); }

// Expects a folded code: "EN" would find nothing here. The exact "zh-tw" test must come before the
// cut to "zh", which would lose the distinction.
std::optional<std::string_view> name_of_folded(std::string_view code) {
  if (code == "zh-tw") return "Traditional Chinese";
  if (code == "zh-cn") return "Chinese";
  const std::string_view primary = primary_subtag(code);
  if (primary.size() != 2) return std::nullopt;
  for (const auto& [c, name] : kNames) {
    if (c == primary) return name;
  }
  return std::nullopt;
}

}  // namespace

// The returned view points at string literals, so it outlives the temporary folded string.
std::optional<std::string_view> language_name_for_code(std::string_view code) { return name_of_folded(folded(code)); }

Result<std::string> normalize_summary_language(std::string_view code) {
  const std::string normal = folded(common::trim_white_space(code));
  if (normal.empty()) return fail("Unsupported summary language: empty", ErrorKind::InvalidData);
  // The whole code is checked before it is shortened, and the error quotes the input untrimmed and
  // unfolded.
  if (!name_of_folded(normal)) return failf(ErrorKind::InvalidData, "Unsupported summary language: {}", code);
  if (normal == "zh-tw") return normal;
  if (normal == "zh-cn") return std::string("zh");
  // " ZH_Hant " folds to "zh-hant" and is stored as "zh".
  return std::string(primary_subtag(normal));
}

}  // namespace pelko::summary::language
