/*
 * Parses absolute URLs into normalised parts, writes them back as text, and separately checks
 * loopback base addresses. The parser cleans the input, takes the scheme, cuts off fragment and
 * query, and then lets the scheme decide how the rest is read: as a file path, an authority with a
 * path, a plain path or opaque text. Hosts go through one routine that settles on IPv6, IPv4,
 * domain or opaque and stores the canonical spelling. A failure in a part makes the whole parse
 * return nothing, so a half-filled result never reaches the caller.
 */
#include "common/url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include <unicode/uidna.h>

namespace pelko::common {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only for characters that pass `is_hex`; callers test that first. 'F' becomes 'f' -
// 'a' + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The percent-encode sets of the standard; bytes outside ASCII are always encoded.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: Userinfo includes Path, which includes Query. A character added to
// Query is therefore also encoded in paths, credentials and special queries, but not in fragments.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is in none of the sets, so escapes already present pass through unchanged: "%20" stays
    // "%20" and does not become "%2520".
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'. "%41" gives 4 * 16 + 1 = 65, the letter A,
    // while "%4" or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still found here cannot be the start of a valid escape
// that was overlooked; it makes the host fail.
bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is a failure, as in "1..2".
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached when only the prefix was given: "0x" counts as zero. A lone "0" never gets here, since
  // it is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // A digit that does not fit the radix fails the part, so "08" is refused because its leading
    // zero made it octal.
    if (digit < 0) return std::nullopt;
    // The cap below keeps `value` at 2^32 or less, so this product cannot overflow 64 bits however
    // many digits follow.
    value = value * radix + digit;
    // Anything this large is out of range whatever the part's place.
    if (value > 0xffffffffULL) value = 0x100000000ULL;
  }
  return value;
}

// Gives at least one part, even for empty text, which lets callers use `back()` without a check.
// Empty parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the domain's last label (ignoring one trailing empty label) is a
// number, which makes the whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" also counts, since no character after the prefix fails the test.
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  const std::uint64_t limit = 1ULL << (8 * (5 - n));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. `piece` is the next slot to fill, and `compress` remembers
// the slot just after a "::", whose gap is widened once the number of pieces is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t i = 0;
  // Reading past the end gives a NUL, which matches no test below, so looking ahead needs no
  // bounds check.
  auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      // A second "::" would leave the size of each gap undecided, so it is refused.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && is_hex(at(i))) {
      value = value * 16 + hex_value(at(i));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; go back and read them again as decimal.
      i -= length;
      // The IPv4 tail takes two slots, so at most six may be filled before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (i < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          const int number = at(i) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" fails here although an IPv4 host
            // would read it as octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share one slot: "1.2" gives 1 * 0x100 + 2 = 0x0102. The slot is left
        // after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon at the end promises a piece that never comes. "1::" passes, as its second
      // colon is still ahead.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first. For "1::2", `compress` is 2 and
    // `piece` is 3, so one swap exchanges slots 7 and 2, leaving 1, six zeros and 2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a gap all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and starting `best_len` at 1
    // leaves a single zero uncompressed.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written one colon, so only a run at the very start
      // needs both: 1, six zeros and 2 come out as "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Domain to ASCII with the options browsers use: non-transitional, bidi and
// joiner checks on, hyphen and length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool plain_ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII needs only lower-casing. A name containing "xn--" goes through ICU all the same,
  // because its encoded label has to be checked.
  if (plain_ascii && ascii_lower(domain).find("xn--") == std::string::npos) return ascii_lower(domain);

  UErrorCode status = U_ZERO_ERROR;
  struct Close {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  std::unique_ptr<UIDNA, Close> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status));
  if (U_FAILURE(status)) return std::nullopt;
  // If the result does not fit, ICU sets a failure status and the host is refused, not cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports faults in the name through `info.errors` while `status` stays successful, so both
  // must be tested.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Parses the host of a URL into `url`; false on failure.
