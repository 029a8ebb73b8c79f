#pragma once
// The text redaction matches on: every way of writing the same letters or
// digits is brought to one form, and each byte of that form remembers which
// bytes of the original it came from, so a match can be cut out of the text
// as the user wrote it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::summary {

// A byte range [begin, end) of the original text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class FoldedView {
 public:
  // NFKC, full case folding, the Turkish capitals İ and dotted/dotless i as
  // "i", every default-ignorable code point (zero-width spaces and joiners,
  // soft hyphens, byte-order marks, the combining grapheme joiner, variation
  // selectors) dropped, every Unicode decimal digit as its ASCII digit, every
  // dash and minus sign as "-", and letters of other scripts drawn like Latin
  // ones as those Latin letters (their confusable skeleton). Fails
  // (InvalidData) when `text` is not valid UTF-8.
  static Result<FoldedView> of(std::string_view text);

  // The same folding for a text that is not mapped back (a custom term).
  static Result<std::string> fold(std::string_view text);

  const std::string& text() const { return folded_; }

  // The view of the text this view was made of with each of `spans`
  // (ascending, apart, each covering whole characters as `original` gives
  // them) replaced by `placeholder` (ASCII), made without folding again:
  // what is left of the text folds as it did.
  FoldedView replaced(const std::vector<Span>& spans, std::string_view placeholder) const;

  // A stretch of this view's text written another way: bytes [begin, end)
  // as `text` (a number said in words as its digits).
  struct Rewrite {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  // This view with each of `rewrites` (ascending, apart, each on whole
  // characters) applied. The new text still maps to the original: a match
  // that covers a rewritten stretch covers all the original characters it
  // came from.
  FoldedView rewritten(const std::vector<Rewrite>& rewrites) const;

  // The original bytes that produced folded bytes [begin, end), widened to
  // whole characters: a match that begins or ends inside what one original
  // character (or a letter with its combining marks) became covers all of it.
  Span original(std::size_t begin, std::size_t end) const;

 private:
  // A stretch of the folded text and the original bytes it came from. A
  // run of characters that each fold into one of the same length (all of
  // ASCII, most letters beyond) maps byte for byte and is one piece; any
  // other character (with its combining marks) is a piece of its own.
  struct Piece {
    std::size_t folded_begin;
    Span source;
    bool byte_for_byte;
  };
  // Appends `folded` (lowered first when `lower_ascii`) as coming from `source`.
  void add(std::string_view folded, Span source, bool byte_for_byte, bool lower_ascii = false);
  // Copies what folds the original bytes [begin, end) here, moved to start at
  // `to` in the new text.
  void copy_from(const FoldedView& old, std::size_t& cursor, std::size_t begin, std::size_t end, std::size_t to);

  std::string folded_;
  std::vector<Piece> pieces_;  // by folded_begin, each non-empty
};

}  // namespace pelko::summary
