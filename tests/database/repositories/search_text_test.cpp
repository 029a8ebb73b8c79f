#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/repositories/search_text.hpp"

namespace pelko::database::repositories {
namespace {

using Terms = std::vector<std::string>;

TEST(SearchQueryTerms, TokenizerFoldsLimitsAndDeduplicates) {
  const std::string seventy(70, 'W');
  std::string sixteen_letters;
  for (int i = 0; i < 16; ++i) sixteen_letters += "x ";
  std::string long_query(250, ' ');
  long_query += "abcdef ghij";  // "ghij" lies beyond the 256 characters read
  struct Case {
    std::string query;
    Terms terms;
  };
  const Case cases[] = {
      {"Hello, hello HELLO", {"hello"}},
      {"a b c", {}},
      {"İstanbul'da Çarşı", {"istanbul", "da", "carsi"}},
      {"IŞIK ığdır", {"isik", "igdir"}},
      {seventy, {std::string(64, 'w')}},
      {long_query, {"abcdef"}},
      {sixteen_letters + "budget", {}},
      {"Budget, Q3 planning", {"budget", "q3", "planning"}},
      {"Éclair ÉCLAIR", {"éclair"}},
      {"2024 ½ Ⅻ", {"2024"}},  // No and Nl are term characters, but one character is too short
      {"ⅫⅫ ½½", {"ⅻⅻ", "½½"}},
      {"don't re-plan", {"don", "re", "plan"}},
      {"日本語 テスト", {"日本語", "テスト"}},
      {"", {}},
      {std::string("ab\xFF" "cd", 5), {"ab", "cd"}},  // an ill-formed byte separates
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_search_query(c.query), c.terms) << c.query;
}

TEST(SearchQueryTerms, FoldingAndFtsExpressions) {
  EXPECT_EQ(fold_search_text("ÇĞİIıÖŞÜçğöşü"), "cgiiiosucgosu");
  EXPECT_EQ(fold_search_text("ÉCOLE Straße ẞ Σ"), "école straße ß σ");
  EXPECT_EQ(format_fts_term("q3"), "\"q3\"");
  EXPECT_EQ(format_fts_term("plan"), "\"plan\"*");
  EXPECT_EQ(format_fts_term("a\"b"), "\"a\"\"b\"*");  // three characters, the quote doubled
  EXPECT_EQ(format_fts_term("çş"), "\"çş\"");           // characters, not bytes
  EXPECT_FALSE(build_fts_and_query("x"));
  EXPECT_FALSE(build_fts_and_query("  ,, "));
  EXPECT_EQ(build_fts_and_query("Budget, Q3 planning"), "\"budget\"* AND \"q3\" AND \"planning\"*");
}

std::string filler(std::size_t n) { return std::string(n, '.'); }

TEST(SearchSnippets, SubstringContextCutsAroundTheFirstMatch) {
  const std::string early = filler(40) + "Budget" + filler(954);
  EXPECT_EQ(find_match_context(early, "budget"), filler(40) + "Budget" + filler(100) + "...");
  const std::string middle = filler(500) + "budget" + filler(494);
  EXPECT_EQ(find_match_context(middle, "BUDGET"), "..." + filler(100) + "budget" + filler(100) + "...");
  const std::string none = filler(300);
  EXPECT_EQ(find_match_context(none, "budget"), filler(200));
  EXPECT_EQ(find_match_context("short budget", "budget"), "short budget");
  // Edges move to character boundaries: 99 dots and a two-byte letter before.
  const std::string wide = "é" + filler(99) + "budget";
  EXPECT_EQ(find_match_context(wide, "budget"), wide);
  const std::string wide_after = "budget" + filler(99) + "éé";
  EXPECT_EQ(find_match_context(wide_after, "budget"), "budget" + filler(99) + "é...");
}

// Lower-casing "İ" gives two characters (three bytes for two), so every
// offset of the lower-cased text after it is one byte further on. The match
// must still be cut from the given text where it is, and a match near the end
// must never reach past it.
TEST(SearchSnippets, LengtheningLowerCaseMapsBackToTheGivenText) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "İ";
  text += "budget";
  const auto snippet = find_match_context(text, "budget");
  EXPECT_TRUE(snippet.ends_with("budget")) << snippet;
  EXPECT_TRUE(snippet.starts_with("...")) << snippet;
  EXPECT_EQ(snippet.size(), 3 + 100 + 6u);

  const std::string at_end = std::string(300, 'x') + "İİİİİİİİİİ" + "end";
  EXPECT_EQ(find_match_context(at_end, "END"), "..." + std::string(80, 'x') + "İİİİİİİİİİend");
  std::string only_dotted;
  for (int i = 0; i < 80; ++i) only_dotted += "İ";
  // The query in lower case matches the first two; their 4 bytes are 6 once
  // lower-cased, and the window ends 100 bytes after the 4.
  EXPECT_EQ(find_match_context(only_dotted, "i̇i̇"), only_dotted.substr(0, 104) + "...");
}

TEST(SearchSnippets, TermContextMatchesWholeShortTermsAndPrefixes) {
  struct Case {
    std::string text, query, expected;
  };
  const Case cases[] = {
      {"abc then AB", "ab", "abc then AB"},
      {"Planning next week", "plan", "Planning next week"},
      {"Çalışma saatleri", "cal", "Çalışma saatleri"},
      {"déjà vu", "deja", "déjà vu"},  // no word matches: the first 200 characters
      {"nothing here", "", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_term_match_context(c.text, c.query), c.expected) << c.query;

  const std::string text = filler(300) + " ab " + filler(300);
  EXPECT_EQ(find_term_match_context(text, "zz ab"), "..." + filler(99) + " ab " + filler(99) + "...");
  EXPECT_EQ(find_term_match_context(filler(300), "ab"), filler(200));
}

}  // namespace
}  // namespace pelko::database::repositories
