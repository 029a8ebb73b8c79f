#pragma once
// Greedy token-and-duration (TDT) decoding of encoder frames and the assembly
// of the transcript text. The decoding talks to the decoder-joint network only
// through DecoderNetwork, which ParakeetModel implements with ONNX Runtime and
// tests implement with a scripted network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parakeet_engine/model_error.hpp"
#include "parakeet_engine/tensor.hpp"

namespace pelko::parakeet_engine {

// Duration index to the number of encoder frames to advance.
inline constexpr std::array<std::uint32_t, 5> TDT_DURATIONS = {0, 1, 2, 3, 4};
// At most this many tokens are emitted on one frame while the duration is 0.
inline constexpr std::uint32_t MAX_SYMBOLS_PER_STEP = 3;
// Time of one encoder frame.
inline constexpr float SECONDS_PER_ENCODER_FRAME = 0.08f;
// The white-space clean-up of the joined token texts: a white-space character
// at the start is removed, one not followed by a word character is removed,
// one followed by a word character becomes a plain space.
inline constexpr std::string_view TRANSCRIPT_CLEANUP_PATTERN = "\\A\\s|\\s\\B|(\\s)\\b";

// The two recurrent states of the decoder, three axes each ([A, 1, C]).
struct DecoderState {
  FloatArray state_1;
  FloatArray state_2;
};

struct DecoderStepOutput {
  FloatArray logits;  // the scores without the batch axis: token scores, then duration scores
  DecoderState state;  // the state after this step
};

// The decoder-and-joint network as decoding sees it.
class DecoderNetwork {
 public:
  virtual ~DecoderNetwork() = default;
  // All-zero states.
  virtual ModelResult<DecoderState> create_decoder_state() const = 0;
  // Scores one step: the target is the last of `token_ids` (the blank id when
  // empty), `frame` one encoder frame of D values. `state` is only read.
  virtual ModelResult<DecoderStepOutput> decode_step(std::span<const std::int32_t> token_ids,
                                                     std::span<const float> frame,
                                                     const DecoderState& state) const = 0;
};

// What decoding one row emitted.
struct TdtDecoding {
  std::vector<std::int32_t> token_ids;
  std::vector<std::uint32_t> token_frames;  // frame index of each token
};

// Decodes one row of `frame_count` frames of `width` values (row-major) of
// which the first `encoded_length` are valid. An encoded length beyond the
// row is clamped to the row (the encoder never reports one; reading past the
// row would read another row or foreign memory). Scores beyond `vocab_size`
// are duration scores; with none, every step counts as duration 0. At most
// MAX_SYMBOLS_PER_STEP tokens are emitted on one frame. A blank keeps the
// current state; a token replaces it.
ModelResult<TdtDecoding> greedy_tdt_decode(const DecoderNetwork& network, std::span<const float> frames,
                                           std::size_t frame_count, std::size_t width,
                                           std::uint64_t encoded_length, std::size_t vocab_size,
                                           std::int32_t blank_idx);

// Index of the highest score, scanning from the first: a later score wins
// unless the current best is strictly greater, so the last of equal highest
// scores wins and a NaN never stops a later score from winning. 0 for an
// empty list.
std::size_t highest_score_index(std::span<const float> scores);

struct TimestampedResult {
  std::string text;                 // the cleaned transcript
  std::vector<float> timestamps;    // seconds from the start of the buffer, one per token
  std::vector<std::string> tokens;  // the token texts, in emission order

  bool operator==(const TimestampedResult&) const = default;
};

// The token texts (ids outside `vocab` give nothing), joined and cleaned,
// with time stamps of frame x SECONDS_PER_ENCODER_FRAME.
TimestampedResult assemble_transcript(const std::vector<std::string>& vocab, const TdtDecoding& decoding);

// Applies TRANSCRIPT_CLEANUP_PATTERN with Unicode white space and word
// characters. Text that is not UTF-8 is returned unchanged.
std::string clean_transcript_text(std::string_view joined);

}  // namespace pelko::parakeet_engine
