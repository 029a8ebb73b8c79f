/*
 * Tests the greedy decoding loop without ONNX Runtime, by giving greedy_tdt_decode small
 * DecoderNetwork implementations in place of the model. The loop asks the network for a start
 * state, then calls decode_step with the ids so far, one frame and the current state, and picks
 * token and duration from the scores. The networks count or record these calls, so the tests check
 * the path through the frames as well as the ids. highest_score_index and assemble_transcript are
 * checked alongside.
 */
#include "parakeet_engine/tdt_decoding.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "tdt_cases.hpp"

namespace pelko::parakeet_engine {
namespace {

using testing::kBlank;
using testing::kVocab;
using testing::kVocabSize;

TEST(GreedyTdtDecode, WalksTheCaseTableThroughTheStepSeam) {
  for (const auto& c : testing::tdt_cases()) {
    SCOPED_TRACE(c.name);
    // The network keeps a reference to c, so the case must outlive it.
    testing::ScriptedNetwork network(c);
    const auto frames = testing::fixture_frames(c.frames);
    log::Capture capture(log::Level::Debug);
    // The 4 is the number of values per frame. The reported length may exceed the frames: the
    // clamping case passes 2 frames with length 5 and still expects 2 steps.
    auto decoded = greedy_tdt_decode(network, frames, c.frames, 4, c.frames + c.length_extra, kVocabSize, kBlank);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(decoded->token_ids, c.tokens);
    EXPECT_EQ(decoded->token_frames, c.token_frames);
    EXPECT_EQ(network.calls, c.steps);
    EXPECT_LE(network.calls, 3u * c.frames) << "a row of L frames needs at most 3 L steps";

    // Joins the pieces and tidies the spaces: ids 0, 3, 2 and 5 are " hello", "lo", "." and " ,",
    // and become "hellolo.,".
    const auto result = assemble_transcript(kVocab, *decoded);
    EXPECT_EQ(result.text, c.text);
    ASSERT_EQ(result.timestamps.size(), c.token_frames.size());
    for (std::size_t i = 0; i < c.token_frames.size(); ++i)
      EXPECT_FLOAT_EQ(result.timestamps[i], 0.08f * static_cast<float>(c.token_frames[i]));
    const bool reported_empty = capture.contains(fmt::format(
        "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too short or "
        "low energy",
        c.frames));
    EXPECT_EQ(reported_empty, c.tokens.empty());
  }
}

TEST(GreedyTdtDecode, BlankStepsKeepTheStateAndTokenStepsReplaceIt) {
  // Frame 0: a token (state replaced), then a blank with duration 0 (state kept);
  // frame 1: the state seen must be the one after the token.
  testing::TdtCase c{"state", 5, 2, 0,
                     {{0, 0, testing::scores(2, 0)}, {0, 1, testing::scores(kBlank, 0)}, {1, 1, testing::scores(kBlank, 1)}},
                     {2}, {0}, 3, "."};
  // Forwards to the scripted network and notes what the loop passed in, since the decoded result
  // does not show the state.
  struct Recording final : DecoderNetwork {
    explicit Recording(const testing::TdtCase& c) : inner(c) {}
    ModelResult<DecoderState> create_decoder_state() const override { return inner.create_decoder_state(); }
    ModelResult<DecoderStepOutput> decode_step(std::span<const std::int32_t> ids, std::span<const float> frame,
                                               const DecoderState& state) const override {
      // Recorded before forwarding; -1 marks a call without any ids.
      seen.push_back({frame[0], state.state_1.data[0], state.state_2.data[0],
                      ids.empty() ? -1.0f : static_cast<float>(ids.back())});
      return inner.decode_step(ids, frame, state);
    }
    testing::ScriptedNetwork inner;
    mutable std::vector<std::array<float, 4>> seen;  // t, state_1, state_2, last id
  } network(c);
  const auto frames = testing::fixture_frames(2);
  auto decoded = greedy_tdt_decode(network, frames, 2, 4, 2, kVocabSize, kBlank);
  ASSERT_TRUE(decoded.has_value());
  // Token 2 on the first step moves the state from 0 and 0 to 1 and 0.5. The blank leaves it
  // there, so frame 1 sees the same values; had the blank replaced it, the last row would read 2
  // and 1.
  const std::vector<std::array<float, 4>> expected = {
      {0, 0, 0, -1}, {0, 1, 0.5f, 2}, {1, 1, 0.5f, 2}};
  EXPECT_EQ(network.seen, expected);
}

// The first step fails, and its error must come back as it is, not as an empty success.
TEST(GreedyTdtDecode, StepErrorsEndTheRowUnchanged) {
  struct Failing final : DecoderNetwork {
    ModelResult<DecoderState> create_decoder_state() const override {
      return DecoderState{FloatArray::zeros({1, 1, 1}), FloatArray::zeros({1, 1, 1})};
    }
    ModelResult<DecoderStepOutput> decode_step(std::span<const std::int32_t>, std::span<const float>,
                                               const DecoderState&) const override {
      return std::unexpected(ParakeetModelError::output_not_found("output_states_2"));
    }
  } network;
  const auto frames = testing::fixture_frames(3);
  auto decoded = greedy_tdt_decode(network, frames, 3, 4, 3, kVocabSize, kBlank);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(), "Model output not found: output_states_2");
}

// The index of the highest score in an empty list is 0, which is a real token here, so missing
// scores need their own treatment as a blank. Without durations a blank moves one frame, hence 3
// calls for 3 frames.
TEST(GreedyTdtDecode, EmptyLogitsCountAsBlank) {
  struct Empty final : DecoderNetwork {
    ModelResult<DecoderState> create_decoder_state() const override { return DecoderState{}; }
    ModelResult<DecoderStepOutput> decode_step(std::span<const std::int32_t>, std::span<const float>,
                                               const DecoderState&) const override {
      ++calls;
      return DecoderStepOutput{FloatArray({0}, {}), DecoderState{}};
    }
    mutable int calls = 0;
  } network;
  const auto frames = testing::fixture_frames(3);
  auto decoded = greedy_tdt_decode(network, frames, 3, 4, 3, kVocabSize, kBlank);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->token_ids.empty());
  EXPECT_EQ(network.calls, 3);
}

// A later score replaces the best unless the best is strictly greater, and comparisons with NaN
// are false. In {5, 1, nan, 0, -1} the 5 survives the 1, NaN replaces it, 0 replaces NaN, and 0
// beats -1, giving index 3.
TEST(HighestScoreIndex, ScansAsTheDecoderDoes) {
  const float nan = std::nanf("");
  const struct {
    std::vector<float> scores;
    std::size_t expected;
  } cases[] = {
      {{}, 0},
      {{1}, 0},
      {{1, 3, 2}, 1},
      {{3, 3, 1}, 1},
      {{nan, 1}, 1},
      {{1, nan}, 1},
      {{2, nan, 1}, 2},
      {{5, 1, nan, 0, -1}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(highest_score_index(c.scores), c.expected) << ::testing::PrintToString(c.scores);
}

}  // namespace
}  // namespace pelko::parakeet_engine
