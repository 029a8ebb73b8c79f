/*
 * Feeds vocabulary text to the parser and compares the resulting token table and blank index. A
 * line counts when its second space-separated piece reads as an id; a line that fails this is
 * skipped without an error, while an id too large for the table refuses the whole text. The UTF-8
 * check is tested separately at the end.
 */
#include "parakeet_engine/vocabulary.hpp"

#include <gtest/gtest.h>

namespace pelko::parakeet_engine {
namespace {

struct VocabularyCase {
  std::string_view note;
  std::string text;
  // One entry for each id from 0 to the highest, so ids 0, 2 and 3 give four entries with entry 1
  // empty. Text without a single line still gives one empty entry.
  std::vector<std::string> tokens;
  std::optional<std::int32_t> blank;
};

TEST(ParseVocabulary, Cases) {
  const VocabularyCase cases[] = {
      {"plain lines, marker becomes a space", "\u2581the 0\nre 1\n<blk> 2\n", {" the", "re", "<blk>"}, 2},
      {"CRLF line ends", "a 0\r\nb 1\r\n<blk> 2\r\n", {"a", "b", "<blk>"}, 2},
      {"last line without a line feed", "a 0\n<blk> 1", {"a", "<blk>"}, 1},
      {"trailing spaces, tabs and Unicode white space", "a 0 \t\nb 1\u3000\n<blk> 2\u00A0", {"a", "b", "<blk>"}, 2},
      {"a third piece is ignored", "a 0 extra\n<blk> 1 x y", {"a", "<blk>"}, 1},
      {"two spaces make the id empty: skipped", "a  0\nb 1\n<blk> 2", {"", "b", "<blk>"}, 2},
      {"an id with a letter is skipped", "a 0x\nb 1\n<blk> 2", {"", "b", "<blk>"}, 2},
      {"a leading plus is accepted", "a +0\n<blk> +1", {"a", "<blk>"}, 1},
      {"a sign alone or a minus is skipped", "a +\nb -1\n<blk> 0", {"<blk>"}, 0},
      {"an id beyond 64 bits is skipped", "a 18446744073709551616\n<blk> 0", {"<blk>"}, 0},
      {"a line without a space is skipped", "lonely\n<blk> 0", {"<blk>"}, 0},
      {"skipped ids are empty", "a 0\nc 2\n<blk> 3", {"a", "", "c", "<blk>"}, 3},
      {"highest id 9 gives 10 entries", "a 0\n<blk> 9", {"a", "", "", "", "", "", "", "", "", "<blk>"}, 9},
      {"a later line with the same id wins", "a 0\nb 0\n<blk> 1", {"b", "<blk>"}, 1},
      {"the later of two <blk> lines is the blank", "<blk> 0\n<blk> 1", {"<blk>", "<blk>"}, 1},
      {"a marked <blk> is not the blank", "\u2581<blk> 0\n", {" <blk>"}, std::nullopt},
      {"a marker inside a token splits two words", "new\u2581york 0\n<blk> 1", {"new york", "<blk>"}, 1},
      {"leading white space stays", "\ta 0\n<blk> 1", {"\ta", "<blk>"}, 1},
      {"no <blk> line", "a 0\nb 1", {"a", "b"}, std::nullopt},
      {"empty file", "", {""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_vocabulary(c.text);
    // A refused text ends the test here, since the checks below need the parsed value.
    ASSERT_TRUE(v.has_value()) << c.note << ": " << v.error().long_form();
    EXPECT_EQ(v->tokens, c.tokens) << c.note;
    EXPECT_EQ(v->blank_idx, c.blank) << c.note;
  }
}

TEST(ParseVocabulary, ThousandTokensAndABlank) {
  std::string text;
  for (int i = 0; i < 1024; ++i) text += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
  text += "<blk> 1024\n";
  auto v = parse_vocabulary(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->tokens.size(), 1025u);
  EXPECT_EQ(v->blank_idx, 1024);
}

TEST(ParseVocabulary, RefusesAnIdThatWouldSizeAHugeTable) {
  // The highest id sets the table size, not the number of lines: these two lines fill a table of
  // kMaxVocabularyId + 1 entries.
  auto ok = parse_vocabulary("a " + std::to_string(kMaxVocabularyId) + "\n<blk> 0");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->tokens.size(), kMaxVocabularyId + 1);
  // 2^32 fits in 64 bits, so it reads as a number and is refused as an error. The 2^64 in the
  // cases above cannot be read at all, and only its line is skipped.
  auto refused = parse_vocabulary("a 4294967296\n<blk> 0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
}

TEST(IsValidUtf8, Cases) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\u2581hello \u00E9"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xe2\x96"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
}

}  // namespace
}  // namespace pelko::parakeet_engine
