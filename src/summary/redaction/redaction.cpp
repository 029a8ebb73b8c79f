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
#include "summary/redaction/phone_numbers.hpp"
#include "summary/redaction/spoken_forms.hpp"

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

// What of a match (bytes [begin, end) of the view's text) is to be hidden:
// all of it, a part, or nothing.
using Check = std::optional<Span> (*)(std::string_view view, std::size_t begin, std::size_t end);

template <bool (*Valid)(std::string_view)>
std::optional<Span> whole_if(std::string_view view, std::size_t begin, std::size_t end) {
  if (Valid(view.substr(begin, end - begin))) return Span{begin, end};
  return std::nullopt;
}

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

// The length of the IBANs of each country that has them (ISO 13616's
// registry), so that a number read out in groups is cut where it ends.
int iban_length(std::string_view country) {
  static constexpr std::pair<std::string_view, int> kLengths[] = {
      {"ad", 24}, {"ae", 23}, {"al", 28}, {"at", 20}, {"az", 28}, {"ba", 20}, {"be", 16}, {"bg", 22}, {"bh", 22},
      {"br", 29}, {"by", 28}, {"ch", 21}, {"cr", 22}, {"cy", 28}, {"cz", 24}, {"de", 22}, {"dk", 18}, {"do", 28},
      {"ee", 20}, {"eg", 29}, {"es", 24}, {"fi", 18}, {"fo", 18}, {"fr", 27}, {"gb", 22}, {"ge", 22}, {"gi", 23},
      {"gl", 18}, {"gr", 27}, {"gt", 28}, {"hr", 21}, {"hu", 28}, {"ie", 22}, {"il", 23}, {"iq", 23}, {"is", 26},
      {"it", 27}, {"jo", 30}, {"kw", 30}, {"kz", 20}, {"lb", 28}, {"lc", 32}, {"li", 21}, {"lt", 20}, {"lu", 20},
      {"lv", 21}, {"mc", 27}, {"md", 24}, {"me", 22}, {"mk", 19}, {"mr", 27}, {"mt", 31}, {"mu", 30}, {"nl", 18},
      {"no", 15}, {"pk", 24}, {"pl", 28}, {"ps", 29}, {"pt", 25}, {"qa", 29}, {"ro", 24}, {"rs", 22}, {"sa", 24},
      {"sc", 31}, {"se", 24}, {"si", 19}, {"sk", 24}, {"sm", 27}, {"st", 25}, {"sv", 28}, {"tl", 23}, {"tn", 24},
      {"tr", 26}, {"ua", 29}, {"va", 22}, {"vg", 24}, {"xk", 20}};
  for (const auto& [code, length] : kLengths) {
    if (code == country) return length;
  }
  return 0;
}

// An IBAN written or read out in groups ("GB82 WEST 1234 ...", letters
// spelt one by one, dots between groups): as long as its country's IBANs,
// with the checksum holding. What follows it in the match is left alone.
std::optional<Span> grouped_iban(std::string_view view, std::size_t begin, std::size_t end) {
  std::string compact;
  std::size_t at = begin;
  for (; at < end; ++at) {
    const char c = view[at];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      compact.push_back(c);
      if (compact.size() >= 2 && static_cast<int>(compact.size()) == iban_length(compact.substr(0, 2))) break;
    }
  }
  if (at == end || compact.size() < 15) return std::nullopt;
  // The IBAN ends where a group ends, not inside a word that goes on.
  const char next = at + 1 < end ? view[at + 1] : (at + 1 < view.size() ? view[at + 1] : ' ');
  if ((next >= '0' && next <= '9') || (next >= 'a' && next <= 'z')) return std::nullopt;
  if (!iban_valid(compact)) return std::nullopt;
  return Span{begin, at + 1};
}

struct BuiltIn {
  const char* name;
  const char* pattern;
  const char* placeholder;
  Check check;  // null: every match is replaced
  // Instead of a pattern, a finder of its own over the whole view.
  std::vector<Span> (*find)(std::string_view view) = nullptr;
};

