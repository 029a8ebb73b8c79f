#pragma once
// The vocabulary file of a Parakeet model ("vocab.txt"): one token per line,
// the token text, one space, the decimal token id. Word-initial tokens start
// with the marker U+2581, which becomes a plain space here, once, so that
// decoding only indexes the table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::parakeet_engine {

// The highest token id a vocabulary may use. Published Parakeet vocabularies
// stay below 10,000; the bound keeps an absurd id from sizing the table.
inline constexpr std::uint64_t kMaxVocabularyId = (1u << 20) - 1;

struct Vocabulary {
  // Indexed by token id; ids that no line names hold an empty text.
  std::vector<std::string> tokens;
  // The id of the last line whose token text is exactly "<blk>".
  std::optional<std::int32_t> blank_idx;
};

// Parses the file's text (already known to be UTF-8). Lines that do not parse
// are skipped silently: fewer than two pieces when split at single spaces, or
// an id that is not an unsigned decimal (optional leading "+"). Line ends are
// LF or CRLF, trailing Unicode white space is dropped, pieces after the id
// are ignored, and a later line with the same id wins. Fails (InvalidData)
// only for an id above kMaxVocabularyId.
Result<Vocabulary> parse_vocabulary(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace pelko::parakeet_engine
