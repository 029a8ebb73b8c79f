#include "summary/redaction/folded_view.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ICU's spoof checker, for the confusable skeletons of Unicode TS #39. The
// checker is only read after it is made, which ICU allows from any thread.
const USpoofChecker* spoof_checker() {
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return checker;
}

// A letter of another script that is drawn like Latin letters (Cyrillic "а",
// Greek "Ο") as those letters: "pаypal" spelt with a Cyrillic "а" must meet
// the term "paypal". Only a letter whose whole skeleton is ASCII letters is
// replaced; digits, Latin letters and everything else stay as they are, since
// the skeleton also makes "0" of "O" and "l" of "1".
void append_skeleton_or(icu::UnicodeString& out, UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  const USpoofChecker* checker = spoof_checker();
  if (U_SUCCESS(status) && checker && u_isalpha(c) && script != USCRIPT_LATIN && script != USCRIPT_COMMON &&
      script != USCRIPT_INHERITED) {
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, c);
    UChar skeleton[16];
    status = U_ZERO_ERROR;
    const int32_t size = uspoof_getSkeleton(checker, 0, source, length, skeleton, 16, &status);
    bool latin = U_SUCCESS(status) && size > 0 && size < 16;
    for (int32_t i = 0; latin && i < size; ++i) {
      latin = (skeleton[i] >= 'a' && skeleton[i] <= 'z') || (skeleton[i] >= 'A' && skeleton[i] <= 'Z');
    }
    if (latin) {
      out.append(skeleton, 0, size);
      return;
    }
  }
  out.append(c);
}

// Dashes of every kind and the minus signs, as the hyphen a number is
// written with: "030–1234567" and "030−1234567" are the same number.
bool dash_like(UChar32 c) {
  return u_charType(c) == U_DASH_PUNCTUATION || c == 0x2212 || c == 0xFE63 || c == 0xFF0D || c == 0x2796;
}

// One character with its combining marks, as the matcher sees it: NFKC first
// (full-width forms, compatibility digits, composed letters), then the
// per-character mappings, then full case folding ("ß" and "SS" meet as "ss").
// What is never drawn (default-ignorable code points: format characters,
// the combining grapheme joiner, variation selectors, fillers) is dropped.
std::string fold_piece(std::string_view piece) {
  if (piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80) return std::string(1, ascii_lower(piece[0]));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  icu::UnicodeString normalized = nfkc().normalize(source, status);
  if (U_FAILURE(status)) normalized = source;
  icu::UnicodeString mapped;
  for (int32_t i = 0; i < normalized.length();) {
    UChar32 c = normalized.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    // Full case folding turns "İ" into "i" + U+0307, which no term written
    // with a plain "i" would meet; a Turkish speaker writes the same name
    // with either i.
    if (c == 0x130 || c == 0x131) c = 'i';
    if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) c = '0' + u_charDigitValue(c);
    if (dash_like(c)) c = '-';
    append_skeleton_or(mapped, c);
  }
  mapped.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  mapped.toUTF8String(out);
  return out;
}

// Walks `text` piece by piece: `ascii(at)` for an ASCII character that no
// combining mark follows, `other(piece, begin, end)` for anything else (a
// character with the marks that follow it, up to the next normalisation
// boundary, so that NFKC composes what belongs together). False when the
// text is not valid UTF-8.
template <typename Ascii, typename Other>
bool for_each_piece(std::string_view text, Ascii&& ascii, Other&& other) {
  const icu::Normalizer2& normalizer = nfkc();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Whether a piece may end before `at`: the end, ASCII, or a character with
  // a boundary before it. Sets `valid` false on ill-formed UTF-8.
  bool valid = true;
  auto boundary_at = [&](int32_t at) {
    if (at >= length || bytes[at] < 0x80) return true;
    int32_t probe = at;
    UChar32 c = 0;
    U8_NEXT(bytes, probe, length, c);
    if (c < 0) {
      valid = false;
      return true;
    }
    return normalizer.hasBoundaryBefore(c) != 0;
  };
  int32_t i = 0;
  while (i < length && valid) {
    const int32_t begin = i;
    if (bytes[i] < 0x80) {
      ++i;
      if (boundary_at(i)) {
        if (!valid) return false;
        ascii(static_cast<std::size_t>(begin));
        continue;
      }
    } else {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) return false;
    }
    while (!boundary_at(i)) {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
    }
    if (!valid) return false;
    other(text.substr(begin, i - begin), static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
  return valid;
}

bool one_character(std::string_view s) {
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return !s.empty() && c >= 0 && static_cast<std::size_t>(i) == s.size();
}

Error not_utf8() { return Error("The text is not valid UTF-8", ErrorKind::InvalidData); }

}  // namespace

Result<FoldedView> FoldedView::of(std::string_view text) {
  FoldedView view;
  view.folded_.reserve(text.size());
  view.pieces_.reserve(text.size() / 8 + 16);
  // A transcript uses few characters beyond ASCII, over and over: each is
  // folded once. A character that folds into one character of the same
  // length ("ş", "Ş") maps byte for byte and joins the run around it.
  struct Folded {
    std::string text;
    bool byte_for_byte;
  };
  std::unordered_map<std::string_view, Folded> folded_pieces;
  bool valid = for_each_piece(
      text, [&](std::size_t at) { view.add(std::string_view(&text[at], 1), {at, at + 1}, true, true); },
      [&](std::string_view piece, std::size_t begin, std::size_t end) {
        auto it = folded_pieces.find(piece);
        if (it == folded_pieces.end()) {
          std::string folded = fold_piece(piece);
          const bool same_shape = folded.size() == piece.size() && one_character(piece) && one_character(folded);
          it = folded_pieces.emplace(piece, Folded{std::move(folded), same_shape}).first;
        }
        view.add(it->second.text, {begin, end}, it->second.byte_for_byte);
      });
  if (!valid) return std::unexpected(not_utf8());
  return view;
}