// The patterns read the folded view (see folded_view.hpp): lower case, ASCII
// digits, no format characters. Digit groups may be parted by any short run
// of separators, a line break included: a number read out or copied from a
// page arrives in all of those shapes. Digits glued to letters still count
// ("card4111..."); only a digit right before or after ends a number.
#define PELKO_DIGIT_SEPARATORS R"([\s./,\-]{0,3})"
const BuiltIn kBuiltIns[] = {
    {"EMAIL_RE", nullptr, "[EMAIL]", nullptr, find_email_addresses},
    {"IBAN_RE", R"(\b[a-z]{2}[0-9]{2}[a-z0-9]{11,30}\b)", "[IBAN]", nullptr},
    // The print form in groups of four, or read out letter by letter; spaced
    // groups of letters and digits occur in prose too, so this form must also
    // pass the checksum.
    {"IBAN_GROUPED_RE",
     R"((?<![a-z0-9])[a-z]\h?[a-z]\h?[0-9]\h?[0-9](?:[\s.,/\-]{0,3}(?:[a-z]{1,4}(?![a-z])|[a-z]{0,4}[0-9][a-z0-9]{0,29})){2,30})",
     "[IBAN]", grouped_iban},
    {"CARD_RE", R"((?<!\d)\d(?:)" PELKO_DIGIT_SEPARATORS R"(\d){12,18}(?!\d))", "[CARD]", whole_if<luhn_valid>},
    // Eleven digits, also read out one by one or grouped with commas.
    {"TC_RE", R"((?<!\d)(?<!\d[\s,])[1-9](?:[\s,]?\d){10}(?![\s,]?\d))", "[ID]", whole_if<national_id_valid>},
    {"PHONE_RE", R"(\+?\d[\d\s.()/\-]{5,}\d)", "[PHONE]", phone_number_in},
};
#undef PELKO_DIGIT_SEPARATORS
const std::size_t kBuiltInCount = std::size(kBuiltIns);

