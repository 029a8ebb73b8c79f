#include "summary/redaction/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "summary/redaction/folded_view.hpp"

namespace pelko::summary {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Compiles in UTF and UCP mode, so that \d, \b and case folding are Unicode's.
// JIT speeds up the built-in passes over long transcripts; where the machine
// offers no JIT the interpreter gives the same answers.
Result<Code> compile(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
  if (!code) {
    return std::unexpected(Error(fmt::format("{} at offset {}", pcre2_message(error_code), error_offset),
                                 ErrorKind::InvalidData));
  }
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

using Check = bool (*)(std::string_view match);

template <typename F>
void for_each_ascii_digit(std::string_view text, F&& f) {
  for (char c : text) {
    if (c >= '0' && c <= '9') f(c - '0');
  }
}

bool luhn_valid(std::string_view match) {
  std::vector<int> digits;
  for_each_ascii_digit(match, [&](int d) { digits.push_back(d); });
  int total = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it;
    if (doubled) d = d >= 5 ? 2 * d - 9 : 2 * d;
    total += d;
    doubled = !doubled;
  }
  return !digits.empty() && total % 10 == 0;
}

bool national_id_valid(std::string_view match) {
  std::vector<int> d;
  for_each_ascii_digit(match, [&](int digit) { d.push_back(digit); });
  if (d.size() != 11 || d[0] == 0) return false;
  int odd = d[0] + d[2] + d[4] + d[6] + d[8];
  int even = d[1] + d[3] + d[5] + d[7];
  int first_ten = 0;
  for (int i = 0; i < 10; ++i) first_ten += d[i];
  return d[9] == (7 * odd - even + 70) % 10 && d[10] == first_ten % 10;
}

// A slash-separated date ("15/01/2024", "2024/1/15") is prose, not a number
// to hide; phone numbers are written with slashes ("030/1234567") but never in
// that shape.
bool slashed_date(std::string_view match) {
  static const Code date = [] {
    auto code = compile(R"(^(?:\d{1,2}/\d{1,2}/\d{2,4}|\d{4}/\d{1,2}/\d{1,2})$)");
    if (!code) std::abort();
    return std::move(*code);
  }();
  MatchData data(pcre2_match_data_create_from_pattern(date.get(), nullptr));
  return data && pcre2_match(date.get(), reinterpret_cast<PCRE2_SPTR>(match.data()), match.size(), 0, 0,
                             data.get(), nullptr) >= 0;
}

// 7 to 15 digits, written as a phone number is: with a leading "+", with a
// separator between groups, or as one run of at least ten digits that opens
// with the trunk prefix 0. A bare run without it stays: in prose that is an
// order or a reference number far more often than a phone number.
bool phone_valid(std::string_view match) {
  int digits = 0;
  for_each_ascii_digit(match, [&](int) { ++digits; });
  if (digits < 7 || digits > 15) return false;
  if (match.starts_with('+')) return true;
  bool separated = static_cast<std::size_t>(digits) != match.size();
  if (!separated) return digits >= 10 && match.starts_with('0');
  return !slashed_date(match);
}

// ISO 13616: the country code and check digits moved to the end, letters as
// 10..35, the whole number modulo 97 is 1.
bool iban_valid(std::string_view match) {
  std::string compact;
  for (char c : match) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) compact.push_back(c);
  }
  if (compact.size() < 15 || compact.size() > 34) return false;
  std::string rearranged = compact.substr(4) + compact.substr(0, 4);
  int remainder = 0;
  for (char c : rearranged) {
    int value = c <= '9' ? c - '0' : c - 'a' + 10;
    remainder = (value >= 10 ? remainder * 100 : remainder * 10) + value;
    remainder %= 97;
  }
  return remainder == 1;
}

struct BuiltIn {
  const char* name;
  const char* pattern;
  const char* placeholder;
  Check check;  // null: every match is replaced
};

