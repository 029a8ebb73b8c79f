#pragma once
// Written forms of personal data and of the user's own terms as a transcript
// holds them, for the tests that check what reaches a provider with
// redaction on: each form's `hidden` fragments must not reach it, and the
// plain prose in `kept` must reach it exactly as written.

#include <string>
#include <vector>

namespace pelko::testing {

struct RedactionForm {
  const char* what;
  std::string text;
  std::vector<std::string> hidden;
};

// The custom terms the forms below are written against.
inline const std::vector<std::string> kRedactionTerms = {"Project Kite", "izmir", "Zoë", "Acme"};

inline const std::vector<RedactionForm> kRedactionForms = {
    {"IBAN in groups of four", "pay GB82 WEST 1234 5698 7654 32 today", {"GB82", "5698 7654"}},
    {"card with dots", "card 4111.1111.1111.1111 ok", {"4111.1111"}},
    {"card with slashes", "card 5500/0000/0000/0004 ok", {"5500/0000"}},
    {"card with double spaces", "card 4012  8888  8888  1881 ok", {"4012  8888"}},
    {"card glued to a word", "card4242424242424242ok", {"4242424242"}},
    {"card across a line break", "amex 3782 822463\n10005 ok", {"822463"}},
    {"phone without separators", "call 05321234567 now", {"05321234567"}},
    {"phone with a slash", "call 030/1234567 now", {"1234567"}},
    {"term across a double space", "the Project  Kite plan", {"Kite"}},
    {"term across a line break", "the Project\nKite plan", {"Kite"}},
    {"term across a hyphen", "the Project-Kite plan", {"Kite"}},
    {"Turkish capitals", "meet in İZMİR soon", {"İZMİR"}},
    {"decomposed letters", "ask Zoe\u0308 first", {"Zoe\u0308"}},
    {"full-width digits", "card ４１１１１１１１１１１１１１１１ ok", {"４１１１"}},
    {"Arabic-Indic digits", "call +٩٠٥٣٢١٢٣٤٥٦٧ now", {"٩٠٥٣٢١"}},
    {"zero-width space in a number", "card 5105\u200b1051\u200b0510\u200b5100 ok", {"5105\u200b1051"}},
    {"zero-width joiner in a term", "from Ac\u200dme Ltd", {"Ac\u200dme"}},
    {"full-width at sign", "write anna＠example.com today", {"anna＠example"}},
    {"e-mail with accented letters", "write zoë.müller@exämple.de today", {"exämple"}},
};

// Plain prose beside the forms: it must arrive untouched.
inline const std::vector<std::string> kRedactionKept = {
    "On 15/01/2024 in room 12/4, version 1.2.3 of the 1990s plan sold 1500 units",
    "Izmit and Zoey are other names",
};

}  // namespace pelko::testing
