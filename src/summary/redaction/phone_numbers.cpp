#include "summary/redaction/phone_numbers.hpp"

#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace pelko::summary {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The digit groups of a number and what stands between them.
struct Groups {
  std::vector<std::string_view> digits;
  std::vector<std::string_view> separators;  // separators[i] before digits[i + 1]
};

Groups groups_of(std::string_view s) {
  Groups g;
  std::size_t i = 0;
  while (i < s.size() && !digit(s[i])) ++i;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && digit(s[j])) ++j;
    g.digits.push_back(s.substr(i, j - i));
    std::size_t k = j;
    while (k < s.size() && !digit(s[k])) ++k;
    if (k < s.size()) g.separators.push_back(s.substr(j, k - j));
    i = k;
  }
  return g;
}

int value(std::string_view d) {
  int v = 0;
  for (char c : d) v = v * 10 + (c - '0');
  return v;
}

bool all_separators(const Groups& g, std::string_view sep) {
  return std::all_of(g.separators.begin(), g.separators.end(), [&](std::string_view s) { return s == sep; });
}

// "15.03.2024", "3/15/24", "2024-03-15": never a phone number, whatever
// digits they hold.
bool date(const Groups& g) {
  if (g.digits.size() != 3) return false;
  const std::string_view sep = g.separators[0];
  if (!(sep == "." || sep == "/" || sep == "-") || g.separators[1] != sep) return false;
  const auto& d = g.digits;
  if (d[0].size() == 4) return d[1].size() <= 2 && d[2].size() <= 2 && value(d[1]) <= 12 && value(d[2]) <= 31;
  return d[0].size() <= 2 && d[1].size() <= 2 && (d[2].size() == 2 || d[2].size() == 4) &&
         std::min(value(d[0]), value(d[1])) <= 12 && std::max(value(d[0]), value(d[1])) <= 31;
}

// "2023-2024", "1998 - 2001".
bool year_range(const Groups& g) {
  if (g.digits.size() != 2) return false;
  std::string_view sep = g.separators[0];
  while (!sep.empty() && space(sep.front())) sep.remove_prefix(1);
  while (!sep.empty() && space(sep.back())) sep.remove_suffix(1);
  if (sep != "-" && sep != "/") return false;
  for (auto d : g.digits) {
    if (d.size() != 4 || value(d) < 1900 || value(d) > 2099) return false;
  }
  return true;
}

// "1 234 567", "1.250.000,00", "12,500,000": groups of three after the first.
bool amount(const Groups& g) {
  std::size_t n = g.digits.size();
  if (n < 2) return false;
  // A decimal part after another separator: ",00", ".50".
  if (n >= 3 && g.digits[n - 1].size() <= 2 && g.separators[n - 2] != g.separators[0] &&
      (g.separators[n - 2] == "," || g.separators[n - 2] == ".")) {
    --n;
  }
  const std::string_view sep = g.separators[0];
  if (!(sep == " " || sep == "." || sep == "," || sep == "'")) return false;
  if (g.digits[0].empty() || g.digits[0].size() > 3) return false;
  std::size_t integer_digits = g.digits[0].size();
  for (std::size_t i = 1; i < n; ++i) {
    if (g.digits[i].size() != 3 || g.separators[i - 1] != sep) return false;
    integer_digits += 3;
  }
  return integer_digits <= 12;
}

// "3.14159", "12,5": one decimal separator; "10.4.12", "192.168.0.1":
// dotted numbers.
bool decimal_or_version(const Groups& g) {
  if (g.digits.size() == 2) return g.separators[0] == "." || g.separators[0] == ",";
  return g.digits.size() >= 3 && all_separators(g, ".");
}

bool isbn_check(const std::string& d) {
  if (d.size() == 10) {
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += (10 - i) * (d[i] - '0');
    return sum % 11 == 0;
  }
  if (d.size() == 13 && (d.starts_with("978") || d.starts_with("979"))) {
    int sum = 0;
    for (int i = 0; i < 13; ++i) sum += (i % 2 ? 3 : 1) * (d[i] - '0');
    return sum % 10 == 0;
  }
  return false;
}

// "978-3-16-148410-0": hyphenated groups whose check digit holds.
bool isbn(const Groups& g) {
  if (g.digits.size() < 4 || g.digits.size() > 5 || !all_separators(g, "-")) return false;
  std::string d;
  for (auto part : g.digits) d.append(part);
  return isbn_check(d);
}

// "1 2 3 4 5 6 7 8 9 10": someone counting to nine or ten, not a number to hide.
bool counting(std::string_view match) {
  std::string d;
  for (char c : match) {
    if (digit(c)) d.push_back(c);
  }
  if (d.ends_with("910")) d.resize(d.size() - 2);  // "... nine ten"
  // Up to nine at least: "123-4567" is a number people give.
  if (d.size() < 9) return false;
  for (std::size_t i = 1; i < d.size(); ++i) {
    if (d[i] != d[i - 1] + 1) return false;
  }
  return true;
}

