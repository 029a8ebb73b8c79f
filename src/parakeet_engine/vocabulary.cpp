/*
 * Reads vocabulary text of "token id" lines into a table indexed by id, and checks UTF-8 for the
 * transcript clean-up. Parsing first collects the entries as views into the input while tracking
 * the highest id, then sizes the table once and fills it, turning word markers into spaces. Lines
 * without a readable id are skipped, whereas an id above the limit fails the whole parse.
 */
#include "parakeet_engine/vocabulary.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace pelko::parakeet_engine {
namespace {

constexpr std::string_view kWordMarker = "\u2581";

// The line without its trailing Unicode white space.
std::string_view trim_end(std::string_view line) {
  std::int32_t end = static_cast<std::int32_t>(line.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c = 0;
    // Steps back one whole code point, so multi-byte white space is removed complete; malformed
    // bytes give a negative value and end the trimming.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(line.data()), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return line.substr(0, static_cast<std::size_t>(end));
}

// An unsigned 64-bit decimal with an optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_id(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Digits too many for 64 bits end here and give nothing, as does "++7", while "+7" gives 7.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::string replace_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kWordMarker.size()) == kWordMarker) {
      out.push_back(' ');
      i += kWordMarker.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

Result<Vocabulary> parse_vocabulary(std::string_view text) {
  struct Entry {
    std::string_view token;
    std::uint64_t id;
  };
  std::vector<Entry> entries;
  std::uint64_t highest = 0;
  Vocabulary vocab;

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming comes before the search for the separator, so "abc " has no space left and is
    // skipped.
    line = trim_end(line);

    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view token = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    // Whatever follows a second space is ignored: "the 12 x" gives id 12.
    std::string_view id_piece = rest.substr(0, rest.find(' '));
    auto id = parse_id(id_piece);
    if (!id) continue;
    // Has to precede the update of `highest`, which decides how much memory the table takes.
    if (*id > kMaxVocabularyId)
      return failf(ErrorKind::InvalidData, "Vocabulary token id {} is above the largest supported id {}", *id,
                   kMaxVocabularyId);
    if (token == "<blk>") vocab.blank_idx = static_cast<std::int32_t>(*id);
    if (*id > highest) highest = *id;
    entries.push_back({token, *id});
  }

  // Ids 0 and 3 alone give four entries, with 1 and 2 empty; text without entries gives one empty
  // entry. For a repeated id the later line wins.
  vocab.tokens.assign(static_cast<std::size_t>(highest) + 1, std::string());
  for (const auto& e : entries) vocab.tokens[static_cast<std::size_t>(e.id)] = replace_markers(e.token);
  return vocab;
}

}  // namespace pelko::parakeet_engine
