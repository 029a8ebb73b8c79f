#include "summary/processor/chunking.hpp"

#include <cmath>
#include <limits>

#include "platform/base/log.hpp"

namespace pelko::summary {
namespace {

const log::Logger kLog("app_lib::summary::processor");

constexpr std::uint64_t kReservedContextTokens = 300;
constexpr std::uint64_t kContextOverlapTokens = 100;

std::uint64_t saturating_ceil(double value) {
  // 2^64 exactly; anything at or above it does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  const double up = std::ceil(value);
  if (up >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

// The length of the UTF-8 sequence that starts with `lead`; a stray
// continuation byte or an invalid lead counts as one character of one byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

// The byte offset of every character of `text`, and the text's length last.
std::vector<std::size_t> character_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    offsets.push_back(at);
    std::size_t n = sequence_length(static_cast<unsigned char>(text[at]));
    // A sequence cut short by the end or by a byte that cannot continue it
    // ends where it stops being UTF-8.
    std::size_t k = 1;
    while (k < n && at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80) ++k;
    at += k;
  }
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

std::uint64_t estimate_tokens_for_chars(std::uint64_t chars) {
  return saturating_ceil(static_cast<double>(chars) * kTokensPerChar);
}

std::uint64_t estimate_tokens(std::string_view text) {
  return estimate_tokens_for_chars(character_offsets(text).size() - 1);
}

std::uint64_t chars_for_tokens(std::uint64_t tokens) {
  return saturating_ceil(static_cast<double>(tokens) * kCharsPerToken);
}

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_tokens, std::uint64_t overlap_tokens) {
  kLog.info("Chunking text with token-based chunk_size: {} and overlap: {}", chunk_tokens, overlap_tokens);
  if (text.empty()) return {};
  const std::vector<std::size_t> offsets = character_offsets(text);
  const std::uint64_t count = offsets.size() - 1;
  const std::uint64_t chunk_chars = chars_for_tokens(chunk_tokens);
  // No budget at all cannot mean no transcript: the text stays whole.
  if (chunk_tokens == 0 || count <= chunk_chars) {
    kLog.info("Text is shorter than chunk size, returning as a single chunk.");
    return {std::string(text)};
  }
  const std::uint64_t overlap_chars = chars_for_tokens(overlap_tokens);
  const std::uint64_t step = overlap_chars < chunk_chars ? chunk_chars - overlap_chars : 1;

  std::vector<std::string> chunks;
  for (std::uint64_t start = 0;; start += step) {
    const std::uint64_t end = start + chunk_chars;  // chunk_chars < count, so no overflow
    const bool last = end >= count;
    const std::size_t from = offsets[start];
    std::size_t to = last ? text.size() : offsets[end];
    if (!last) {
      // The cut may move back only as far as the next window's start, so that
      // no text falls between two chunks.
      const std::size_t next_from = offsets[start + step];
      const std::string_view window = text.substr(from, to - from);
      const std::size_t stop = window.rfind(". ");
      const std::size_t space = window.rfind(' ');
      if (stop != std::string_view::npos && from + stop + 2 >= next_from) {
        to = from + stop + 2;
      } else if (space != std::string_view::npos && from + space + 1 >= next_from) {
        to = from + space + 1;
      }
    }
    chunks.emplace_back(text.substr(from, to - from));
    if (last) break;
  }
  kLog.info("Created {} chunks from text", chunks.size());
  return chunks;
}

std::vector<std::string> chunk_transcript_for_context(std::string_view transcript, std::uint64_t context_tokens) {
  const std::uint64_t chunk_tokens = context_tokens > kReservedContextTokens ? context_tokens - kReservedContextTokens : 0;
  return chunk_text(transcript, chunk_tokens, kContextOverlapTokens);
}

}  // namespace pelko::summary