// The word right before `at` in `view`, skipping spaces and the marks that
// introduce a number ("no.", "#", ":").
std::string_view word_before(std::string_view view, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && (space(view[i - 1]) || view[i - 1] == ':' || view[i - 1] == '#' || view[i - 1] == '.')) --i;
  std::size_t end = i;
  while (i > 0 && view[i - 1] >= 'a' && view[i - 1] <= 'z') --i;
  std::string_view w = view.substr(i, end - i);
  // "invoice no. 123", "order number 123": the word before "no"/"number".
  if ((w == "no" || w == "number" || w == "nr" || w == "id") && i > 0) {
    std::string_view before = word_before(view, i);
    if (!before.empty()) return before;
  }
  return w;
}

bool reference_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "invoice", "invoices", "order",   "orders", "ticket",  "tickets", "ref",      "reference", "isbn",
      "version", "build",    "release", "serial", "case",    "po",      "item",     "part",      "sku",
      "tracking", "receipt", "issue",   "bug",    "pr",      "batch",   "lot",      "model",     "ip",
      "room",    "page",     "pages",   "chapter", "section", "figure", "table",    "article",   "patch",
      "code",    "codes",    "pin",     "port",   "flight",  "gate",    "seat",     "step",      "steps"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// The regions whose numbers are looked for: this machine's own (from the
// locale, "de_AT.UTF-8" gives "AT") and the common ones. Regions whose
// numbering plans accept almost any digit run (they would take amounts and
// references for numbers) are not among them.
const std::vector<std::string>& regions() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const char* name : {"LC_ALL", "LC_TELEPHONE", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      if (!value || !*value) continue;
      std::string_view locale(value);
      const auto underscore = locale.find('_');
      if (underscore != std::string_view::npos && locale.size() >= underscore + 3) {
        std::string region(locale.substr(underscore + 1, 2));
        if (region[0] >= 'A' && region[0] <= 'Z' && region[1] >= 'A' && region[1] <= 'Z') out.push_back(region);
      }
      break;
    }
    for (const char* region : {"US", "GB", "DE", "FR", "TR", "IT", "ES", "NL", "PL", "AT", "CH", "BE", "IE", "CA",
                               "AU", "SE", "PT", "DK", "NO", "FI", "CZ"}) {
      if (std::find(out.begin(), out.end(), region) == out.end()) out.emplace_back(region);
    }
    return out;
  }();
  return list;
}

std::optional<Span> valid_in_a_region(std::string_view view, std::size_t begin, std::size_t end) {
  using i18n::phonenumbers::PhoneNumberMatch;
  using i18n::phonenumbers::PhoneNumberMatcher;
  using i18n::phonenumbers::PhoneNumberUtil;
  std::string text(view.substr(begin, end - begin));
  for (char& c : text) {
    if (space(c)) c = ' ';
  }
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  for (const std::string& region : regions()) {
    PhoneNumberMatcher matcher(util, text, region, PhoneNumberMatcher::VALID, 8);
    if (!matcher.HasNext()) continue;
    PhoneNumberMatch match;
    if (!matcher.Next(&match)) continue;
    const auto start = static_cast<std::size_t>(match.start());
    const auto length = static_cast<std::size_t>(match.length());
    if (start + length > text.size()) continue;
    return Span{begin + start, begin + start + length};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Span> phone_number_in(std::string_view view, std::size_t begin, std::size_t end) {
  const std::string_view match = view.substr(begin, end - begin);
  const auto digits = static_cast<std::size_t>(std::count_if(match.begin(), match.end(), digit));
  if (digits < 7 || digits > 15) return std::nullopt;
  const std::string_view before = word_before(view, begin);
  if (reference_word(before)) return std::nullopt;
  // Digits glued to letters ("INV-2024-00173", "SN24-7731") are a code.
  auto letter = [&](std::size_t i) { return view[i] >= 'a' && view[i] <= 'z'; };
  if (begin > 0 && (letter(begin - 1) || (view[begin - 1] == '-' && begin > 1 && letter(begin - 2)))) {
    return std::nullopt;
  }
  const Groups g = groups_of(match);
  if (date(g) || year_range(g) || before == "isbn" || isbn(g) || counting(match)) return std::nullopt;
  if (match.starts_with('+')) return Span{begin, end};
  const bool line_break = match.find('\n') != std::string_view::npos;
  const bool separated = digits != match.size();
  // Amounts and decimals are prose whatever a numbering plan would take.
  if (separated && (amount(g) || (g.digits.size() == 2 && decimal_or_version(g)))) return std::nullopt;
  const bool dotted = separated && decimal_or_version(g);
  const bool written_as_one = separated ? (!line_break || digits >= 9) && !dotted : digits >= 10 && match.starts_with('0');
  if (written_as_one) return Span{begin, end};
  // Dotted groups are a version or a machine's address ("10.4.12",
  // "192.168.0.1") unless they are grouped as phone numbers are: opening
  // with the trunk prefix, or three, three and four digits.
  if (dotted) {
    const auto& d = g.digits;
    const bool phone_groups = match.starts_with('0') ||
                              (d.size() == 3 && d[0].size() == 3 && d[1].size() == 3 && d[2].size() == 4);
    if (!phone_groups) return std::nullopt;
  }
  return valid_in_a_region(view, begin, end);
}

}  // namespace pelko::summary
