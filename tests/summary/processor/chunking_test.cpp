// Token estimates and the chunking of a long transcript.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "summary/processor/chunking.hpp"
#include "summary/structured/segments.hpp"

namespace pelko::summary {
namespace {

// The number of characters of a UTF-8 text.
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `n` characters, no two alike: CJK ideographs, and from `emoji_every` on
// every so many an emoji (four bytes) instead.
std::string distinct(std::size_t n, std::size_t emoji_every = 0) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = emoji_every && i % emoji_every == 0 ? U'\U0001F600' + static_cast<char32_t>(i)
                                                            : U'\u4E00' + static_cast<char32_t>(i);
    if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every chunk is a slice of the text, the chunks start in order, and each
// starts no later than where the ones before it ended: together they hold
// every character of the text, in order. The texts given here have no
// repeated stretch as long as a chunk, so each chunk has one place.
void expect_covers(const std::string& text, const std::vector<std::string>& chunks) {
  ASSERT_FALSE(chunks.empty());
  std::size_t covered = 0;  // bytes of the text that the chunks so far hold
  std::size_t from = 0;     // the earliest start the next chunk may have
  for (const auto& chunk : chunks) {
    const std::size_t at = text.find(chunk, from);
    ASSERT_TRUE(at != std::string::npos && at <= covered) << "text lost before: " << chunk;
    covered = std::max(covered, at + chunk.size());
    from = at + 1;
  }
  EXPECT_EQ(covered, text.size());
  EXPECT_TRUE(text.ends_with(chunks.back()));
}

TEST(TokenEstimate, ConvertsBothWaysRoundingUp) {
  const struct {
    std::uint64_t tokens;
    std::uint64_t chars;
  } budgets[] = {{0, 0}, {1, 3}, {2, 6}, {7, 20}, {35, 100}, {100, 286}, {3700, 10572}};
  for (const auto& b : budgets) EXPECT_EQ(chars_for_tokens(b.tokens), b.chars) << b.tokens;
  EXPECT_EQ(chars_for_tokens(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());

  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("0123456789"), 4u);   // 3.5
  EXPECT_EQ(estimate_tokens("ééééééééé é"), 4u);  // characters, not bytes
  EXPECT_EQ(estimate_tokens_for_chars(100), 35u);

  EXPECT_EQ(estimate_segment_tokens({}), 0u);
  EXPECT_EQ(estimate_segment_tokens({{"a", "0:00", "0123456789"}}), 4u);
  EXPECT_EQ(estimate_segment_tokens({{"a", "0:00", "0123456789"}, {"b", "0:01", "abcdefghij"}}), 8u);
}

TEST(ChunkText, CutsWindowsAsTheTableSays) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += static_cast<char>('a' + i % 26);
  const std::string hundred(100, 'x');
  const struct {
    std::string name;
    std::string text;
    std::uint64_t chunk_tokens;
    std::uint64_t overlap_tokens;
    std::vector<std::string> chunks;
  } cases[] = {
      {"empty text", "", 35, 0, {}},
      {"exactly one window", hundred, 35, 10, {hundred}},
      {"one character more", hundred + "y", 35, 0, {hundred, "y"}},
      {"forty characters", forty, 7, 2, {forty.substr(0, 20), forty.substr(14, 20), forty.substr(28)}},
      {"zero budget keeps the text whole", hundred, 0, 0, {hundred}},
      {"cut after a full stop past the next start, not before it",
       "abcdefghijklmnop. qrstuvwxyzABCDEFGH",
       7,
       2,
       {"abcdefghijklmnop. ", "op. qrstuvwxyzABCDEF", "ABCDEFGH"}},
      {"cut after a space past the next start",
       "abcdefghijklmno pqrstuvwxyzABCDEFGHI",
       7,
       2,
       {"abcdefghijklmno ", "o pqrstuvwxyzABCDEFG", "BCDEFGHI"}},
  };
  for (const auto& c : cases) {
    const auto chunks = chunk_text(c.text, c.chunk_tokens, c.overlap_tokens);
    EXPECT_EQ(chunks, c.chunks) << c.name;
    if (!c.text.empty()) expect_covers(c.text, chunks);
  }
}

TEST(ChunkText, AnOverlapAtOrAboveTheWindowStepsOneCharacter) {
  const std::string text = distinct(30);
  for (const std::uint64_t overlap : {7u, 8u, 1000u}) {
    const auto chunks = chunk_text(text, 7, overlap);
    EXPECT_EQ(chunks.size(), 30u - 20u + 1u) << overlap;
    expect_covers(text, chunks);
  }
}

// A sentence end early in a window would leave the text between it and the
// next window's start in no chunk; such a cut is not made.
TEST(ChunkText, NoTextFallsBetweenChunks) {
  const std::string text = "Hi. " + distinct(60) + " tail words here and more words to end";
  const auto chunks = chunk_text(text, 7, 2);
  expect_covers(text, chunks);
  EXPECT_EQ(chars(chunks.front()), 20u);
}

TEST(ChunkText, NeverSplitsAMultiByteCharacter) {
  const std::string text = distinct(45, 3);
  const auto chunks = chunk_text(text, 7, 2);
  ASSERT_EQ(chunks.size(), 3u);  // windows start at characters 0, 14 and 28
  for (const auto& chunk : chunks) {
    EXPECT_LE(chars(chunk), 20u);
    // Each chunk is valid UTF-8: it starts on a lead byte and ends after a
    // whole character.
    EXPECT_NE(static_cast<unsigned char>(chunk.front()) & 0xC0, 0x80);
  }
  EXPECT_EQ(chars(chunks[0]), 20u);
  EXPECT_EQ(chars(chunks[2]), 17u);
  expect_covers(text, chunks);
}

TEST(ChunkText, ProseChunksCoverTheWholeText) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "Sentence number " + std::to_string(i) + " says a little more. ";
  for (const std::uint64_t overlap : {0u, 10u, 100u}) {
    const auto chunks = chunk_text(text, 100, overlap);
    EXPECT_GT(chunks.size(), 1u);
    expect_covers(text, chunks);
  }
}

TEST(ChunkTranscriptForContext, ReservesRoomAndKeepsSmallContextsWhole) {
  const std::string text(2000, 'q');
  EXPECT_EQ(chunk_transcript_for_context(text, 0), std::vector<std::string>{text});
  EXPECT_EQ(chunk_transcript_for_context(text, 300), std::vector<std::string>{text});
  const auto chunks = chunk_transcript_for_context(text, 335);  // 35 tokens: 100 characters, overlap 286
  EXPECT_EQ(chunks.front().size(), 100u);
  EXPECT_EQ(chunks.size(), 2000u - 100u + 1u);  // the overlap is clamped: a step of one character
}

}  // namespace
}  // namespace pelko::summary
