/*
 * Holds the shared test data for redaction as constant tables: texts with fragments that have to
 * disappear, custom terms those texts rely on, and ordinary sentences that have to survive. The
 * two larger tables pull against each other, so a change that catches more forms can be seen to
 * damage prose, and one that spares prose can be seen to let a form through. The term list belongs
 * with the forms: without "Kowalczyk" in it, nothing marks "Kowal" followed by "czyk" as private.
 * The tables are inline, so test programs that include them from several sources still hold one
 * copy of each.
 */
#pragma once
// Personal data and the user's own terms as transcripts hold them, for the
// tests that check what reaches a provider with redaction on: written forms,
// forms as speech-to-text writes what was said, and forms a pause cut across
// two segments. Each form's `hidden` fragments must not reach the provider;
// the plain prose in `kRedactionKept` must reach it exactly as written.
// A form or a line whose `known` is set is one redaction is known to miss or
// to change, and `known` says why; the tests report it and let it pass.

#include <string>
#include <vector>

namespace pelko::testing {

// One row of the table of forms, filled by position rather than by field name. The first two
// fields have the same type, as do the next two, so swapping either pair still compiles and
// quietly changes what is tested. A new field belongs at the end with a default value; put
// anywhere else, it shifts the values of the existing rows.
struct RedactionForm {
  // A label that tells the row apart from its neighbours, such as "phone cut in two" beside "phone
  // in words cut". The pointer refers to a string literal, which lives as long as the program, so
  // the row owns nothing here.
  const char* what;
  // The rows keep this in step with the number of segments: "written" and "spoken" rows have one,
  // "split" rows have two. A spoken form that is cut counts as "split", as "phone in words cut"
  // does. It is plain text and not an enum, so the compiler accepts a misspelt value.
  const char* shape;                  // "written", "spoken" or "split"
  // Order matters: the second text follows the first, and often only the two together make the
  // form. "call 030 12" and "34 567 tomorrow" give 030 1234567, while neither half is a full
  // number. Keep the comma between the two literals, since without it they join into one segment
  // and the cut is gone. Keep to one pair of braces too: a second pair around two literals would
  // select the string constructor that takes two iterators.
  std::vector<std::string> segments;  // one, or two for a form cut in two
  // Each fragment lies wholly inside one segment and copies its characters exactly, because a
  // fragment typed with a plain hyphen where the segment has an en dash could never be found and
  // would prove nothing. It need not be private from end to end: "34 567 tomorrow" is broken as
  // soon as the digits go, even if "tomorrow" stays. The neighbouring word also makes short pieces
  // distinct, as in "e yesterday", where "e" alone would match almost any text. Parts left out are
  // not demanded: for "peter.novak@" and "example.com please" only the name is listed.
  std::vector<std::string> hidden;
  // Null means that the row is held to its fragments strictly. Being last and having a default, it
  // can be left out, and none of the rows below sets it. Give the reason as text when a row needs
  // the exception, and take it out again once the form is caught, or a later miss would pass.
  const char* known = nullptr;
};

// One sentence that redaction has to leave alone. It has no list of fragments because the whole
// text is the expectation, and no segments because a sentence here stands by itself.
struct KeptLine {
  // Compared as a whole, so a changed space, comma or digit counts as damage. Many sentences are
  // near misses of a form above: "Model number 4839201934" has ten bare digits just like "call
  // 2125550199", and only the words around them tell the two apart. "Look at example.com" has an
  // "at" and a domain but no address, and the sentence that counts aloud to ten is a run of number
  // words that is no phone number. A new sentence is most useful when it sits as close to a form
  // as these do.
  std::string text;
  // Works as in the forms: null demands the exact text, and a reason excuses a sentence that is
  // known to be changed. No sentence below sets it.
  const char* known = nullptr;
};

// The custom terms the forms below are written against.
inline const std::vector<std::string> kRedactionTerms = {"Project Kite", "izmir",    "Zoë",
                                                         "Acme",         "Bluefin", "Kowalczyk"};

inline const std::vector<RedactionForm> kRedactionForms = {
    // Written forms.
    {"IBAN in groups of four", "written", {"pay GB82 WEST 1234 5698 7654 32 today"}, {"GB82", "5698 7654"}},
    {"IBAN with dots between groups", "written", {"to DE89.3704.0044.0532.0130.00 please"}, {"3704.0044"}},
    {"IBAN with Cyrillic look-alike letters", "written", {"account NL91 \u0410\u0412NA 0417 1643 00 ok"},
     {"0417 1643"}},
    {"IBAN in lower case with dashes", "written", {"to be68-5390-0754-7034 now"}, {"5390-0754"}},
    {"card with dots", "written", {"card 4111.1111.1111.1111 ok"}, {"4111.1111"}},
    {"card with a line break inside", "written", {"card 4012 8888\n8888 1881 ok"}, {"4012 8888"}},
    {"card with en dashes", "written", {"card 5555\u20135555\u20135555\u20134444 ok"}, {"5555\u20135555"}},
    {"card with minus signs", "written", {"card 6011\u22121111\u22121111\u22121117 ok"}, {"6011\u22121111"}},
    {"card grouped with commas", "written", {"the card is 4,242,424,242,424,242 ok"}, {"4,242,424"}},
    {"card with combining grapheme joiners", "written", {"card 3530\u034f1113\u034f3330\u034f0000 ok"},
     {"3530\u034f1113"}},
    {"card with variation selectors", "written", {"card 4000\ufe0f0566\ufe0f5566\ufe0f5556 ok"}, {"4000\ufe0f0566"}},
    {"card glued to a word", "written", {"card5105105105105100ok"}, {"5105105105"}},
    {"bare ten-digit phone number", "written", {"call 2125550199 tonight"}, {"2125550199"}},
    {"phone with a line break inside", "written", {"call +49 30\n9876 5432 later"}, {"9876 5432"}},
    {"phone with en dashes", "written", {"ring 020\u20137946\u20130958 soon"}, {"7946\u20130958"}},
    {"phone with minus signs", "written", {"call 0532\u2212123\u221245\u221267 now"}, {"123\u221245\u221267"}},
    {"phone with dots", "written", {"mobile 06.12.34.56.78 works"}, {"06.12.34"}},
    {"phone with a trunk prefix in brackets", "written", {"dial +44 (0)20 7946 0018 now"}, {"7946 0018"}},
    {"identity number with a hidden joiner", "written", {"id 12345678\u034f950 noted"}, {"12345678"}},
    {"identity number grouped with commas", "written", {"id 28,461,937,550 noted"}, {"28,461,937"}},
    {"e-mail with a Cyrillic letter", "written", {"mail \u0430nna.nowak@example.com now"}, {"nowak@example"}},
    {"e-mail in angle brackets", "written", {"from <zofia@example.pl> today"}, {"zofia"}},
    {"phone with an extension", "written", {"reach me at +1 (212) 555-0188 ext 12"}, {"555-0188"}},
    {"phone with the exit code in digits", "written", {"0049 30 23456789 is the office"}, {"23456789"}},
    {"IBAN with a space after the country", "written", {"IBAN: DE 75 5121 0800 1245 1261 99"}, {"5121 0800"}},
    {"term with Cyrillic look-alike letters", "written", {"from \u0410\u0441me Ltd"}, {"\u0410\u0441me"}},
    {"term with a Greek look-alike letter", "written", {"the Project \u039aite plan"}, {"\u039aite"}},
    {"term with a combining grapheme joiner", "written", {"the Blue\u034ffin team"}, {"Blue\u034ffin"}},
    // Spoken forms, as speech-to-text writes them.
    {"e-mail said in words", "spoken", {"write to anna dot kowalska at example dot org today"}, {"kowalska"}},
    {"e-mail half said", "spoken", {"it is ewa.kowalska at example.org yes"}, {"ewa.kowalska"}},
    {"e-mail with underscore said", "spoken", {"peter underscore novak at mail dot example dot com"}, {"novak"}},
    {"e-mail with (at) and (dot)", "spoken", {"send it to j.smith(at)example(dot)com please"}, {"j.smith"}},
    {"e-mail with [at] and [dot]", "spoken", {"write to marta [at] example [dot] de"}, {"marta"}},
    {"e-mail with dash said", "spoken", {"it's tom dash baker at example dot co dot uk"}, {"baker"}},
    {"e-mail with a plain name said", "spoken", {"reach lena at example dot com"}, {"lena at"}},
    {"e-mail with a dotted name said", "spoken", {"send it to john dot doe at gmail dot com"}, {"doe at"}},
    {"phone in words with commas", "spoken", {"my number is five five five, one two three, four five six seven"},
     {"five five five, one two three"}},
    {"phone with oh for zero", "spoken", {"call oh three oh, one two three four five six seven"},
     {"one two three four five six seven"}},
    {"phone with plus and tens", "spoken", {"plus four nine, thirty, eight seven six five four three two one"},
     {"eight seven six five four three two one"}},
    {"phone with double", "spoken", {"it is oh seven seven double oh, nine double oh one two three"},
     {"nine double oh one two three"}},
    {"phone in words mixed with digits", "spoken", {"call 040 eight eight seven six five four three"},
     {"eight eight seven six five four three"}},
    {"phone with plus and groups", "spoken", {"plus nine oh, five three two, one two three, four five, six seven"},
     {"five three two, one two three"}},
    {"phone with double oh for the exit code", "spoken", {"double oh four four, two oh seven nine four six, oh nine five eight"},
     {"two oh seven nine four six"}},
    {"card in words", "spoken", {"four one one one, one one one one, one one one one, one one one one"},
     {"four one one one, one one one one"}},
    {"card in words mixed with digits", "spoken", {"card five five oh oh, 0000 0000 0004 thanks"}, {"five five oh oh"}},
    {"card with fifteen digits in words", "spoken", {"three seven eight two, eight two two four six three, one oh oh oh five"},
     {"eight two two four six three"}},
    {"identity number in words", "spoken", {"my id is one zero zero zero zero zero zero zero one four six"},
     {"zero zero zero zero zero zero zero one four six"}},
    {"identity number in words and tens", "spoken", {"id two eight four six one nine three seven five fifty"},
     {"two eight four six one nine three seven five"}},
    {"IBAN with letters spelt out", "spoken",
     {"G B eight two W E S T one two three four five six nine eight seven six five four three two"},
     {"W E S T one two three four"}},
    {"IBAN read out with oh", "spoken",
     {"D E eight nine, three seven oh four, oh oh four four, oh five three two, oh one three oh, oh oh"},
     {"three seven oh four"}},
    {"phone with hyphens between the words", "spoken", {"it's oh-one-seven-six, two-three-four, five-six-seven-eight"},
     {"two-three-four, five-six"}},
    {"term spelt out", "spoken", {"that is K O W A L C Z Y K with a Z"}, {"K O W A L"}},
    {"term spelt out with dashes", "spoken", {"the client is a-c-m-e in Leeds"}, {"a-c-m-e"}},
    {"IBAN mixed with digits", "spoken", {"it is A T six one, 1904 3002 3457 3201"}, {"3002 3457"}},
    {"e-mail with (at) said around spaces", "spoken", {"mail olga (at) example (dot) net"}, {"olga"}},
    {"phone with triple", "spoken", {"the line is oh two oh, triple seven, one two three four"},
     {"triple seven, one two three four"}},
    // Forms a pause cut across two segments.
    {"e-mail cut after the at sign", "split", {"send it to peter.novak@", "example.com please"}, {"peter.novak"}},
    {"e-mail cut before the at sign", "split", {"write to marta.zielinska", "@example.pl soon"}, {"zielinska"}},
    {"e-mail cut before the dot", "split", {"mail jan.kos@example", ".de please"}, {"jan.kos"}},
    {"e-mail cut before a spoken dot", "split", {"it's lukas.meier@example", "dot ch"}, {"lukas.meier"}},
    {"e-mail half said, cut", "split", {"her address is irena.kowal at", "example dot org"}, {"irena.kowal"}},
    {"e-mail with spaces around the at sign, cut", "split", {"contact: sara.lind", "@ example.com"}, {"sara.lind"}},
    {"phone cut in two", "split", {"call 030 12", "34 567 tomorrow"}, {"030 12", "34 567 tomorrow"}},
    {"international phone cut", "split", {"my mobile is +90 532", "123 45 67"}, {"+90 532", "123 45 67"}},
    {"phone in brackets cut", "split", {"the office is (212) 555", "0147 in New York"}, {"(212) 555", "0147"}},
    {"phone with a trunk prefix cut", "split", {"reach me on +44 20", "7946 0321 any time"}, {"7946 0321"}},
    {"phone in words cut", "split", {"it is oh three oh, one two three", "four five six seven"},
     {"oh three oh, one two three", "four five six seven"}},
    {"card cut in two", "split", {"card 4111 1111", "1111 1111 please"}, {"4111 1111", "1111 1111"}},
    {"card cut in two groups", "split", {"the card 5500 0000", "0000 0004 expires"}, {"5500 0000", "0000 0004"}},
    {"card in words cut", "split", {"four oh one two, eight eight eight eight", "eight eight eight eight, one eight eight one"},
     {"four oh one two", "one eight eight one"}},
    {"identity number cut", "split", {"id 100000", "00146 noted"}, {"id 100000", "00146"}},
    {"IBAN cut in two", "split", {"pay ES91 2100 0418", "4502 0005 1332 by Friday"}, {"2100 0418", "4502 0005"}},
    {"IBAN print form cut", "split", {"FR14 2004 1010 0505", "0001 3M02 606 is theirs"}, {"2004 1010", "3M02 606"}},
    {"IBAN spelt out and cut", "split", {"N L nine one, A B N A", "oh four one seven, one six four three, oh oh"},
     {"A B N A", "one six four three"}},
    {"term cut between its words", "split", {"the Project", "Kite plan"}, {"the Project", "Kite plan"}},
    {"term cut inside a word", "split", {"we met Kowal", "czyk today"}, {"met Kowal", "czyk today"}},
    {"term cut at a syllable", "split", {"meeting in iz", "mir next week"}, {"in iz", "mir next"}},
    {"term cut in the middle", "split", {"the Blue", "fin team"}, {"the Blue", "fin team"}},
    {"spoken e-mail cut after the at", "split", {"mail tomas dot holm at", "example dot com"}, {"holm"}},
    {"e-mail cut after the dot of the name", "split", {"it's anna.", "kowalska@example.org"}, {"kowalska@example"}},
    {"phone cut after the country code", "split", {"call +49", "30 9876 5432 soon"}, {"9876 5432"}},
    {"phone with dashes cut", "split", {"fax 212-555", "-0123 please"}, {"212-555", "0123"}},
    {"phone in words cut after the area code", "split", {"it's two one two five five five", "oh one nine nine"},
     {"five five five", "oh one nine nine"}},
    {"card cut before its last group", "split", {"card 4000 0566 5566", "5556 ok"}, {"4000 0566", "5556 ok"}},
    {"IBAN cut after its country", "split", {"IBAN GB33", "BUKB 2020 1555 5555 55"}, {"2020 1555"}},
    {"term in lower case cut", "split", {"paid to Acm", "e yesterday"}, {"to Acm", "e yesterday"}},
    {"card with dashes cut", "split", {"card 5105-1051", "-0510-5100 ok"}, {"5105-1051", "0510-5100"}},
};

// Plain prose beside the forms: it must arrive untouched.
inline const std::vector<KeptLine> kRedactionKept = {
    {"We met on 15.03.2024 and again on 2024-03-15 to review the plan."},
    {"The budget for 2023-2024 was approved, the forecast covers 2025 - 2027."},
    {"Revenue reached 1.250.000,00 euro against 1 234 567 last year."},
    {"The growth rate was 3.14159 percent, rounded to 3.1."},
    {"We upgraded to version 10.4.12 and build 20240315 is in testing."},
    {"The server at 192.168.10.254 answers, the backup at 10.0.0.1 does not."},
    {"Order the book with ISBN 978-3-16-148410-0 for the library."},
    {"Invoice INV-2024-00173 is paid, invoice 2024-000173 is not."},
    {"Ticket 12-3456-7890 was closed yesterday."},
    {"Look at example.com for the public price list."},
    {"We meet at noon in room 12/4 on the third floor."},
    {"Oh, one more thing about the two options we discussed."},
    {"Twenty twenty-four was a good year for the team."},
    {"The amount of 12,500,000 dollars is in the report."},
    {"Temperature ranged from -12.5 to 30 degrees."},
    {"The meeting starts at 08:30 and ends at 17:45."},
    {"Postcode 10115 is in Berlin, not in Hamburg."},
    {"About 1500 people came, and 42 stayed for the workshop."},
    {"Our serial number 5012-3344-8821 shows up in the audit."},
    {"The reference code SN24-XK77-QL20 is on the label."},
    {"Between 1990 and 2024 the company grew tenfold."},
    {"The ratio was 3:2 and the score 21-19."},
    {"On 03/15/2024 the contract was signed."},
    {"Section 4.2.1 covers the exceptions."},
    {"Release 2.41.0.1234 fixed the crash."},
    {"The population is 8 336 817 according to the census."},
    {"We sold 1,234,567 units, up 12.5% from 1,097,393."},
    {"Model number 4839201934 is discontinued."},
    {"Chapter 7 starts on page 112."},
    {"She said oh well and moved on to item three."},
    {"The 2024-2025 season starts on 2024-09-01."},
    {"The GPS position was 52.5200, 13.4050 at the time."},
    {"Call me at five tomorrow, or at half past six."},
    {"One, two, three people raised their hands."},
    {"Version 1.2.3-beta.4 ships with 64 bit builds."},
    {"I'm at home today, Anna is at work, we meet at nine thirty."},
    {"The years 2021, 2022 and 2023 were fine, 3 to 4 hours a week."},
    {"He paid 1,299.99 dollars and 15 999 kr for it."},
    {"Flight LH 1234 leaves at 10.45 from gate B12."},
    {"Use port 8080 or 443 on host 10.1.2.3 for now."},
    {"The code 4-8-15-16-23-42 is from a show."},
    {"Counting aloud: one, two, three, four, five, six, seven, eight, nine, ten."},
    {"It costs $1,250,000.00 in total, in the 1995-96 season."},
    {"A 12-15% increase over 2019-2020 and 500 to 1,000 units by 12/31."},
};

}  // namespace pelko::testing
