/*
 * Checks how decoded token ids become a transcript, first the clean-up of joined text alone, then
 * the assembly around it. In the clean-up cases a white-space character survives, as a plain
 * space, where a word character follows and it does not open the text; elsewhere it is dropped.
 * The assembly tests pass in a vocabulary and a decoding and compare text, tokens and timestamps
 * together.
 */
#include <gtest/gtest.h>

#include "parakeet_engine/tdt_decoding.hpp"

namespace pelko::parakeet_engine {
namespace {

TEST(CleanTranscriptText, Cases) {
  const struct {
    std::string_view joined;
    std::string_view expected;
    std::string_view note;
  } cases[] = {
      {" hello world.", "hello world.", "two word pieces and a full stop: only the leading space goes"},
      {" hello ,", "hello,", "a space before a comma goes"},
      {" hello ", "hello", "a trailing space goes"},
      {" hello  world", "hello world", "two spaces before a word become one"},
      {"  hello", " hello", "only the first of two leading spaces goes"},
      {"hello\tworld", "hello world", "a tab before a word becomes a plain space"},
      {"a\u00A0b", "a b", "no-break space before a word"},
      {"a\u000B.", "a.", "vertical tab counts as white space"},
      {"a\u0085b", "a b", "next line counts as white space"},
      {"a \u00E9t\u00E9", "a \u00E9t\u00E9", "a letter outside ASCII is a word character"},
      {"a \u0663", "a \u0663", "a decimal digit of another script is a word character"},
      {"a _x", "a _x", "connector punctuation is a word character"},
      {"a \u0301", "a \u0301", "a combining mark is a word character"},
      {"a \u2014 b", "a\u2014 b", "a dash is not a word character"},
      {"", "", "empty"},
      {" ", "", "a lone space"},
      {"x", "x", "nothing to clean"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_transcript_text(c.joined), c.expected) << c.note;
}

// The byte 0xff cannot occur in UTF-8. It stops the whole clean-up, so even the outer spaces stay.
TEST(CleanTranscriptText, LeavesTextThatIsNotUtf8Alone) {
  EXPECT_EQ(clean_transcript_text(" a\xff "), " a\xff ");
}

TEST(AssembleTranscript, TokensTimestampsAndText) {
  const std::vector<std::string> vocab = {" hello", " world", ".", "", "<blk>"};
  // Ids come first, then frame numbers at 0.08 s each: frame 25 gives 2.0 s, frame 26 gives 2.08
  // s. Id 3 is an empty piece, which adds nothing to the text yet keeps its token and timestamp.
  const TdtDecoding decoding{{0, 1, 2, 3}, {0, 1, 25, 26}};
  const auto result = assemble_transcript(vocab, decoding);
  EXPECT_EQ(result.text, "hello world.");
  EXPECT_EQ(result.tokens, (std::vector<std::string>{" hello", " world", ".", ""}));
  ASSERT_EQ(result.timestamps.size(), 4u);
  EXPECT_FLOAT_EQ(result.timestamps[0], 0.0f);
  EXPECT_FLOAT_EQ(result.timestamps[1], 0.08f);
  EXPECT_FLOAT_EQ(result.timestamps[2], 2.0f);
  EXPECT_FLOAT_EQ(result.timestamps[3], 2.08f);
}

TEST(AssembleTranscript, NothingEmittedIsEmpty) {
  const auto result = assemble_transcript({" a", "<blk>"}, TdtDecoding{});
  EXPECT_EQ(result, TimestampedResult{});
}

}  // namespace
}  // namespace pelko::parakeet_engine
