/*
 * Checks that personal data and custom terms are replaced by placeholders while the text around
 * them comes back byte for byte. A RedactionConfig chooses what applies, and redact_text runs it
 * over one string while redact_segments runs it over a list of transcript pieces, where a match
 * may cross from one piece into the next. Both return either the output or an error, so the tests
 * check for a value before reading it. A shared table of forms is run twice, first form by form
 * and then as one long transcript, to catch matches that arise only between neighbours.
 */
#include "summary/redaction/redaction.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "support/redaction_forms.hpp"

namespace pelko::summary {
namespace {

// The fields in order are the main switch, the built-in patterns and the custom terms. With the
// first one false the other two have no effect.
RedactionConfig defaults_only() { return {true, true, {}}; }
RedactionConfig terms_only(std::vector<std::string> terms) { return {true, false, std::move(terms)}; }

struct Case {
  const char* what;
  // Each row carries its own config, so built-in patterns and custom terms can be tested apart;
  // the last row has both on to show their order.
  RedactionConfig config;
  std::string input;
  // Only the matched stretch changes. In "(212) 555.0199" the match starts at the first digit, so
  // the opening bracket stays and the closing one is swallowed. A soft hyphen after a term stays
  // as well, while a zero-width space inside it goes with the match.
  std::string expected;
};

// The rows also fix how the rules interact. A card must pass Luhn: 4111111111111111 sums to 30, a
// multiple of ten, but with a final 2 the sum is 31 and it stays. A grouped IBAN with a bad
// checksum falls through to the phone rule, which takes its 14 trailing digits. Terms run last and
// see the placeholders, so the term "card" turns [CARD] into [[REDACTED]].
TEST(RedactText, PatternTable) {
  // Digits without separators are a phone number here only after a plus or with a leading 0, so
  // 5321234567 stays and 05321234567 goes. With separators, seven to fifteen digits are enough,
  // unless they read as a date. Terms ignore case but not accents: "Zoë" matches ZOË and not Zoe.
  const std::vector<Case> cases = {
      {"disabled leaves everything", {false, true, {"Acme"}}, "anna@example.com 4111111111111111 Acme",
       "anna@example.com 4111111111111111 Acme"},
      {"blank terms without defaults change nothing", terms_only({"", "  "}), "Acme 4111111111111111",
       "Acme 4111111111111111"},
      {"e-mail inside a sentence", defaults_only(), "Write to anna.k+notes@example.co.uk today.",
       "Write to [EMAIL] today."},
      {"card passing Luhn", defaults_only(), "card 4111111111111111 ok", "card [CARD] ok"},
      {"card in groups of four with spaces", defaults_only(), "4111 1111 1111 1111", "[CARD]"},
      {"card in groups of four with hyphens", defaults_only(), "4111-1111-1111-1111", "[CARD]"},
      {"card failing Luhn stays", defaults_only(), "card 4111111111111112 ok", "card 4111111111111112 ok"},
      {"card with double spaces", defaults_only(), "4111  1111  1111  1111", "[CARD]"},
      {"identity number with both check digits", defaults_only(), "id 10000000146.", "id [ID]."},
      {"identity number with a wrong check digit stays", defaults_only(), "id 10000000147.", "id 10000000147."},
      {"identity number with a wrong first check digit stays", defaults_only(), "10000000156", "10000000156"},
      {"twelve digits after a plus", defaults_only(), "call +905321234567 now", "call [PHONE] now"},
      {"ten bare digits stay", defaults_only(), "ref 5321234567", "ref 5321234567"},
      {"eleven digits in spaced groups", defaults_only(), "0532 123 45 67", "[PHONE]"},
      {"seven digits with a hyphen", defaults_only(), "123-4567", "[PHONE]"},
      {"six digits are too few", defaults_only(), "12-3456", "12-3456"},
      {"fifteen digits with spaces", defaults_only(), "123 456 789 012 345", "[PHONE]"},
      {"sixteen digits failing Luhn are too many", defaults_only(), "1234 5678 9012 3456", "1234 5678 9012 3456"},
      {"parentheses and dots separate", defaults_only(), "(212) 555.0199", "([PHONE]"},
      {"a hyphenated date is no phone number", defaults_only(), "on 2024-01-15 we met", "on 2024-01-15 we met"},
      {"Arabic-Indic digits count", defaults_only(), "call +٩٠٥٣٢١٢٣٤٥٦٧ now", "call [PHONE] now"},
      {"IBAN upper case", defaults_only(), "pay GB82WEST12345698765432.", "pay [IBAN]."},
      {"IBAN lower case", defaults_only(), "pay gb82west12345698765432.", "pay [IBAN]."},
      {"IBAN in print format", defaults_only(), "to GB82 WEST 1234 5698 7654 32 today", "to [IBAN] today"},
      {"grouped IBAN failing its checksum is no IBAN", defaults_only(), "GB00 WEST 1234 5698 7654 32",
       "GB00 WEST [PHONE]"},
      {"card with dots", defaults_only(), "4111.1111.1111.1111", "[CARD]"},
      {"card with slashes", defaults_only(), "4111/1111/1111/1111", "[CARD]"},
      {"card glued to words", defaults_only(), "card4111111111111111ok", "card[CARD]ok"},
      {"card across a line break", defaults_only(), "4111 1111\r\n1111 1111 thanks", "[CARD] thanks"},
      {"card followed by a year", defaults_only(), "4111 1111 1111 1111 2024", "[CARD] 2024"},
      {"card in full-width digits", defaults_only(), "４１１１１１１１１１１１１１１１", "[CARD]"},
      {"card with a zero-width space inside", defaults_only(), "4111\u200b1111 1111\u20601111", "[CARD]"},
      {"phone without separators", defaults_only(), "call 05321234567 now", "call [PHONE] now"},
      {"phone with a slash", defaults_only(), "call 030/1234567 now", "call [PHONE] now"},
      {"phone with a slash and spaces", defaults_only(), "0532/123 45 67", "[PHONE]"},
      {"full-width at sign", defaults_only(), "anna＠example.com", "[EMAIL]"},
      {"e-mail with accented letters", defaults_only(), "mail zoë.müller@exämple.de now", "mail [EMAIL] now"},
      {"only the match is replaced, the rest stays as written", defaults_only(),
       "Ｈｅｌｌｏ Zoe\u0308 ４１１１ 1111 1111 1111 İZMİR", "Ｈｅｌｌｏ Zoe\u0308 [CARD] İZMİR"},
      {"a date with slashes stays", defaults_only(), "on 15/01/2024 and 2024/1/15 we met",
       "on 15/01/2024 and 2024/1/15 we met"},
      {"prose with small numbers stays", defaults_only(),
       "In 2023 we sold 1500 units in room 12/4, version 1.2.3, the 1990s, 3 x 4",
       "In 2023 we sold 1500 units in room 12/4, version 1.2.3, the 1990s, 3 x 4"},
      {"words with letters beyond ASCII stay", defaults_only(), "Straße İZMİR Zoë ﬁne déjà-vu",
       "Straße İZMİR Zoë ﬁne déjà-vu"},
      {"longer term wins, any case", terms_only({"Acme", "Acme Corp"}), "Acme Corp and ACME",
       "[REDACTED] and [REDACTED]"},
      {"terms match inside words", terms_only({"Acme"}), "Acmeville", "[REDACTED]ville"},
      {"terms are literal", terms_only({"R&D (phase 2)", "a.c"}), "R&D (phase 2) abc a.c",
       "[REDACTED] abc [REDACTED]"},
      {"terms are trimmed", terms_only({"  Project Kite\t"}), "the project kite plan", "the [REDACTED] plan"},
      {"Unicode case folding", terms_only({"çağlar"}), "ÇAĞLAR said", "[REDACTED] said"},
      {"term across a double space", terms_only({"Project Kite"}), "the project  kite plan", "the [REDACTED] plan"},
      {"term across a line break", terms_only({"Project Kite"}), "the Project\nKite plan", "the [REDACTED] plan"},
      {"term across a hyphen", terms_only({"Project Kite"}), "the Project-Kite plan", "the [REDACTED] plan"},
      {"hyphenated term across a space", terms_only({"Jean-Luc"}), "jean luc said", "[REDACTED] said"},
      {"Turkish capitals", terms_only({"izmir"}), "İZMİR'de ve Izmir", "[REDACTED]'de ve [REDACTED]"},
      {"dotless i", terms_only({"ışık"}), "IŞIK geldi", "[REDACTED] geldi"},
      {"full case folding", terms_only({"straße"}), "STRASSE 5", "[REDACTED] 5"},
      {"decomposed letters", terms_only({"Zoë"}), "Zoe\u0308 and ZOË said", "[REDACTED] and [REDACTED] said"},
      {"zero-width character inside a term", terms_only({"Acme"}), "Ac\u200bme\u00ad", "[REDACTED]\u00ad"},
      {"full-width term", terms_only({"acme"}), "ＡＣＭＥ", "[REDACTED]"},
      {"similar words stay", terms_only({"izmir", "Zoë"}), "Izmit Zoe Zoey izmi r", "Izmit Zoe Zoey izmi r"},
      {"terms run after the placeholders", {true, true, {"card"}}, "4111111111111111", "[[REDACTED]]"},
  };
  for (const Case& c : cases) {
    auto out = redact_text(c.input, c.config);
    // Stops at the first error, because the next line reads the output.
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().long_form();
    EXPECT_EQ(*out, c.expected) << c.what;
  }
}

// The table of written, spoken and split forms, segment by segment as a
// transcript holds them: every fragment of every form is hidden, and every
// line of prose comes back as it went in. Prints what was caught, leaked and
// changed; only what the table explains may leak or change.
TEST(RedactSegments, FormsAreHiddenAndProseIsKept) {
  using pelko::testing::kRedactionForms;
  using pelko::testing::kRedactionKept;
  const RedactionConfig config{true, true, pelko::testing::kRedactionTerms};
  int caught = 0, leaked = 0, changed = 0;
  std::string note;
  for (const auto& form : kRedactionForms) {
    // The views only borrow the table's text, which outlives the call.
    std::vector<std::string_view> in(form.segments.begin(), form.segments.end());
    auto out = redact_segments(in, config);
    ASSERT_TRUE(out.has_value()) << form.what << ": " << out.error().long_form();
    ASSERT_EQ(out->size(), in.size()) << form.what;
    std::string joined;
    // The line break keeps the end of one segment from joining the start of the next, so a
    // fragment without a break in it is found only inside a single segment.
    for (const auto& s : *out) joined += s + "\n";
    bool leak = false;
    // One surviving fragment is enough to count the whole form as leaked.
    for (const auto& fragment : form.hidden) leak = leak || joined.find(fragment) != std::string::npos;
    if (leak) {
      ++leaked;
      note += fmt::format("  leaked ({}) {}: {}{}\n", form.shape, form.what, joined,
                          form.known ? std::string(" -- ") + form.known : "");
      // A form whose known text is set is an explained leak: it is counted and printed but does
      // not fail the test. Without that text the leak is a failure.
      EXPECT_TRUE(form.known) << form.what << " reached the output: " << joined;
    } else {
      ++caught;
    }
  }
  for (const auto& line : kRedactionKept) {
    auto out = redact_text(line.text, config);
    ASSERT_TRUE(out.has_value()) << line.text;
    // Prose must come back exactly as written, so even a changed space counts.
    if (*out != line.text) {
      ++changed;
      note += fmt::format("  changed: {} -> {}{}\n", line.text, *out, line.known ? std::string(" -- ") + line.known : "");
      EXPECT_TRUE(line.known) << line.text << " became " << *out;
    }
  }
  // Printed on passing runs too, so a change in the number of explained leaks can be seen.
  std::printf("forms: %d caught, %d leaked; prose: %zu lines, %d changed\n%s", caught, leaked, kRedactionKept.size(),
              changed, note.c_str());
}

// The same table as one transcript, each form's parts and each line of prose
// a segment, in the table's order: neighbours that have nothing to do with
// each other must not make a match of their own.
TEST(RedactSegments, FormsSideBySideInOneTranscript) {
  using pelko::testing::kRedactionForms;
  using pelko::testing::kRedactionKept;
  const RedactionConfig config{true, true, pelko::testing::kRedactionTerms};
  // Forms go in first and prose second; the loops below read the output in this same order.
  std::vector<std::string_view> in;
  for (const auto& form : kRedactionForms) {
    for (const auto& part : form.segments) in.push_back(part);
  }
  for (const auto& line : kRedactionKept) in.push_back(line.text);
  auto out = redact_segments(in, config);
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  // Must hold before the loops below, which index the output without a bounds check.
  ASSERT_EQ(out->size(), in.size());
  std::size_t at = 0;
  for (const auto& form : kRedactionForms) {
    std::string joined;
    // Moves the shared position past all parts of the form, including a form whose leak is
    // explained, so the next form starts at its own first segment.
    for (std::size_t i = 0; i < form.segments.size(); ++i) joined += (*out)[at++] + "\n";
    for (const auto& fragment : form.hidden) {
      if (!form.known) { EXPECT_EQ(joined.find(fragment), std::string::npos) << form.what << ": " << joined; }
    }
  }
  for (const auto& line : kRedactionKept) {
    if (!line.known) { EXPECT_EQ((*out)[at], line.text); }
    // Stands outside the condition so that a skipped line still uses up its place in the output.
    ++at;
  }
}

// Splitting keeps the segments apart: each gets its own placeholder for its
// part of a match, a segment nothing touched comes back as it was, and the
// number of segments never changes.
TEST(RedactSegments, EachSegmentKeepsItsOwnPart) {
  const RedactionConfig config{true, true, {"Project Kite"}};
  // Neither half is a phone number alone: "030 12" and "34 567" have five digits each, below the
  // minimum of seven. Joined they have ten, so both parts are hidden. The project name is likewise
  // found only across the border.
  auto out = redact_segments({"call 030 12", " 34 567 tomorrow", "nothing here", "the Project", "Kite plan"}, config);
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  // The space that opened the second segment is kept, since a placeholder covers only its own
  // segment's part of the match.
  EXPECT_EQ(*out, (std::vector<std::string>{"call [PHONE]", " [PHONE] tomorrow", "nothing here", "the [REDACTED]",
                                            "[REDACTED] plan"}));
  // These two pieces would form a number if joined, so their return unchanged shows that the
  // switch is obeyed.
  auto off = redact_segments({"030 12", "34 567"}, {false, true, {}});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, (std::vector<std::string>{"030 12", "34 567"}));
  // An empty list is valid input and gives an empty list, not an error.
  auto none = redact_segments({}, config);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(RedactText, ActiveOnlyWhenSomethingWouldBeApplied) {
  EXPECT_FALSE(redaction_active({false, true, {"x"}}));
  // The ideographic space counts as blank too, so a list of such terms is the same as no terms.
  EXPECT_FALSE(redaction_active(terms_only({" ", "\u3000"})));
  EXPECT_TRUE(redaction_active(terms_only({" x "})));
  EXPECT_TRUE(redaction_active(defaults_only()));
}

// Text the user asked to hide must never leave unredacted because the
// engine could not handle a term or the text: each of these is an error.
TEST(RedactText, WhatCannotBeMatchedIsAnErrorNotASkip) {
  // The byte 0xFF cannot occur in UTF-8. One such term fails the whole call, although "secret" by
  // itself could have been matched.
  auto bad_term = redact_text("secret", terms_only({"secret", "\xff"}));
  ASSERT_FALSE(bad_term.has_value());
  EXPECT_EQ(bad_term.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(bad_term.error().long_form().find("Custom redaction terms cannot be matched"), std::string::npos);

  // Far beyond the compiled-size limit of the pattern engine.
  std::vector<std::string> many;
  // The terms all differ, so dropping duplicates could not shrink the list.
  for (int i = 0; i < 40000; ++i) many.push_back("term" + std::to_string(i));
  // The text holds one of the listed terms, so output without an error would either leak it or
  // hide that the list was cut short.
  auto too_many = redact_text("term1", terms_only(many));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().long_form().find("Custom redaction terms cannot be matched"), std::string::npos);

  // 0xC3 opens a two-byte character that never ends. The address before it is well formed, yet no
  // partly redacted text is returned.
  auto bad_text = redact_text("mail a@b.cd \xc3", defaults_only());
  ASSERT_FALSE(bad_text.has_value());
  // The same broken byte with the built-in patterns off: custom terms alone must report it as
  // well.
  auto bad_text_terms = redact_text("secret \xc3", terms_only({"secret"}));
  ASSERT_FALSE(bad_text_terms.has_value());

  // Nothing to apply: the text is handed back as it came, valid or not.
  auto off = redact_text("a@b.cd \xc3", {false, true, {}});
  ASSERT_TRUE(off.has_value());
  // With redaction switched off the broken byte is no error, and the address stays readable.
  EXPECT_EQ(*off, "a@b.cd \xc3");
}

}  // namespace
}  // namespace pelko::summary