// The patterns read the folded view (see folded_view.hpp): lower case, ASCII
// digits, no format characters. Digit groups may be parted by any short run
// of separators, a line break included: a number read out or copied from a
// page arrives in all of those shapes. Digits glued to letters still count
// ("card4111..."); only a digit right before or after ends a number.
#define PELKO_DIGIT_SEPARATORS R"([\s./\p{Pd}]{0,3})"
constexpr BuiltIn kBuiltIns[] = {
    {"EMAIL_RE", R"(\b[\w.%+-]+@[\w.-]+\.\p{L}{2,}\b)", "[EMAIL]", nullptr},
    {"IBAN_RE", R"(\b[a-z]{2}[0-9]{2}[a-z0-9]{11,30}\b)", "[IBAN]", nullptr},
    // The print form in groups of four; spaced groups of letters and digits
    // occur in prose too, so this form must also pass the checksum.
    {"IBAN_GROUPED_RE", R"(\b[a-z]{2}[0-9]{2}(?:[\s\p{Pd}]{1,3}[a-z0-9]{4}){2,7}(?:[\s\p{Pd}]{1,3}[a-z0-9]{1,3})?\b)",
     "[IBAN]", iban_valid},
    {"CARD_RE", R"((?<!\d)\d(?:)" PELKO_DIGIT_SEPARATORS R"(\d){12,18}(?!\d))", "[CARD]", luhn_valid},
    {"TC_RE", R"((?<!\d)[1-9]\d{10}(?!\d))", "[ID]", national_id_valid},
    {"PHONE_RE", R"(\+?\d[\d\h.()/\p{Pd}]{5,}\d)", "[PHONE]", phone_valid},
};
#undef PELKO_DIGIT_SEPARATORS
constexpr std::size_t kBuiltInCount = std::size(kBuiltIns);

// The built-in patterns are constants: one that does not compile is a defect
// of the build, so the program stops rather than run without it.
const std::vector<Code>& built_in_codes() {
  static std::once_flag once;
  static std::vector<Code> codes;
  std::call_once(once, [] {
    for (const BuiltIn& built_in : kBuiltIns) {
      auto code = compile(built_in.pattern);
      if (!code) {
        std::fprintf(stderr, "%s is a valid literal regex: %s\n", built_in.name, code.error().long_form().c_str());
        std::abort();
      }
      codes.push_back(std::move(*code));
    }
  });
  return codes;
}

// The text and the folded view it is matched on, kept together from pass to
// pass: a pass changes only what it replaced, so the rest is not folded again.
struct Redacting {
  std::string text;
  FoldedView view;
};

// One pass: every match in the folded view, left to right without overlap,
// that passes `check` has the original characters it came from written as
// `placeholder`; everything else is copied as the user wrote it.
Status replace_all(const pcre2_code* code, Redacting& in, std::string_view placeholder, Check check) {
  const std::string& folded = in.view.text();
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return std::unexpected(Error("Out of memory for redaction", ErrorKind::Other));
  std::vector<Span> spans;
  auto subject = reinterpret_cast<PCRE2_SPTR>(folded.data());
  PCRE2_SIZE from = 0;
  // The folded text is valid UTF-8 by construction: the check would cost the
  // length of the text on every search.
  while (from <= folded.size()) {
    int rc = pcre2_match(code, subject, folded.size(), from, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      return std::unexpected(Error(fmt::format("Redaction search failed: {}", pcre2_message(rc)),
                                   ErrorKind::InvalidData));
    }
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    PCRE2_SIZE start = ovector[0];
    PCRE2_SIZE end = ovector[1];
    std::string_view match = std::string_view(folded).substr(start, end - start);
    if (end > start && (!check || check(match))) {
      Span span = in.view.original(start, end);
      // Two matches can reach into what one original character became
      // ("ß" folds to "ss"): the second then only widens the first.
      if (!spans.empty() && span.begin < spans.back().end) {
        spans.back().end = std::max(spans.back().end, span.end);
      } else {
        spans.push_back(span);
      }
    }
    if (end > start) {
      from = end;
    } else {
      // An empty match: step over one whole character, never into one.
      from = end + 1;
      while (from < folded.size() && (static_cast<unsigned char>(folded[from]) & 0xC0) == 0x80) ++from;
    }
  }
  if (spans.empty()) return {};
  std::string text;
  text.reserve(in.text.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    text.append(in.text, copied, span.begin - copied);
    text.append(placeholder);
    copied = span.end;
  }
  text.append(in.text, copied);
  in.view = in.view.replaced(spans, placeholder);
  in.text = std::move(text);
  return {};
}

