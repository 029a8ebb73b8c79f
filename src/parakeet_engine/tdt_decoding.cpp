/*
 * Turns encoder frames into token ids and token ids into readable text. Decoding walks the frames
 * with one recurrent state, asking the network at each step for token scores and duration scores:
 * the first choose what to emit, the second how far to move. Its result, ids with their frame
 * indexes, then goes to the assembly, which looks the ids up in the vocabulary, joins the texts
 * and runs the white-space clean-up. The compiled clean-up expression is the one thing calls
 * share; the decoder state lives within a single call.
 */
#include "parakeet_engine/tdt_decoding.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "parakeet_engine/vocabulary.hpp"
#include "platform/base/log.hpp"

namespace pelko::parakeet_engine {
namespace {

const log::Logger kLog("app_lib::parakeet_engine::model");

// TRANSCRIPT_CLEANUP_PATTERN with its classes spelled out for ICU: ICU's \s
// leaves out U+000B and U+0085, and its \b skips combining marks, whereas the
// clean-up means Unicode white space (White_Space) and Unicode word
// characters (letters, marks, decimal digits, connector punctuation, joiners).
// A white-space character is never a word character, so "not followed by a
// word boundary" is "not followed by a word character".
constexpr char16_t kIcuCleanupPattern[] =
    u"\\A\\p{White_Space}"
    u"|\\p{White_Space}(?![\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}])"
    u"|(\\p{White_Space})(?=[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}])";

// Built once and shared read-only; null if ICU refused it, in which case the
// joined text is used unchanged.
const icu::RegexPattern* cleanup_pattern() {
  // Initialisation of a local static is thread-safe, and a null result is kept like any other: a
  // refused expression is logged once and not compiled again. Each clean-up makes its own matcher
  // from the shared pattern, since a matcher carries the position of its search.
  static const std::unique_ptr<icu::RegexPattern> pattern = []() -> std::unique_ptr<icu::RegexPattern> {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString(kIcuCleanupPattern), 0, parse, status));
    if (U_FAILURE(status)) {
      kLog.error("Failed to build the transcript clean-up expression: {}", u_errorName(status));
      return nullptr;
    }
    return p;
  }();
  return pattern.get();
}

}  // namespace

std::size_t highest_score_index(std::span<const float> scores) {
  std::size_t best = 0;
  // The negated comparison is deliberate: {1, 3, 3} gives 2, and {0.2, NaN, 0.1} also gives 2,
  // because a comparison with NaN is false. Writing it as `scores[i] >= scores[best]` would leave
  // a NaN in place once it became the best.
  for (std::size_t i = 1; i < scores.size(); ++i)
    if (!(scores[best] > scores[i])) best = i;
  return best;
}

