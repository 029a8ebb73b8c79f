#include "summary/redaction/spoken_forms.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace pelko::summary {
namespace {

bool ascii_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// --- Numbers said in words ---------------------------------------------------------------------

enum class Kind { Word, Digits, Space, Comma, Hyphen, Other };

struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// Words are runs of ASCII letters that no other letter touches ("öne" is no
// "one"); everything beyond ASCII is Other.
std::vector<Token> number_tokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t begin = i;
    Kind kind;
    if (ascii_letter(c)) {
      while (i < s.size() && ascii_letter(static_cast<unsigned char>(s[i]))) ++i;
      kind = (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) ||
                     (begin > 0 && static_cast<unsigned char>(s[begin - 1]) >= 0x80)
                 ? Kind::Other
                 : Kind::Word;
    } else if (ascii_digit(c)) {
      while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i;
      kind = Kind::Digits;
    } else if (ascii_space(c)) {
      while (i < s.size() && ascii_space(static_cast<unsigned char>(s[i]))) ++i;
      kind = Kind::Space;
    } else {
      ++i;
      kind = c == ',' ? Kind::Comma : c == '-' ? Kind::Hyphen : Kind::Other;
    }
    out.push_back({kind, begin, i});
  }
  return out;
}

constexpr std::array<std::string_view, 10> kUnits = {"zero", "one", "two", "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 10> kTeens = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty", "forty", "fifty",
                                                   "sixty",  "seventy", "eighty", "ninety"};

std::optional<int> unit_value(std::string_view w) {
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    if (kUnits[i] == w) return static_cast<int>(i);
  }
  if (w == "oh" || w == "nought") return 0;
  return std::nullopt;
}

// One number of a stretch: tokens [first, last] of the text, its digits, and
// whether it was said ("oh" is kept apart: alone it is an exclamation).
struct Item {
  std::size_t first;
  std::size_t last;
  std::string digits;
  bool spoken;
  bool oh;
  bool plus = false;
};

