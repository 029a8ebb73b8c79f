#pragma once
// Scrubbing personal data and user-listed words from transcript text before
// it is stored as summary input or sent to a language model.
//
// Matching reads a folded view of the text (folded_view.hpp: NFKC, full case
// folding, format characters dropped, every decimal digit as ASCII), and each
// match replaces the original characters it came from; the rest of the text
// is kept exactly as written.
//
// With the default patterns on, these are replaced, in this order, each pass
// reading the output of the one before:
//   e-mail addresses          -> "[EMAIL]"  also with letters beyond ASCII, and
//                                           said in words ("anna at example
//                                           dot org", "(at)", "underscore")
//   IBANs                     -> "[IBAN]"   compact, or in groups (spaces,
//                                           dots, dashes, letters spelt one by
//                                           one) when the checksum and the
//                                           country's length hold
//   payment-card numbers      -> "[CARD]"   only when the Luhn check digit holds
//   Turkish identity numbers  -> "[ID]"     only when both check digits hold
//   phone numbers             -> "[PHONE]"  as phone_numbers.hpp tells them
//                                           from dates, amounts, versions and
//                                           reference numbers
// Numbers said in words ("oh three oh, double five") are matched as their
// digits (spoken_forms.hpp). Digit groups of a card may be parted by any
// short run of spaces, dots, commas, slashes, dashes or a line break; a
// number glued to a word still counts. Letters of other scripts drawn like
// Latin ones match as those letters (folded_view.hpp).
// Then every custom term, trimmed of Unicode white space, is replaced by
// "[REDACTED]" wherever it occurs, whatever its case, also inside longer words
// and inside the placeholders above, its words parted by any run of white
// space or dashes, a word of three letters or more also spelt out letter by
// letter ("K O W A L C Z Y K", "a-c-m-e"); where two terms match at one place
// the longer one wins.

#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/settings_documents.hpp"
#include "platform/base/result.hpp"

namespace pelko::summary {

using database::repositories::RedactionConfig;

// Whether `redact_text` would change anything at all: redaction is enabled
// and either the default patterns are on or a custom term is not blank.
// Callers log their own line only when this holds.
bool redaction_active(const RedactionConfig& config);

// The text with the policy applied; the text unchanged when the policy is
// not active. Pure and safe to call from any thread at once.
//
// Fails (kind InvalidData) rather than hand back text that still holds what
// the user asked to hide: when the text is not valid UTF-8, when a custom
// term cannot be turned into a pattern (invalid UTF-8, or a list beyond the
// engine's limits), or when the engine gives up on a search. Nothing is
// ever skipped silently.
Result<std::string> redact_text(std::string_view text, const RedactionConfig& config);

// The texts of consecutive transcript segments, in order, with the policy
// applied as to one text that reads them one after the other, a line each
// (as a model reads them): what a pause cut in two ("peter.novak@" |
// "example.com", "030 12" | "34 567", a term's two words) is found across the
// cut, and each segment's part of it is replaced by the placeholder in that
// segment. One text per segment comes back, in the same order; a segment
// nothing touched comes back as it was. Fails as `redact_text` does.
Result<std::vector<std::string>> redact_segments(const std::vector<std::string_view>& texts,
                                                 const RedactionConfig& config);

}  // namespace pelko::summary