bool parse_host(std::string_view input, bool special, Url& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return false;
    // Only the text inside the brackets is parsed. The stored host is written afresh, so
    // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    url.host_kind = UrlHostKind::IPv6;
    url.ipv6 = *address;
    url.host = serialize_ipv6(*address);
    return true;
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(c) && c != '%') return false;
    }
    // Hosts of other schemes are neither decoded nor lower-cased, and an address in digits is not
    // recognised as IPv4.
    url.host_kind = input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
    url.host = percent_encode(input, EncodeSet::C0Control);
    return true;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return false;
  // This check must follow decoding and mapping, since either can produce a delimiter: "a%2Fb"
  // turns into "a/b" and is refused here.
  for (char c : *ascii) {
    if (forbidden_domain_code_point(c)) return false;
  }
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return false;
    url.host_kind = UrlHostKind::IPv4;
    url.ipv4 = *address;
    url.host = serialize_ipv4(*address);
    return true;
  }
  url.host_kind = UrlHostKind::Domain;
  url.host = std::move(*ascii);
  return true;
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// Encoded dots count as dots; otherwise "%2e%2e" would remain in the path as an ordinary segment.
bool double_dot(std::string_view s) {
  const auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// Reads a hierarchical path into segments, resolving dot segments.
std::string parse_path(std::string_view in, const Url& url) {
  const bool special = url.special();
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Runs one step past the last character so that the final segment is handled too. Empty input
  // therefore gives one empty segment, which is the path "/".
  for (std::size_t i = 0; i <= in.size(); ++i) {
    const bool end = i == in.size();
    const bool slash = !end && (in[i] == '/' || (special && in[i] == '\\'));
    if (!end && !slash) continue;
    std::string_view buffer = in.substr(start, i - start);
    if (double_dot(buffer)) {
      // ".." removes the previous segment, but not a lone drive letter in a file URL: "C:/.."
      // stays at "/C:/". At the root it removes nothing.
      if (!(url.scheme == "file" && segments.size() == 1 && windows_drive_letter(segments[0])) && !segments.empty())
        segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "a/b/.."
      // becomes "/a/".
      if (!slash) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (!slash) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(buffer, EncodeSet::Path));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // With an empty user name the password still follows its colon, as in ":pw@".
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // A path that starts with "//" would be read as an authority when parsed again. The "/." in
    // front prevents that, and path parsing drops it.
    out += "/.";
  }
  out += path;
  // An empty query is different from none: "a?" keeps its question mark.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Returns nothing for text without a scheme, as there is no base URL to resolve it against.
std::optional<Url> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  Url url;
  // The scheme: a letter, then letters, digits, "+", "-" or "." up to a colon.
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < rest.size() &&
         (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' || rest[colon] == '-' ||
          rest[colon] == '.'))
    ++colon;
  if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  url.scheme = ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  // The fragment and the query are cut off first; neither can hold the other's mark first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  const bool special = url.special();
  // A backslash separates only in the special schemes; elsewhere it is an ordinary character.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::optional<std::string_view> authority;
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      std::string_view host = rest.substr(0, end);
      rest.remove_prefix(end);
      if (host.empty()) {
        url.host_kind = UrlHostKind::Empty;
      } else {
        // File URLs take no port or credentials: the whole text goes in as a host, so "h:80" fails
        // on its colon.
        if (!parse_host(host, true, url)) return std::nullopt;
        if (url.host == "localhost") {
          url.host_kind = UrlHostKind::Empty;
          url.host.clear();
        }
      }
    } else {
      url.host_kind = UrlHostKind::Empty;
    }
    // `parse_path` puts a slash before each segment, so the leading one is taken off first.
    // "file:a" and "file:/a" both give "/a".
    url.path = parse_path(rest.empty() || !is_slash(rest[0]) ? rest : rest.substr(1), url);
    if (url.path.empty()) url.path = "/";
  } else if (special) {
    // Any run of slashes (either kind) leads to the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = rest;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    authority = rest.substr(2);
  } else if (!rest.empty() && rest[0] == '/') {
    url.path = parse_path(rest.substr(1), url);
  } else {
    // Text such as "mailto:a@b" has no hierarchy, so dot segments in it are left alone.
    url.opaque_path = true;
    url.path = percent_encode(rest, EncodeSet::C0Control);
  }

  if (authority) {
    std::size_t end = 0;
    while (end < authority->size() && !is_slash((*authority)[end])) ++end;
    std::string_view auth = authority->substr(0, end);
    std::string_view path = authority->substr(end);
    // Credentials end at the last "@"; the first ":" before it ends the user name.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      auto pc = userinfo.find(':');
      // For "u@v:p@h" the user name is "u%40v", the password "p" and the host "h".
      url.username = percent_encode(userinfo.substr(0, pc), EncodeSet::Userinfo);
      if (pc != std::string_view::npos) url.password = percent_encode(userinfo.substr(pc + 1), EncodeSet::Userinfo);
      if (auth.empty()) return std::nullopt;
    }
    // The port follows the last colon outside IPv6 brackets.
    std::string_view host = auth;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      // The scan stops at the first such colon. A second one lands in the port text and fails the
      // digit check, so "h:1:2" is refused.
      if (auth[i] == ':' && !in_brackets) {
        host = auth.substr(0, i);
        port_text = auth.substr(i + 1);
        break;
      }
    }
    if (host.empty()) {
      if (special) return std::nullopt;
      if (port_text || !url.username.empty() || !url.password.empty()) return std::nullopt;
    }
    if (!parse_host(host, special, url)) return std::nullopt;
    // A colon with nothing after it is accepted and means no port.
    if (port_text && !port_text->empty()) {
      std::uint32_t value = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps `value` small enough never to overflow.
        if (value > 65535) return std::nullopt;
      }
      if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
    }
    url.path = parse_path(path.empty() ? path : path.substr(1), url);
    if (special && url.path.empty()) url.path = "/";
    if (path.empty() && !special) url.path.clear();
  }

  if (query) url.query = percent_encode(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  return url;
}

std::optional<std::string> loopback_base_url(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  for (std::string_view candidate : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (rest.starts_with(candidate)) host = candidate;
  }
  if (host.empty()) return std::nullopt;
  const std::string_view port = rest.substr(host.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must reach the end of the text, which rules out a path, query or second slash after
  // the port. "8080/api" stops at the slash and fails, and port 0 is refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return std::string(scheme) + std::string(rest);
}

}  // namespace pelko::common
