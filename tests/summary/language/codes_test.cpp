// Summary-language codes: names and the stored normal form.

#include <gtest/gtest.h>

#include "summary/language/codes.hpp"

namespace pelko::summary::language {
namespace {

// Case does not matter, and a hyphen and an underscore are equal, so "EN_gb" gives English. The
// region is dropped except for zh-tw: "zh-HK" and "zh-Hant" are plain Chinese. A three-letter code
// such as "eng" has no name.
TEST(LanguageNameForCode, NamesPrimarySubtagsAndTheTwoChineseForms) {
  const struct {
    const char* code;
    std::optional<std::string_view> name;
  } cases[] = {
      {"en", "English"},        {"en-US", "English"},   {"EN_gb", "English"},     {"pt-BR", "Portuguese"},
      {"zh-tw", "Traditional Chinese"}, {"ZH_TW", "Traditional Chinese"}, {"zh-cn", "Chinese"},
      {"zh-Hant", "Chinese"},   {"zh-HK", "Chinese"},   {"he", "Hebrew"},         {"no", "Norwegian"},
      {"uk", "Ukrainian"},      {"eng", std::nullopt},  {"", std::nullopt},       {"xx", std::nullopt},
      {" en", std::nullopt},  // not trimmed here
  };
  for (const auto& c : cases) EXPECT_EQ(language_name_for_code(c.code), c.name) << c.code;
}

// Normalising trims first, unlike the name lookup above, and the trimming covers a no-break space
// too.
TEST(NormalizeSummaryLanguage, StoresTheShortFormOrRefuses) {
  const struct {
    const char* code;
    const char* normal;
  } accepted[] = {{"pt_BR", "pt"}, {"zh_TW", "zh-tw"}, {"zh-CN", "zh"}, {"en-US", "en"},
                  {"  EN  ", "en"}, {"zh-Hant", "zh"}, {"\u00a0fr\t", "fr"}};
  for (const auto& c : accepted) {
    auto r = normalize_summary_language(c.code);
    ASSERT_TRUE(r) << c.code << ": " << r.error();
    EXPECT_EQ(*r, c.normal) << c.code;
  }
  // The message quotes the input untrimmed, so " Klingon " leaves two spaces after the colon.
  // Input that is blank after trimming is reported as "empty" instead.
  const struct {
    const char* code;
    const char* error;
  } refused[] = {{"klingon", "Unsupported summary language: klingon"},
                 {" Klingon ", "Unsupported summary language:  Klingon "},
                 {"   ", "Unsupported summary language: empty"},
                 {"", "Unsupported summary language: empty"}};
  for (const auto& c : refused) {
    auto r = normalize_summary_language(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace pelko::summary::language
