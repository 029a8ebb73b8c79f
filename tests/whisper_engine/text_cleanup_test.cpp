#include "whisper_engine/text_cleanup.hpp"

#include <gtest/gtest.h>

namespace pelko::whisper_engine {
namespace {

TEST(CleanRepetitiveText, Table) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"", ""},
      // Stock phrases anywhere, whatever the case, even inside a longer word.
      {"Thank you for watching!", ""},
      {"The slaughterhouse", ""},
      {"We heard APPLAUSE there", ""},
      {"so um um um yes", ""},
      {"THANKS FOR WATCHING", ""},
      // Few distinct characters from 11 bytes up.
      {"aaaaaaaaaaa", ""},
      {"go go go go", ""},
      {"aaaaaaaaaa", "aaaaaaaaaa"},
      // Fewer than 3 words come back byte for byte.
      {"ha ha", "ha ha"},
      {"  hello \t world  ", "  hello \t world  "},
      {"single", "single"},
      // Runs of one word collapse; the comparison is exact.
      {"the the cat", "the cat"},
      {"I I I think so", "I think so"},
      {"Okay, okay, okay, okay.", "Okay, okay, okay."},
      // Phrases of 2 to 5 words said twice in a row are kept once.
      {"we can go we can go now", "we can go now"},
      {"and then and then and then we left", "and then and then we left"},
      {"yes yes no no yes yes no no", "yes no"},
      {"one two three four five one two three four five end", "one two three four five end"},
      // White space is normalised to single spaces once there are 3 words.
      {"a  b\u00a0c", "a b c"},
      {"nothing  to\tclean here", "nothing to clean here"},
      // Mostly repeats after the passes: more than 70 % of the words.
      {"la la la la la la la la la la la la la la la la la la la la ok", "la ok"},
      {"Yes yes YES yes no", "Yes yes YES yes no"},
      {"hey Hey hey Hey hey Hey hey Hey", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_repetitive_text(c.input), c.output) << "input: '" << c.input << "'";
  }
}

TEST(TextHelpers, TrimAndCountUseUnicode) {
  EXPECT_EQ(trim_unicode_space("\u3000 hi there\u00a0\n"), "hi there");
  EXPECT_EQ(trim_unicode_space(" \t "), "");
  EXPECT_EQ(count_chars("h\u00e9llo \u4e16"), 7u);
}

}  // namespace
}  // namespace pelko::whisper_engine