std::optional<Item> item_at(std::string_view s, const std::vector<Token>& t, std::size_t i) {
  auto word = [&](std::size_t k) -> std::string_view {
    return k < t.size() && t[k].kind == Kind::Word ? s.substr(t[k].begin, t[k].end - t[k].begin) : std::string_view();
  };
  if (t[i].kind == Kind::Digits) return Item{i, i, std::string(s.substr(t[i].begin, t[i].end - t[i].begin)), false, false};
  const std::string_view w = word(i);
  if (w.empty()) return std::nullopt;
  if (auto u = unit_value(w)) return Item{i, i, std::string(1, static_cast<char>('0' + *u)), true, w == "oh"};
  for (std::size_t k = 0; k < kTeens.size(); ++k) {
    if (kTeens[k] == w) return Item{i, i, std::to_string(10 + k), true, false};
  }
  for (std::size_t k = 0; k < kTens.size(); ++k) {
    if (kTens[k] != w) continue;
    const int tens = static_cast<int>(k + 2);
    // "twenty-four", "twenty four": one number of two digits.
    if (i + 2 < t.size() && (t[i + 1].kind == Kind::Hyphen || t[i + 1].kind == Kind::Space)) {
      if (auto u = unit_value(word(i + 2)); u && *u > 0 && word(i + 2) != "oh") {
        return Item{i, i + 2, std::to_string(tens * 10 + *u), true, false};
      }
    }
    return Item{i, i, std::to_string(tens * 10), true, false};
  }
  if ((w == "double" || w == "triple") && i + 2 < t.size() && t[i + 1].kind == Kind::Space) {
    if (auto u = unit_value(word(i + 2))) {
      return Item{i, i + 2, std::string(w == "double" ? 2 : 3, static_cast<char>('0' + *u)), true, false};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<FoldedView::Rewrite> spoken_number_rewrites(std::string_view s) {
  std::vector<FoldedView::Rewrite> out;
  // Cheap refusal: a text without a single number word has nothing to rewrite.
  const std::vector<Token> t = number_tokens(s);
  std::size_t i = 0;
  while (i < t.size()) {
    // A stretch: numbers parted by spaces, one comma, or the word "dash",
    // perhaps opened by "plus".
    std::vector<Item> items;
    std::vector<std::pair<std::size_t, std::size_t>> gaps;  // tokens between items[k-1] and items[k]
    std::size_t k = i;
    bool plus = false;
    std::size_t plus_token = 0;
    if (t[k].kind == Kind::Word && s.substr(t[k].begin, t[k].end - t[k].begin) == "plus" && k + 2 < t.size() &&
        t[k + 1].kind == Kind::Space) {
      plus = true;
      plus_token = k;
      k += 2;
    }
    auto first = item_at(s, t, k);
    if (!first) {
      ++i;
      continue;
    }
    items.push_back(std::move(*first));
    k = items.back().last + 1;
    while (k < t.size()) {
      std::size_t g = k;
      int commas = 0;
      bool dash = false;
      while (g < t.size() && (t[g].kind == Kind::Space || t[g].kind == Kind::Comma || t[g].kind == Kind::Hyphen ||
                              (t[g].kind == Kind::Word && !dash &&
                               (s.substr(t[g].begin, t[g].end - t[g].begin) == "dash" ||
                                s.substr(t[g].begin, t[g].end - t[g].begin) == "hyphen")))) {
        if (t[g].kind == Kind::Comma) ++commas;
        if (t[g].kind == Kind::Word) dash = true;
        ++g;
      }
      if (g == k || g >= t.size() || commas > 1) break;
      auto next = item_at(s, t, g);
      if (!next) break;
      gaps.push_back({k, g});
      items.push_back(std::move(*next));
      k = items.back().last + 1;
    }
    const bool any_spoken = std::any_of(items.begin(), items.end(), [](const Item& it) { return it.spoken && !it.oh; });
    const bool has_number = std::any_of(items.begin(), items.end(), [](const Item& it) { return !it.oh; });
    if (items.size() >= 2 && has_number && (any_spoken || std::any_of(items.begin(), items.end(), [](const Item& it) {
                                              return it.oh;
                                            }))) {
      if (plus) out.push_back({t[plus_token].begin, t[plus_token + 1].end, "+"});
      for (std::size_t n = 0; n < items.size(); ++n) {
        if (n > 0) {
          const auto [g0, g1] = gaps[n - 1];
          bool dash = false, comma = false;
          for (std::size_t g = g0; g < g1; ++g) {
            dash = dash || t[g].kind == Kind::Word;
            comma = comma || t[g].kind == Kind::Comma;
          }
          if (dash) out.push_back({t[g0].begin, t[g1 - 1].end, "-"});
          else if (comma) out.push_back({t[g0].begin, t[g1 - 1].end, " "});
        }
        const Item& it = items[n];
        if (it.spoken) out.push_back({t[it.first].begin, t[it.last].end, it.digits});
      }
    } else if (plus) {
      // "plus" alone: nothing here; the item after it is looked at again.
      i = plus_token + 1;
      continue;
    }
    i = items.back().last + 1;
  }
  return out;
}

// --- E-mail addresses ---------------------------------------------------------------------------

namespace {

// A name or domain label: letters and digits of any script with "_", "%",
// "+" and "-" inside.
std::size_t label_end(std::string_view s, std::size_t at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  auto i = static_cast<int32_t>(at);
  while (i < length) {
    const auto c = bytes[i];
    if (c < 0x80) {
      if (ascii_letter(c) || ascii_digit(c) || c == '_' || c == '%' || c == '+' || c == '-') {
        ++i;
        continue;
      }
      break;
    }
    int32_t next = i;
    UChar32 cp = 0;
    U8_NEXT(bytes, next, length, cp);
    if (cp < 0 || !(u_isalnum(cp) || u_charType(cp) == U_NON_SPACING_MARK || u_charType(cp) == U_COMBINING_SPACING_MARK))
      break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

std::size_t label_begin(std::string_view s, std::size_t at) {
  // Walks back one character at a time; labels are short.
  std::size_t i = at;
  while (i > 0) {
    std::size_t prev = i - 1;
    while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
    if (label_end(s, prev) < i) break;
    i = prev;
  }
  return i;
}

bool letters_only(std::string_view label) {
  return label.size() >= 2 && std::all_of(label.begin(), label.end(), [](char c) {
           return ascii_letter(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
         });
}

bool common_tld(std::string_view label) {
  static constexpr std::string_view kTlds[] = {
      "com", "org", "net", "edu", "gov", "io", "co", "uk", "de", "fr", "nl", "es", "it", "pl", "tr", "be",
      "at",  "ch",  "se",  "no",  "dk",  "fi", "ie", "pt", "eu", "us", "ca", "au", "info", "biz", "me", "dev",
      "app", "ai",  "cz",  "gr",  "hu",  "ro", "ru", "ua", "jp", "cn", "in", "br", "mx", "nz", "za", "email"};
  return std::find(std::begin(kTlds), std::end(kTlds), label) != std::end(kTlds);
}

// Words that stand before "at" in ordinary speech ("look at", "meet me at")
// and are no one's mailbox.
bool everyday_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "at",     "look",   "looked",  "looking", "me",     "us",      "him",    "her",   "them",    "it",     "this",
      "that",   "is",     "are",     "was",     "were",   "be",      "been",   "meet",  "met",     "arrive", "arrived",
      "see",    "here",   "there",   "work",    "works",  "worked",  "working", "stay", "stayed",  "staying", "live",
      "lives",  "lived",  "home",    "office",  "back",   "up",      "down",    "out",  "in",      "on",     "off",
      "only",   "least",  "most",    "best",    "start",  "starts",  "started", "end",  "ends",    "ended",  "good",
      "bad",    "great",  "better",  "it's",    "we",     "you",     "they",    "i",    "and",     "or",     "but",
      "then",   "now",    "time",    "price",   "rate",   "available", "based", "held", "hosted",  "posted", "listed",
      "found",  "open",   "opened",  "shop",    "buy",    "bought",  "sell",    "sold", "aimed",   "laugh",  "point"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// What parts the labels of an address, found at byte `at` of `s`: its end,
// how it was written, and what it stands for.
struct Connector {
  std::size_t begin;
  std::size_t end;
  bool spoken;       // a word ("at", "dot"), which spaces part from the labels
  bool line_break;   // a line break beside a written sign
};

// Spaces at [at, ...): their end, and whether they hold a line break.
std::size_t spaces_end(std::string_view s, std::size_t at, bool& line_break) {
  std::size_t i = at;
  while (i < s.size() && ascii_space(static_cast<unsigned char>(s[i]))) {
    if (s[i] == '\n') line_break = true;
    ++i;
  }
  return i;
}

std::size_t spaces_begin(std::string_view s, std::size_t at, bool& line_break) {
  std::size_t i = at;
  while (i > 0 && ascii_space(static_cast<unsigned char>(s[i - 1]))) {
    if (s[i - 1] == '\n') line_break = true;
    --i;
  }
  return i;
}

// A connector `sign` ("@" or ".") or its spoken `words` starting right after
// the label that ends at `at`. Spaces may come before a spoken word (and must),
// or before a written sign only when they hold a line break.
std::optional<Connector> connector_after(std::string_view s, std::size_t at, char sign,
                                         std::initializer_list<std::string_view> words) {
  bool line_break = false;
  const std::size_t j = spaces_end(s, at, line_break);
  if (j < s.size() && s[j] == sign) {
    if (j > at && !line_break && sign == '.') return std::nullopt;
    bool after_break = false;
    const std::size_t k = spaces_end(s, j + 1, after_break);
    if (k > j + 1 && !after_break && sign == '.') return std::nullopt;
    return Connector{at, k, false, line_break || after_break};
  }
  // "(at)", "[dot]", "<at>", with or without spaces around.
  if (j < s.size() && (s[j] == '(' || s[j] == '[' || s[j] == '<')) {
    const char close = s[j] == '(' ? ')' : s[j] == '[' ? ']' : '>';
    for (std::string_view w : words) {
      if (s.substr(j + 1, w.size()) == w && j + 1 + w.size() < s.size() && s[j + 1 + w.size()] == close) {
        bool ignored = false;
        return Connector{at, spaces_end(s, j + 2 + w.size(), ignored), false, line_break};
      }
    }
  }
  if (j == at) return std::nullopt;  // a spoken word needs a space before it
  for (std::string_view w : words) {
    if (s.substr(j, w.size()) == w && j + w.size() < s.size() && ascii_space(static_cast<unsigned char>(s[j + w.size()]))) {
      bool ignored = false;
      return Connector{at, spaces_end(s, j + w.size(), ignored), true, false};
    }
  }
  return std::nullopt;
}

// The same, ending right before the label that begins at `at`.
std::optional<Connector> connector_before(std::string_view s, std::size_t at,
                                          std::initializer_list<std::string_view> words, char sign) {
  bool line_break = false;
  const std::size_t j = spaces_begin(s, at, line_break);
  if (j > 0 && s[j - 1] == sign) {
    if (j < at && !line_break) return std::nullopt;
    bool before_break = false;
    const std::size_t k = spaces_begin(s, j - 1, before_break);
    if (k < j - 1 && !before_break) return std::nullopt;
    return Connector{k, at, false, line_break || before_break};
  }
  if (j == at) return std::nullopt;
  for (std::string_view w : words) {
    if (j >= w.size() + 1 && s.substr(j - w.size(), w.size()) == w &&
        ascii_space(static_cast<unsigned char>(s[j - w.size() - 1]))) {
      bool ignored = false;
      return Connector{spaces_begin(s, j - w.size(), ignored), at, true, false};
    }
  }
  return std::nullopt;
}

const std::initializer_list<std::string_view> kAtWords = {"at"};
const std::initializer_list<std::string_view> kDotWords = {"dot"};
const std::initializer_list<std::string_view> kNameJoinWords = {"dot", "underscore", "dash", "hyphen"};

// The address around the connector `at` (an "@" or its spoken form), or none.
std::optional<Span> address_around(std::string_view s, const Connector& at) {
  // The name: labels going left, joined by written dots or spoken joins.
  std::size_t name_begin = label_begin(s, at.begin);
  if (name_begin == at.begin) return std::nullopt;
  // The word right before a spoken "at" is no everyday word ("look at").
  if (at.spoken && everyday_word(s.substr(name_begin, at.begin - name_begin))) return std::nullopt;
  for (;;) {
    auto join = connector_before(s, name_begin, kNameJoinWords, '.');
    // "_" and "-" written inside a name belong to its label already. Before
    // a spoken "at", a sentence that ended on the line before is no part of
    // the name.
    if (!join || (at.spoken && join->line_break)) break;
    const std::size_t b = label_begin(s, join->begin);
    if (b == join->begin) break;
    name_begin = b;
  }
  // The domain: labels going right, joined by dots; at least two.
  std::size_t domain_begin = at.end;
  std::size_t end = label_end(s, domain_begin);
  if (end == domain_begin) return std::nullopt;
  struct Label {
    std::size_t begin, end;
    bool loose;  // reached through a spoken dot or a line break
  };
  std::vector<Label> labels = {{domain_begin, end, false}};
  for (;;) {
    auto dot = connector_after(s, labels.back().end, '.', kDotWords);
    if (!dot) break;
    const std::size_t e = label_end(s, dot->end);
    if (e == dot->end) break;
    labels.push_back({dot->end, e, dot->spoken || dot->line_break});
  }
  // The last label is a top-level domain: letters only, and a common one
  // when it was said or came after a break.
  const bool spoken_at = at.spoken;
  while (labels.size() >= 2) {
    const Label& last = labels.back();
    const std::string_view tld = s.substr(last.begin, last.end - last.begin);
    const bool needs_common = spoken_at || last.loose;
    if (letters_only(tld) && (!needs_common || common_tld(tld))) break;
    labels.pop_back();
  }
  if (labels.size() < 2) return std::nullopt;
  return Span{name_begin, labels.back().end};
}

}  // namespace

std::vector<Span> find_email_addresses(std::string_view s) {
  std::vector<Span> out;
  std::size_t from = 0;
  while (from < s.size()) {
    // Candidates: "@", and the spoken forms "at", "(at)", "[at]", "<at>".
    std::size_t at_sign = s.find('@', from);
    std::size_t at_word = s.find("at", from);
    std::size_t next = std::min(at_sign, at_word);
    if (next == std::string_view::npos) break;
    if (next != at_sign) {
      // Only the word "at" itself: "that", "data" are passed over at once.
      const bool open = next == 0 || ascii_space(static_cast<unsigned char>(s[next - 1])) || s[next - 1] == '(' ||
                        s[next - 1] == '[' || s[next - 1] == '<';
      const bool close = next + 2 < s.size() && (ascii_space(static_cast<unsigned char>(s[next + 2])) ||
                                                 s[next + 2] == ')' || s[next + 2] == ']' || s[next + 2] == '>');
      if (!open || !close) {
        from = next + 2;
        continue;
      }
    }
    std::optional<Span> found;
    std::size_t resume = next + 1;
    // The connector is looked for from the end of the label before it.
    bool ignored = false;
    std::size_t before = next;
    if (next == at_word && next > 0 && (s[next - 1] == '(' || s[next - 1] == '[' || s[next - 1] == '<')) --before;
    before = spaces_begin(s, before, ignored);
    if (before > 0 && label_end(s, label_begin(s, before)) == before && label_begin(s, before) < before) {
      if (auto c = connector_after(s, before, '@', kAtWords); c && c->end > next) {
        found = address_around(s, *c);
      }
    }
    if (found) {
      if (out.empty() || found->begin >= out.back().end) out.push_back(*found);
      resume = std::max(found->end, next + 1);
    }
    from = resume;
  }
  return out;
}

}  // namespace pelko::summary