ModelResult<TdtDecoding> greedy_tdt_decode(const DecoderNetwork& network, std::span<const float> frames,
                                           std::size_t frame_count, std::size_t width,
                                           std::uint64_t encoded_length, std::size_t vocab_size,
                                           std::int32_t blank_idx) {
  // Dividing instead of multiplying frame_count by width cannot overflow, and the lower bound of 1
  // avoids a division by zero. With width 4, 10 values hold 2 frames, so a frame_count of 3 fails
  // here. The subspan in the loop relies on this check.
  if (frames.size() / std::max<std::size_t>(width, 1) < frame_count)
    return std::unexpected(ParakeetModelError::shape(
        Error(fmt::format("{} values cannot hold {} frames of {}", frames.size(), frame_count, width),
              ErrorKind::InvalidData)));
  std::uint64_t length = encoded_length;
  if (length > frame_count) {
    kLog.warn("Parakeet encoder reported {} valid frames for a row of {}; decoding {}", encoded_length,
              frame_count, frame_count);
    length = frame_count;
  }

  auto initial = network.create_decoder_state();
  if (!initial) return std::unexpected(std::move(initial.error()));
  DecoderState state = std::move(*initial);

  TdtDecoding out;
  std::uint64_t t = 0;
  std::uint32_t emitted = 0;
  while (t < length) {
    auto step = network.decode_step(out.token_ids, frames.subspan(static_cast<std::size_t>(t) * width, width), state);
    if (!step) return std::unexpected(std::move(step.error()));
    const std::span<const float> scores(step->logits.data);
    // A row no longer than the vocabulary leaves duration_scores empty instead of cutting past its
    // end.
    const std::size_t token_count = std::min(scores.size(), vocab_size);
    const auto token_scores = scores.first(token_count);
    const auto duration_scores = scores.subspan(token_count);

    const std::int32_t token =
        token_scores.empty() ? blank_idx : static_cast<std::int32_t>(highest_score_index(token_scores));
    const bool blank = token == blank_idx;
    // After a blank the next step sees the same last token and the same state, just on a later
    // frame. Moving the state out leaves step->logits alone, so duration_scores can still be read
    // below.
    if (!blank) {
      state = std::move(step->state);
      out.token_ids.push_back(token);
      out.token_frames.push_back(static_cast<std::uint32_t>(t));
      ++emitted;
    }

    const std::size_t d = duration_scores.empty() ? 0 : highest_score_index(duration_scores);
    // A duration index outside the table moves one frame. Index 2 at frame 10 goes on to frame 12,
    // which may also pass the end of the row and finish the loop.
    if (d >= TDT_DURATIONS.size()) {
      t += 1;
      emitted = 0;
    } else if (d > 0) {
      t += TDT_DURATIONS[d];
      // Duration 0 stays on the frame so that another token can follow. A blank or the third token
      // there forces the move; without it, a network that keeps answering 0 would hold the loop
      // forever.
      emitted = 0;
    } else if (blank || emitted >= MAX_SYMBOLS_PER_STEP) {
      t += 1;
      emitted = 0;
    }
  }

  if (out.token_ids.empty())
    kLog.debug(
        "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too short or "
        "low energy",
        length);
  return out;
}

std::string clean_transcript_text(std::string_view joined) {
  const icu::RegexPattern* pattern = cleanup_pattern();
  if (pattern == nullptr || !is_valid_utf8(joined)) return std::string(joined);
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(joined.data(), static_cast<std::int32_t>(joined.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to `input` without copying it, so `input` has to outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(joined);

  icu::UnicodeString cleaned;
  std::int32_t copied = 0;
  // Copies the text between matches and decides what replaces each match. " Hello , world" becomes
  // "Hello, world": the first space matches at the start and the second stands before a comma, so
  // neither sets group 1; the third precedes a letter, so it does and a plain space is written.
  // Offsets count UTF-16 units of `input`.
  while (matcher->find(status) && U_SUCCESS(status)) {
    const std::int32_t start = matcher->start(status);
    const std::int32_t end = matcher->end(status);
    const bool captured = matcher->start(1, status) >= 0;
    if (U_FAILURE(status)) return std::string(joined);
    cleaned.append(input, copied, start - copied);
    if (captured) cleaned.append(u' ');
    copied = end;
  }
  if (U_FAILURE(status)) return std::string(joined);
  cleaned.append(input, copied, input.length() - copied);
  std::string out;
  cleaned.toUTF8String(out);
  return out;
}

TimestampedResult assemble_transcript(const std::vector<std::string>& vocab, const TdtDecoding& decoding) {
  TimestampedResult result;
  result.tokens.reserve(decoding.token_ids.size());
  std::string joined;
  for (std::int32_t id : decoding.token_ids) {
    // Decoding only emits ids below the vocabulary size, so every id has a text.
    if (id < 0 || static_cast<std::size_t>(id) >= vocab.size()) continue;
    joined += vocab[static_cast<std::size_t>(id)];
    result.tokens.push_back(vocab[static_cast<std::size_t>(id)]);
  }
  // Cleaning applies to the joined text alone; result.tokens keeps the vocabulary texts with their
  // leading spaces.
  result.text = clean_transcript_text(joined);
  result.timestamps.reserve(decoding.token_frames.size());
  for (std::uint32_t f : decoding.token_frames)
    result.timestamps.push_back(static_cast<float>(f) * SECONDS_PER_ENCODER_FRAME);
  // A token on frame 25 is stamped 2.0 seconds.
  return result;
}

}  // namespace pelko::parakeet_engine
