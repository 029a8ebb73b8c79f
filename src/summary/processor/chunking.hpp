#pragma once
// Token estimates without a tokenizer, and the cutting of a long transcript
// into overlapping chunks of a token budget. A text is taken to hold 0.35
// tokens per character (a Unicode scalar value); a token budget is 20/7
// characters per token. Both conversions round up and saturate at the
// largest 64-bit value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::summary {

inline constexpr double kTokensPerChar = 0.35;
inline constexpr double kCharsPerToken = 2.857142857142857;

// ceil(characters x 0.35).
std::uint64_t estimate_tokens_for_chars(std::uint64_t chars);
// ceil(characters of `text` x 0.35); bytes that are not UTF-8 count one each.
std::uint64_t estimate_tokens(std::string_view text);
// ceil(tokens x 20/7): 35 -> 100, 3700 -> 10572, 100 -> 286.
std::uint64_t chars_for_tokens(std::uint64_t tokens);

// Cuts `text` into windows of chars_for_tokens(chunk_tokens) characters whose
// starts lie `step` = window - chars_for_tokens(overlap_tokens) characters
// apart (at least 1: an overlap at or above the window is clamped to one
// character below it). A window that is not the last is cut back after its
// last ". " (else after its last space) when that cut lies at or past the
// next window's start, so every character of the text is in some chunk and
// the concatenation of the chunks, less their overlaps, is the text. Chunks
// are slices copied unchanged; a multi-byte character is never split. An
// empty text gives no chunk; a zero budget, or a text within the window,
// gives the whole text as one chunk. Never fails.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_tokens, std::uint64_t overlap_tokens);

// The chunks of a transcript for a model with `context_tokens` of context:
// windows of the context less 300 tokens overlapping by 100 tokens; a
// context of 300 tokens or less keeps the transcript whole.
std::vector<std::string> chunk_transcript_for_context(std::string_view transcript, std::uint64_t context_tokens);

}  // namespace pelko::summary
