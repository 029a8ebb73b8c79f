#pragma once
// Absolute URLs read the way web browsers read them (the WHATWG URL Standard),
// for the checks on addresses the user types or the page hands over. The
// parser lower-cases the scheme and a domain host (non-ASCII domains go through
// IDNA to their ASCII form), reads IPv4 hosts in every notation browsers
// accept (127.1, 0x7f.1, 017700000001), canonicalises IPv6 hosts, drops a port
// equal to the scheme's default, resolves "." and ".." path segments (also
// written %2e) and percent-encodes what the standard encodes. There is no base
// URL: a relative reference is a failure.
//
// It only reads text; nothing is resolved or fetched.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::common {

enum class UrlHostKind {
  None,    // no host at all ("mailto:x", "localhost:8080")
  Empty,   // an empty host (file:///tmp)
  Domain,  // an ASCII domain, lower-cased
  IPv4,
  IPv6,
  Opaque,  // the host of a scheme that is not special, percent-encoded as written
};

struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  UrlHostKind host_kind = UrlHostKind::None;
  std::string host;  // serialised: "example.com", "127.0.0.1", "[::1]", ""
  std::uint32_t ipv4 = 0;                 // when host_kind is IPv4
  std::array<std::uint16_t, 8> ipv6{};    // when host_kind is IPv6
  std::optional<std::uint16_t> port;      // none when absent or the default
  std::string path;                       // serialised: "/a/b", or the opaque path
  bool opaque_path = false;
  std::optional<std::string> query;       // without the "?"; present even when empty
  std::optional<std::string> fragment;    // without the "#"; present even when empty

  bool has_host() const { return host_kind != UrlHostKind::None; }
  bool special() const;
  // The URL's serialisation ("href").
  std::string serialize() const;
};

// None when `input` is not an absolute URL. Leading and trailing C0 controls
// and spaces are removed and tabs and line breaks anywhere are ignored, as
// the standard asks.
std::optional<Url> parse_absolute_url(std::string_view input);

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// For the test seams that send a service's requests to a stand-in on this
// machine: "http://<loopback host>:<port>" with an optional slash after the
// port and nothing else, the host written "127.0.0.1", "localhost" or
// "[::1]"; the address without that slash. None for anything else, so that
// no key or event can be sent elsewhere through such a seam.
std::optional<std::string> loopback_base_url(std::string_view text);

}  // namespace pelko::common
