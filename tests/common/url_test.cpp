#include "common/url.hpp"

#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include <gtest/gtest.h>

namespace pelko::common {
namespace {

struct UrlCase {
  std::string_view input;
  std::optional<std::string_view> href;  // none: not an absolute URL
  std::string_view note;
};

TEST(ParseAbsoluteUrl, SerialisesAsBrowsersDo) {
  const UrlCase cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", "scheme and host lower-cased, empty path becomes /"},
      {"https://example.com:443/v1/", "https://example.com/v1/", "default https port dropped"},
      {"http://example.com:80", "http://example.com/", "default http port dropped"},
      {"http://example.com:0080/", "http://example.com/", "leading zeros of a default port"},
      {"https://example.com:8443/", "https://example.com:8443/", "other ports kept"},
      {"https://example.com:/", "https://example.com/", "empty port"},
      {"https://example.com:65536/", std::nullopt, "port out of range"},
      {"https://example.com:8a/", std::nullopt, "port not a number"},
      {"http://127.1/", "http://127.0.0.1/", "IPv4 shorthand"},
      {"http://0x7f.1/", "http://127.0.0.1/", "hexadecimal part"},
      {"http://017700000001/", "http://127.0.0.1/", "one octal number"},
      {"http://2130706433/", "http://127.0.0.1/", "one decimal number"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "trailing dot"},
      {"http://256.0.0.1/", std::nullopt, "part over 255"},
      {"http://1.2.3.4.5/", std::nullopt, "five parts ending in a number"},
      {"http://1.2.3.09/", std::nullopt, "9 is not an octal digit"},
      {"http://example.09/", std::nullopt, "last label numeric but not a number"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "IPv6 loopback with a port"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "IPv6 compressed"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "IPv4 inside IPv6"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "longest zero run compressed"},
      {"http://[::1/", std::nullopt, "unclosed bracket"},
      {"http://[1::2::3]/", std::nullopt, "two compressions"},
      {"https://a/b/./c/../d/%2e%2E/e", "https://a/b/e", "dot segments, also percent-encoded"},
      {"https://a/b/..", "https://a/", "dot-dot at the end"},
      {"https://a/../../x", "https://a/x", "dot-dot above the root"},
      {"https://a\\b\\c", "https://a/b/c", "backslashes in a special URL"},
      {"https:example.com/x", "https://example.com/x", "missing slashes in a special URL"},
      {"https:////example.com", "https://example.com/", "extra slashes"},
      {"https://a/ü path?q=ü v#f ü", "https://a/%C3%BC%20path?q=%C3%BC%20v#f%20%C3%BC", "percent-encoding"},
      {"https://a/%41%zz", "https://a/%41%zz", "existing escapes kept as written"},
      {"https://a/?x='y'", "https://a/?x=%27y%27", "apostrophe in a special query"},
      {"https://ex%61mple.com/", "https://example.com/", "percent-encoded host decoded"},
      {"https://ÉXAMPLE.com/", "https://xn--xample-9ua.com/", "non-ASCII host to ASCII"},
      {"https://exa mple.com/", std::nullopt, "space in a host"},
      {"https://exa%25mple.com/", std::nullopt, "percent sign in a decoded host"},
      {"https://user:pass@example.com/", "https://user:pass@example.com/", "credentials"},
      {"https://:@example.com/", "https://example.com/", "empty user and password"},
      {"https://a@b@example.com/", "https://a%40b@example.com/", "the last @ ends the credentials"},
      {"https://user@/", std::nullopt, "credentials without a host"},
      {"https://", std::nullopt, "no host"},
      {"https://example.com?", "https://example.com/?", "empty query kept"},
      {"https://example.com#", "https://example.com/#", "empty fragment kept"},
      {"  https://example.com/\t\n ", "https://example.com/", "outer spaces and controls, inner tab and newline"},
      {"https://exa\tmple.com/", "https://example.com/", "tab inside removed"},
      {"localhost:8080", "localhost:8080", "a scheme named localhost with an opaque path"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "opaque path"},
      {"custom://Host:99/a/../b", "custom://Host:99/b", "opaque host keeps its case"},
      {"file:///tmp/a/../b", "file:///tmp/b", "file URL"},
      {"file://localhost/etc", "file:///etc", "file host localhost is empty"},
      {"example.com/v1", std::nullopt, "no scheme"},
      {"/v1/chat", std::nullopt, "path alone"},
      {"192.168.1.10:8080", std::nullopt, "scheme cannot start with a digit"},
      {"", std::nullopt, "empty"},
      {"   ", std::nullopt, "blank"},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.note << ": " << c.input << " gave " << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << c.note << ": " << c.input;
    EXPECT_EQ(url->serialize(), *c.href) << c.note << ": " << c.input;
  }
}

TEST(ParseAbsoluteUrl, ExposesTheParts) {
  auto url = parse_absolute_url("HTTP://u:p@[::1]:8080/a?b#c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host_kind, UrlHostKind::IPv6);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "b");
  EXPECT_EQ(url->fragment, "c");

  auto v4 = parse_absolute_url("http://127.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind, UrlHostKind::IPv4);
  EXPECT_EQ(v4->ipv4, 0x7f000001u);

  auto opaque = parse_absolute_url("localhost:8080");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->scheme, "localhost");
}

// The test seams' stand-in addresses: a loopback host with a port, plain
// HTTP, nothing after the port, so that no key or event goes elsewhere.
TEST(LoopbackBaseUrl, AcceptsOnlyAPlainLoopbackAddressWithAPort) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9/", "http://localhost:9"},
      {"http://[::1]:65535", "http://[::1]:65535"},
      {"https://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:80/batch", std::nullopt},
      {"http://127.0.0.1:80@example.com", std::nullopt},
      {"http://127.0.0.1.example.com:80", std::nullopt},
      {"http://example.com:8080", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(loopback_base_url(text), expected) << text;
}

}  // namespace
}  // namespace pelko::common
