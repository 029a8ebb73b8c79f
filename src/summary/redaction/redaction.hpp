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
//   e-mail addresses          -> "[EMAIL]"  also with letters beyond ASCII
//   IBANs                     -> "[IBAN]"   compact, or in groups of four when
//                                           the checksum holds
//   payment-card numbers      -> "[CARD]"   only when the Luhn check digit holds
//   Turkish identity numbers  -> "[ID]"     only when both check digits hold
//   phone numbers             -> "[PHONE]"  7 to 15 digits, with a separator or a
//                                           leading "+", or 10 or more opening with 0
// Digit groups of a card may be parted by any short run of spaces, dots,
// slashes, dashes or a line break; a number glued to a word still counts.
// Then every custom term, trimmed of Unicode white space, is replaced by
// "[REDACTED]" wherever it occurs, whatever its case, also inside longer words
// and inside the placeholders above, its words parted by any run of white
// space or dashes; where two terms match at one place the longer one wins.

#include <string>
#include <string_view>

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

}  // namespace pelko::summary