// The characters PCRE2 would otherwise read as syntax get a backslash; a
// backslash before any other non-alphanumeric character is also literal, so
// this set is the whole of what is needed.
std::string escape_literal(std::string_view term) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  out.reserve(term.size() * 2);
  for (char c : term) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Where the words of a term part: ASCII white space and the hyphen. A term
// written with other spaces or dashes parts there too only where folding
// made them ASCII; the pattern between words accepts every kind.
constexpr std::string_view kWordGaps = " \t\r\n\f\v-";

std::vector<std::string_view> non_blank_terms(const RedactionConfig& config) {
  std::vector<std::string_view> terms;
  for (const std::string& term : config.custom_terms) {
    std::string_view trimmed = common::trim_white_space(term);
    if (!trimmed.empty()) terms.push_back(trimmed);
  }
  return terms;
}

}  // namespace

bool redaction_active(const RedactionConfig& config) {
  return config.enabled && (config.use_default_patterns || !non_blank_terms(config).empty());
}

Result<std::string> redact_text(std::string_view text, const RedactionConfig& config) {
  if (!redaction_active(config)) return std::string(text);
  auto view = FoldedView::of(text);
  if (!view) return std::unexpected(Error::wrap(std::move(view.error()), "Redaction could not be applied"));
  Redacting current{std::string(text), std::move(*view)};
  if (config.use_default_patterns) {
    const auto& codes = built_in_codes();
    for (std::size_t i = 0; i < kBuiltInCount; ++i) {
      auto done = replace_all(codes[i].get(), current, kBuiltIns[i].placeholder, kBuiltIns[i].check);
      if (!done) return std::unexpected(Error::wrap(std::move(done.error()), "Redaction could not be applied"));
    }
  }
  std::vector<std::string_view> terms = non_blank_terms(config);
  if (terms.empty()) return std::move(current.text);
  // Terms are folded as the text is, and the words of a term match across
  // any run of white space or dashes: "Project Kite" also hides
  // "project-kite" and a name broken over two lines.
  std::vector<std::string> escaped;
  escaped.reserve(terms.size());
  for (std::string_view term : terms) {
    auto folded = FoldedView::fold(term);
    if (!folded) {
      return std::unexpected(Error::wrap(std::move(folded.error()), "Custom redaction terms cannot be matched"));
    }
    std::string words;
    std::size_t at = 0;
    while (at < folded->size()) {
      std::size_t gap = folded->find_first_of(kWordGaps, at);
      if (gap > at) {
        if (!words.empty()) words.append(R"([\s\p{Pd}]+)");
        words.append(escape_literal(std::string_view(*folded).substr(at, gap - at)));
      }
      if (gap == std::string::npos) break;
      at = gap + 1;
    }
    if (!words.empty()) escaped.push_back(std::move(words));
  }
  if (escaped.empty()) return std::move(current.text);
  // Longest first, so that a longer term wins over a shorter one it begins
  // with; equal lengths keep the user's order.
  std::stable_sort(escaped.begin(), escaped.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string pattern = "(?:";
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (i) pattern.push_back('|');
    pattern.append(escaped[i]);
  }
  pattern.push_back(')');
  auto code = compile(pattern);
  if (!code) {
    return std::unexpected(Error::wrap(std::move(code.error()), "Custom redaction terms cannot be matched"));
  }
  auto done = replace_all(code->get(), current, "[REDACTED]", nullptr);
  if (!done) return std::unexpected(Error::wrap(std::move(done.error()), "Custom redaction terms could not be applied"));
  return std::move(current.text);
}

}  // namespace pelko::summary