Result<std::string> FoldedView::fold(std::string_view text) {
  std::string out;
  bool valid = for_each_piece(
      text, [&](std::size_t at) { out.push_back(ascii_lower(text[at])); },
      [&](std::string_view piece, std::size_t, std::size_t) { out.append(fold_piece(piece)); });
  if (!valid) return std::unexpected(not_utf8());
  return out;
}

void FoldedView::add(std::string_view folded, Span source, bool byte_for_byte, bool lower_ascii) {
  if (folded.empty()) return;
  if (!byte_for_byte || pieces_.empty() || !pieces_.back().byte_for_byte || pieces_.back().source.end != source.begin) {
    pieces_.push_back({folded_.size(), source, byte_for_byte});
  } else {
    pieces_.back().source.end = source.end;
  }
  if (lower_ascii) {
    for (char c : folded) folded_.push_back(ascii_lower(c));
  } else {
    folded_.append(folded);
  }
}

void FoldedView::copy_from(const FoldedView& old, std::size_t& cursor, std::size_t begin, std::size_t end,
                           std::size_t to) {
  const auto& pieces = old.pieces_;
  while (cursor < pieces.size() && pieces[cursor].source.end <= begin) ++cursor;
  for (std::size_t i = cursor; i < pieces.size() && pieces[i].source.begin < end; ++i) {
    const Piece& p = pieces[i];
    const std::size_t folded_end = i + 1 < pieces.size() ? pieces[i + 1].folded_begin : old.folded_.size();
    if (p.byte_for_byte) {
      const std::size_t from = std::max(p.source.begin, begin);
      const std::size_t until = std::min(p.source.end, end);
      add(std::string_view(old.folded_).substr(p.folded_begin + (from - p.source.begin), until - from),
          {to + (from - begin), to + (until - begin)}, true);
    } else {
      add(std::string_view(old.folded_).substr(p.folded_begin, folded_end - p.folded_begin),
          {to + (p.source.begin - begin), to + (p.source.end - begin)}, false);
    }
  }
}

FoldedView FoldedView::replaced(const std::vector<Span>& spans, std::string_view placeholder) const {
  FoldedView out;
  out.folded_.reserve(folded_.size());
  out.pieces_.reserve(pieces_.size() + spans.size() + 1);
  const std::size_t length = pieces_.empty() ? 0 : pieces_.back().source.end;
  std::size_t cursor = 0;
  std::size_t copied = 0;  // original bytes before this are done
  std::size_t at = 0;      // the length of the new text so far
  for (const Span& span : spans) {
    out.copy_from(*this, cursor, copied, span.begin, at);
    at += span.begin - copied;
    out.add(placeholder, {at, at + placeholder.size()}, true, true);
    at += placeholder.size();
    copied = span.end;
  }
  out.copy_from(*this, cursor, copied, std::max(length, copied), at);
  return out;
}

FoldedView FoldedView::rewritten(const std::vector<Rewrite>& rewrites) const {
  if (rewrites.empty()) return *this;
  FoldedView out;
  out.folded_.reserve(folded_.size());
  out.pieces_.reserve(pieces_.size() + 2 * rewrites.size());
  auto piece_end = [&](std::size_t i) { return i + 1 < pieces_.size() ? pieces_[i + 1].folded_begin : folded_.size(); };
  std::size_t piece = 0;
  auto copy = [&](std::size_t from, std::size_t until) {
    while (piece < pieces_.size() && piece_end(piece) <= from) ++piece;
    for (std::size_t i = piece; i < pieces_.size() && pieces_[i].folded_begin < until; ++i) {
      const Piece& p = pieces_[i];
      const std::size_t a = std::max(p.folded_begin, from);
      const std::size_t b = std::min(piece_end(i), until);
      if (a >= b) continue;
      if (p.byte_for_byte) {
        out.add(std::string_view(folded_).substr(a, b - a),
                {p.source.begin + (a - p.folded_begin), p.source.begin + (b - p.folded_begin)}, true);
      } else {
        out.add(std::string_view(folded_).substr(a, b - a), p.source, false);
      }
    }
  };
  std::size_t at = 0;
  for (const Rewrite& r : rewrites) {
    copy(at, r.begin);
    if (r.end > r.begin) out.add(r.text, original(r.begin, r.end), false);
    at = r.end;
  }
  copy(at, folded_.size());
  return out;
}

Span FoldedView::original(std::size_t begin, std::size_t end) const {
  auto piece_at = [&](std::size_t offset) {
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](std::size_t value, const Piece& p) { return value < p.folded_begin; });
    return std::prev(it);
  };
  const auto first = piece_at(begin);
  const auto last = piece_at(end - 1);
  return {first->byte_for_byte ? first->source.begin + (begin - first->folded_begin) : first->source.begin,
          last->byte_for_byte ? last->source.begin + (end - last->folded_begin) : last->source.end};
}

}  // namespace pelko::summary
