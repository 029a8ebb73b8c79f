#include "llm/endpoint.hpp"

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace pelko::llm {
namespace {

constexpr std::string_view kInvalid = "Endpoint must be a valid absolute URL";
constexpr std::string_view kCredentials = "Endpoint URL must not include user credentials";
constexpr std::string_view kQuery = "Endpoint URL must not include a query string or fragment";
constexpr std::string_view kRemoteHttp = "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback";
constexpr std::string_view kScheme = "Endpoint scheme must be HTTPS or loopback HTTP";

struct EndpointCase {
  std::string_view input;
  std::string_view expected;  // the normalised endpoint, or the refusal text
  bool accepted;
};

TEST(ValidateLlmEndpoint, Table) {
  const EndpointCase cases[] = {
      {"  https://api.example.com/v1/  ", "https://api.example.com/v1", true},
      {"https://api.example.com/v1///", "https://api.example.com/v1", true},
      {"https://api.example.com", "https://api.example.com", true},
      {"https://api.example.com/", "https://api.example.com", true},
      {"HTTPS://API.Example.COM/V1", "https://api.example.com/V1", true},
      {"https://api.example.com:443/v1", "https://api.example.com/v1", true},
      {"https://api.example.com:8443", "https://api.example.com:8443", true},
      {"http://localhost:80/v1", "http://localhost/v1", true},
      {"http://localhost:11434", "http://localhost:11434", true},
      {"http://LocalHost:11434/", "http://localhost:11434", true},
      {"http://LOCALHOST", "http://localhost", true},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", true},
      {"http://127.1:11434", "http://127.0.0.1:11434", true},
      {"http://127.255.255.254", "http://127.255.255.254", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"http://[0:0::1]/v1", "http://[::1]/v1", true},
      {"https://api.example.com/a/../v1", "https://api.example.com/v1", true},
      {"\u3000https://api.example.com\u00a0", "https://api.example.com", true},
      {"https://:@api.example.com", "https://api.example.com", true},
      {"http://192.168.1.10:11434", kRemoteHttp, false},
      {"http://localhost.localdomain", kRemoteHttp, false},
      {"http://[::ffff:127.0.0.1]", kRemoteHttp, false},
      {"http://128.0.0.1", kRemoteHttp, false},
      {"http://example.com", kRemoteHttp, false},
      {"ftp://example.com", kScheme, false},
      {"file:///etc/passwd", kScheme, false},
      {"localhost:11434", kScheme, false},
      {"https://user@api.example.com", kCredentials, false},
      {"https://:secret@api.example.com", kCredentials, false},
      {"ftp://user@example.com", kCredentials, false},
      {"https://api.example.com/v1?", kQuery, false},
      {"https://api.example.com/v1#", kQuery, false},
      {"https://api.example.com/v1?key=1", kQuery, false},
      {"api.example.com/v1", kInvalid, false},
      {"/v1/chat/completions", kInvalid, false},
      {"192.168.1.10:11434", kInvalid, false},
      {"", kInvalid, false},
      {" \t ", kInvalid, false},
      {"http://", kInvalid, false},
      {"http://[::1", kInvalid, false},
  };
  for (const auto& c : cases) {
    auto r = validate_llm_endpoint(c.input);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.expected) << c.input;
    }
  }
}

// Log lines show an address by scheme and host only: user name, password,
// port, path and query stay out, since any of them can carry a credential.
TEST(EndpointForLog, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://llm.example.com/v1", "https://llm.example.com"},
      {"https://user:pa55@LLM.Example.com:8443/t/secret?key=k1#f", "https://llm.example.com"},
      {" http://127.0.0.1:11434 ", "http://127.0.0.1"},
      {"http://[::1]:8080/v1", "http://[::1]"},
      {"not a url", "<unreadable address>"},
      {"", "<unreadable address>"},
      {"mailto:someone@example.com", "<unreadable address>"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(endpoint_for_log(input), expected) << input;
}

}  // namespace
}  // namespace pelko::llm
