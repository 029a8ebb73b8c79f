#include "common/text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pelko::common {
namespace {

struct NormalisationCase {
  std::string_view input;
  std::string_view expected;
  std::string_view note;
};

TEST(NormalizeTextForMatching, Cases) {
  const NormalisationCase cases[] = {
      {"", "", "empty text"},
      {" \t\n ,.;:!?()-- \r\n", "", "spaces, tabs and punctuation only"},
      {"Hello,   World!", "hello world", "punctuation and runs of spaces"},
      {"  leading and trailing\t", "leading and trailing", "no outer spaces"},
      {"Don\u2019t STOP", "dont stop", "right single quotation mark vanishes"},
      {"Don't stop", "dont stop", "ASCII apostrophe vanishes"},
      {"Don\u00B4t \u2018quoted\u2019 it\u02BCs", "dont quoted its", "acute accent, quotes, modifier apostrophe"},
      {"I/O", "i o", "capital I folds to plain i"},
      {"Is", "is", "same as lower-case is"},
      {"is", "is", "lower-case is"},
      {"In", "in", "same as lower-case in"},
      {"in", "in", "lower-case in"},
      {"\u0130zmir", "izmir", "capital I with dot above is a single i"},
      {"\u0131stanbul", "istanbul", "dotless i folds to plain i"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3", "capital sigma is never the final form"},
      {"STRASSE Stra\u00DFe \u1E9E", "strasse stra\u00DFe \u00DF", "sharp s kept; capital sharp s lowered"},
      {"e-mail", "e mail", "hyphen breaks the word"},
      {"a_b", "a b", "underscore breaks the word"},
      {"100%", "100", "symbols go"},
      {"\u00BD price", "\u00BD price", "other numbers stay"},
      {"x\u00B2 \u2167", "x\u00B2 \u2177", "superscript stays; Roman numeral letter number lowers"},
      {"cafe\u0301", "caf\u00E9", "canonical composition"},
      {"\uFF21\uFF22\uFF23", "\uFF41\uFF42\uFF43", "full-width stays full-width"},
      {"\uFB01le", "\uFB01le", "ligature is not decomposed"},
      {"two\u00A0words", "two words", "no-break space"},
      {"two\u3000words", "two words", "ideographic space"},
      {"two\u200Bwords", "two words", "zero-width space is not white space but still breaks"},
      {"two\u2028\u0085words", "two words", "line separator and next line"},
      {"ok\U0001F44Dgo", "ok go", "emoji"},
      {"a \u0301 b", "a b", "a bare combining mark is a break"},
      {"\u041F\u0420\u0418\u0412\u0415\u0422 \u043C\u0438\u0440", "\u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440",
       "Cyrillic"},
      {"\u65E5\u672C\u8A9E\u3002\u30C6\u30B9\u30C8", "\u65E5\u672C\u8A9E \u30C6\u30B9\u30C8", "ideographic full stop"},
      {"a\xFF" "b", "a b", "ill-formed UTF-8 is a break"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_text_for_matching(c.input), c.expected) << c.note;
    // The canonical form is a fixed point.
    EXPECT_EQ(normalize_text_for_matching(c.expected), c.expected) << c.note << " (again)";
  }
}

struct DistanceCase {
  std::string_view a;
  std::string_view b;
  double expected;
};

TEST(NormalizedEditDistance, Cases) {
  const DistanceCase cases[] = {
      {"", "", 0.0},
      {" \t ", "\n", 0.0},
      {"a b", "", 1.0},
      {"", "a b", 1.0},
      {"the quick fox", "the fox", 1.0 / 3.0},
      {"the fox", "the quick fox", 1.0 / 3.0},
      {"a b", "b a", 1.0},
      {"a  b", "a b", 0.0},
      {"a\u00A0b\u3000", " a\tb", 0.0},
      {"A", "a", 1.0},
      {"caf\u00E9", "cafe\u0301", 1.0},
      {"a b c d", "a x c", 0.5},
      {"one two three four five", "one two three four five", 0.0},
      {"kitten sat on the mat", "sitting sat on a mat", 0.4},
  };
  for (const auto& c : cases) {
    const double d = normalized_edit_distance(c.a, c.b);
    EXPECT_DOUBLE_EQ(d, c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_DOUBLE_EQ(normalized_edit_distance(c.b, c.a), d) << "symmetric for \"" << c.a << '"';
  }
}

// Trimming, lower case and counting work on characters, not bytes.
TEST(TextHelpers, TrimLowerAndCountByCharacter) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
    std::string_view lower;
    std::size_t chars;
  } cases[] = {
      {"", "", "", 0},
      {"  \t\r\n", "", "  \t\r\n", 5},
      {"\u00a0\u3000Hello World\u2028", "Hello World", "\u00a0\u3000hello world\u2028", 14},
      {"İSTANBUL", "İSTANBUL", "i\u0307stanbul", 8},
      {"ΟΔΟΣ", "ΟΔΟΣ", "οδος", 4},  // final sigma
      {"a\u200bb", "a\u200bb", "a\u200bb", 3},  // a zero-width space is no white space
      {" \xff ", "\xff", " \xef\xbf\xbd ", 3},  // an ill-formed byte is kept (lower case replaces it), counts once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(char_count(c.text), c.chars) << c.text;
  }
}

// Bytes from another program become text one ill-formed run at a time, the
// way most decoders replace them, and words split at any white space.
TEST(TextHelpers, ValidUtf8AndWordsAtWhiteSpace) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } decoded[] = {
      {"", ""},
      {"plain \u00e9", "plain \u00e9"},
      {"a\xff" "b", "a\ufffdb"},
      {"\xe2\x82", "\ufffd"},              // a cut-off sequence is one replacement
      {"\xe2\x82\xe2\x82\xac", "\ufffd\u20ac"},  // then the next one starts afresh
      {"\xc0\xaf", "\ufffd\ufffd"},        // an overlong form is two
  };
  for (const auto& c : decoded) EXPECT_EQ(to_valid_utf8(c.bytes), c.text) << c.bytes;

  const struct {
    std::string_view text;
    std::vector<std::string_view> words;
  } split[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"one", {"one"}},
      {"  llama3.2:latest   a80c4f17acd5\t2.0 GB \u00a03 weeks\u2028ago ", {"llama3.2:latest", "a80c4f17acd5", "2.0", "GB", "3", "weeks", "ago"}},
      {"a\u200bb c", {"a\u200bb", "c"}},  // a zero-width space joins
  };
  for (const auto& c : split) EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace pelko::common
