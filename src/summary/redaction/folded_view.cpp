#include "summary/redaction/folded_view.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace pelko::summary {
namespace {

const icu::Normalizer2& nfkc() {
  // The instance is ICU's own singleton; it lives as long as the process.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKCInstance(status);
  }();
  return *instance;
}

// One piece of text as the matcher sees it: NFKC first (full-width forms,
// compatibility digits, composed letters), then the per-character mappings,
// then full case folding ("ß" and "SS" meet as "ss").
std::string fold_piece(std::string_view piece) {
  if (piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80) {
    char c = piece[0];
    return std::string(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  icu::UnicodeString normalized = nfkc().normalize(source, status);
  if (U_FAILURE(status)) normalized = source;
  icu::UnicodeString mapped;
  for (int32_t i = 0; i < normalized.length();) {
    UChar32 c = normalized.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_FORMAT_CHAR) continue;
    // Full case folding turns "İ" into "i" + U+0307, which no term written
    // with a plain "i" would meet; a Turkish speaker writes the same name
    // with either i.
    if (c == 0x130 || c == 0x131) c = 'i';
    if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) c = '0' + u_charDigitValue(c);
    mapped.append(c);
  }
  mapped.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  mapped.toUTF8String(out);
  return out;
}

// Calls `f(piece, begin, end)` for every stretch between two normalisation
// boundaries (a character with the combining marks that follow it), so that
// NFKC composes what belongs together and nothing across pieces.
template <typename F>
bool for_each_piece(std::string_view text, F&& f) {
  const icu::Normalizer2& normalizer = nfkc();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t piece_begin = 0;
  int32_t i = 0;
  while (i < length) {
    int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if (at > piece_begin && (c < 0x80 || normalizer.hasBoundaryBefore(c))) {
      f(text.substr(piece_begin, at - piece_begin), static_cast<std::size_t>(piece_begin), static_cast<std::size_t>(at));
      piece_begin = at;
    }
  }
  if (length > piece_begin) {
    f(text.substr(piece_begin), static_cast<std::size_t>(piece_begin), text.size());
  }
  return true;
}

Error not_utf8() { return Error("The text is not valid UTF-8", ErrorKind::InvalidData); }

}  // namespace

Result<FoldedView> FoldedView::of(std::string_view text) {
  FoldedView view;
  view.folded_.reserve(text.size());
  bool valid = for_each_piece(text, [&](std::string_view piece, std::size_t begin, std::size_t end) {
    std::string folded = fold_piece(piece);
    if (folded.empty()) return;
    view.pieces_.push_back({view.folded_.size(), {begin, end}});
    view.folded_.append(folded);
  });
  if (!valid) return std::unexpected(not_utf8());
  return view;
}

Result<std::string> FoldedView::fold(std::string_view text) {
  std::string out;
  bool valid = for_each_piece(text, [&](std::string_view piece, std::size_t, std::size_t) { out.append(fold_piece(piece)); });
  if (!valid) return std::unexpected(not_utf8());
  return out;
}

Span FoldedView::original(std::size_t begin, std::size_t end) const {
  auto piece_at = [&](std::size_t offset) {
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](std::size_t value, const Piece& p) { return value < p.folded_begin; });
    return std::prev(it);
  };
  return {piece_at(begin)->source.begin, piece_at(end - 1)->source.end};
}

}  // namespace pelko::summary