// The built-in patterns are constants: one that does not compile is a defect
// of the build, so the program stops rather than run without it.
const std::vector<Code>& built_in_codes() {
  static std::once_flag once;
  static std::vector<Code> codes;
  std::call_once(once, [] {
    for (const BuiltIn& built_in : kBuiltIns) {
      if (!built_in.pattern) {
        codes.emplace_back();
        continue;
      }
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
// `breaks` are where one segment ends and the next begins: the offsets of
// the line breaks that join them in `text`.
struct Redacting {
  std::string text;
  FoldedView view;
  std::vector<std::size_t> breaks;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `spans` of the original text cut where segments meet: each segment gets a
// placeholder for its own part of a match, and the break between them stays.
std::vector<Span> cut_at_breaks(const std::string& text, const std::vector<Span>& spans,
                                const std::vector<std::size_t>& breaks) {
  std::vector<Span> out;
  out.reserve(spans.size());
  auto next_break = breaks.begin();
  for (const Span& span : spans) {
    next_break = std::lower_bound(next_break, breaks.end(), span.begin);
    std::size_t from = span.begin;
    auto add = [&](std::size_t b, std::size_t e) {
      while (b < e && blank(text[b])) ++b;
      while (e > b && blank(text[e - 1])) --e;
      if (b < e) out.push_back({b, e});
    };
    auto it = next_break;
    for (; it != breaks.end() && *it < span.end; ++it) {
      add(from, *it);
      from = *it + 1;
    }
    add(from, span.end);
  }
  return out;
}

// Writes `placeholder` over each of `spans` (ascending, apart) in `in`, and
// moves the breaks with the text.
void write_placeholders(Redacting& in, const std::vector<Span>& found, std::string_view placeholder) {
  const std::vector<Span> spans = cut_at_breaks(in.text, found, in.breaks);
  if (spans.empty()) return;
  std::string text;
  text.reserve(in.text.size());
  std::size_t copied = 0;
  std::size_t next_break = 0;
  std::ptrdiff_t shift = 0;
  auto move_breaks_before = [&](std::size_t limit) {
    for (; next_break < in.breaks.size() && in.breaks[next_break] < limit; ++next_break) {
      in.breaks[next_break] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(in.breaks[next_break]) + shift);
    }
  };
  for (const Span& span : spans) {
    move_breaks_before(span.begin);
    text.append(in.text, copied, span.begin - copied);
    text.append(placeholder);
    copied = span.end;
    shift += static_cast<std::ptrdiff_t>(placeholder.size()) - static_cast<std::ptrdiff_t>(span.end - span.begin);
  }
  move_breaks_before(in.text.size() + 1);
  text.append(in.text, copied);
  in.view = in.view.replaced(spans, placeholder);
  in.text = std::move(text);
}

// Adds the original span of folded bytes [begin, end) to `spans`. Two matches
// can reach into what one original character became ("ß" folds to "ss"): the
// second then only widens the first.
void add_original(const FoldedView& view, std::vector<Span>& spans, std::size_t begin, std::size_t end) {
  Span span = view.original(begin, end);
  if (!spans.empty() && span.begin < spans.back().end) {
    spans.back().end = std::max(spans.back().end, span.end);
  } else {
    spans.push_back(span);
  }
}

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
  // A match its check refuses that runs on into the next segment is searched
  // again segment by segment: the end of one segment and the start of the
  // next are separate numbers more often than one. `limit` is where the
  // search stops meanwhile, `resume` where it goes on after.
  PCRE2_SIZE limit = folded.size();
  PCRE2_SIZE resume = 0;
  // The folded text is valid UTF-8 by construction: the check would cost the
  // length of the text on every search.
  while (from <= limit) {
    int rc = pcre2_match(code, subject, limit, from, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (limit == folded.size()) break;
      limit = folded.size();
      from = std::max(from, resume);
      continue;
    }
    if (rc < 0) {
      return std::unexpected(Error(fmt::format("Redaction search failed: {}", pcre2_message(rc)),
                                   ErrorKind::InvalidData));
    }
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    PCRE2_SIZE start = ovector[0];
    PCRE2_SIZE end = ovector[1];
    if (end > start) {
      std::optional<Span> hidden = check ? check(folded, start, end) : std::optional<Span>(Span{start, end});
      if (hidden && hidden->end > hidden->begin) {
        add_original(in.view, spans, hidden->begin, hidden->end);
        // What follows a shorter part is searched again.
        end = hidden->end;
      } else if (limit == folded.size()) {
        const std::size_t line_break = folded.find('\n', start);
        if (line_break < end) {
          limit = line_break;
          resume = line_break + 1;
          from = start;
          continue;
        }
      }
      from = end;
    } else {
      // An empty match: step over one whole character, never into one.
      from = end + 1;
      while (from < folded.size() && (static_cast<unsigned char>(folded[from]) & 0xC0) == 0x80) ++from;
    }
  }
  write_placeholders(in, spans, placeholder);
  return {};
}

void replace_found(Redacting& in, std::string_view placeholder, std::vector<Span> (*find)(std::string_view)) {
  std::vector<Span> spans;
  for (const Span& found : find(in.view.text())) add_original(in.view, spans, found.begin, found.end);
  write_placeholders(in, spans, placeholder);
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

Result<std::vector<std::string>> redact_segments(const std::vector<std::string_view>& texts,
                                                 const RedactionConfig& config) {
  if (!redaction_active(config) || texts.empty()) return std::vector<std::string>(texts.begin(), texts.end());
  // The segments as the model reads them: one after the other, a line each.
  Redacting current;
  std::size_t size = texts.size();
  for (std::string_view text : texts) size += text.size();
  current.text.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      current.breaks.push_back(current.text.size());
      current.text.push_back('\n');
    }
    current.text.append(texts[i]);
  }
  auto split = [&]() {
    std::vector<std::string> out;
    out.reserve(texts.size());
    std::size_t from = 0;
    for (std::size_t at : current.breaks) {
      out.push_back(current.text.substr(from, at - from));
      from = at + 1;
    }
    out.push_back(current.text.substr(from));
    return out;
  };
  if (config.use_default_patterns) {
    auto view = FoldedView::of(current.text);
    if (!view) return std::unexpected(Error::wrap(std::move(view.error()), "Redaction could not be applied"));
    // Numbers said in words are matched as the digits they stand for.
    current.view = view->rewritten(spoken_number_rewrites(view->text()));
    const auto& codes = built_in_codes();
    for (std::size_t i = 0; i < kBuiltInCount; ++i) {
      const BuiltIn& built_in = kBuiltIns[i];
      if (built_in.find) {
        replace_found(current, built_in.placeholder, built_in.find);
        continue;
      }
      auto done = replace_all(codes[i].get(), current, built_in.placeholder, built_in.check);
      if (!done) return std::unexpected(Error::wrap(std::move(done.error()), "Redaction could not be applied"));
    }
  }
  std::vector<std::string_view> terms = non_blank_terms(config);
  if (terms.empty()) return split();
  // Terms read the text folded without the rewriting of spoken numbers:
  // "Project One" is a name, not a number.
  auto view = FoldedView::of(current.text);
  if (!view) return std::unexpected(Error::wrap(std::move(view.error()), "Redaction could not be applied"));
  current.view = std::move(*view);
  // Terms are folded as the text is, and the words of a term match across
  // any run of white space or dashes: "Project Kite" also hides
  // "project-kite" and a name broken over two lines. Where two segments
  // meet, a term may be cut anywhere ("Kowal" then "ska").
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
        const std::string_view word = std::string_view(*folded).substr(at, std::min(gap, folded->size()) - at);
        std::vector<std::string> characters;
        for (std::size_t i = 0; i < word.size();) {
          std::size_t next = i + 1;
          while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0) == 0x80) ++next;
          characters.push_back(escape_literal(word.substr(i, next - i)));
          i = next;
        }
        // As written, perhaps cut where two segments meet; or, from three
        // letters on, spelt out letter by letter ("K O W A L", "k-o-w-a-l").
        std::string written, spelt;
        for (std::size_t i = 0; i < characters.size(); ++i) {
          if (i > 0) {
            written.append(R"((?:\h*\n\h*)?)");
            spelt.append(R"((?:\h*\n\h*|[\h.\-]))");
          }
          written.append(characters[i]);
          spelt.append(characters[i]);
        }
        if (characters.size() >= 3) {
          words.append("(?:" + written + "|" + spelt + ")");
        } else {
          words.append(written);
        }
      }
      if (gap == std::string::npos) break;
      at = gap + 1;
    }
    if (!words.empty()) escaped.push_back(std::move(words));
  }
  if (escaped.empty()) return split();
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
  return split();
}

Result<std::string> redact_text(std::string_view text, const RedactionConfig& config) {
  if (!redaction_active(config)) return std::string(text);
  auto out = redact_segments({text}, config);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->front());
}

}  // namespace pelko::summary
