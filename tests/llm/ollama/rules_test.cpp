// The rules every Ollama operation shares: model names, the local test of an
// endpoint, sizes for display and the endpoint an absent one stands for.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "llm/ollama/ollama.hpp"
#include "llm/endpoint.hpp"

namespace pelko::ollama {
namespace {

constexpr const char* kLength = "Ollama model name must contain between 1 and 200 characters";
constexpr const char* kCharacters = "Ollama model name contains unsupported characters";

// Trimming covers Unicode blanks as well as ASCII ones: the first input ends in U+3000. Length is
// measured on the trimmed name, so 200 bytes pass and 201 do not, and three blanks count as empty
// rather than as unsupported characters.
TEST(OllamaModelName, TrimsThenChecksLengthInBytesThenCharacters) {
  const struct {
    std::string input;
    std::string expected;  // the trimmed name, or the error text
  } cases[] = {
      {" \t llama3.2:latest \u3000", "llama3.2:latest"},
      {"library/qwen2.5:7b-instruct-q4_K_M", "library/qwen2.5:7b-instruct-q4_K_M"},
      {"user@host_model", "user@host_model"},
      {"", kLength},
      {"   ", kLength},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), kLength},
      {"llama 3", kCharacters},
      {"llama?", kCharacters},
      {"llama#1", kCharacters},
      {"caf\u00e9", kCharacters},
      // 101 two-byte characters are 202 bytes: the length is tested first.
      {[] {
         std::string s;
         for (int i = 0; i < 101; ++i) s += "\u00e9";
         return s;
       }(),
       kLength},
  };
  // The name or the error text is compared with the same column, so a name wrongly accepted or
  // refused shows up as a mismatch of texts.
  for (const auto& c : cases) {
    auto r = validate_ollama_model_name(c.input);
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.input;
  }
}

TEST(OllamaEndpoint, LocalMeansNoEndpointOrALoopbackHost) {
  const struct {
    std::optional<std::string> endpoint;
    bool local;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"http://localhost:11434", true},
      {"http://LocalHost:8080", true},
      {"http://127.0.0.1:11434", true},
      {"http://127.255.0.9", true},
      {"http://[::1]:11434", true},
      {"http://192.168.1.10:11434", false},
      {"http://0.0.0.0:11434", false},
      {"http://[::ffff:127.0.0.1]:11434", false},
      {"http://localhost.localdomain", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_ollama_endpoint(c.endpoint), c.local) << c.endpoint.value_or("<none>");
}

TEST(OllamaEndpoint, AbsentIsTheLocalDefaultButEmptyIsRefused) {
  auto absent = resolve_endpoint(std::nullopt);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, kDefaultEndpoint);
  EXPECT_TRUE(is_local_ollama_endpoint(*absent));
  EXPECT_EQ(resolve_endpoint(std::string()).error().message(), "Endpoint must be a valid absolute URL");
  // The closing slash is dropped, so a path such as /api/pull can be appended without doubling it.
  EXPECT_EQ(resolve_endpoint(std::string("http://127.0.0.1:9/")).value(), "http://127.0.0.1:9");
  EXPECT_EQ(resolve_endpoint(std::string("http://example.com")).error().message(),
            "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback");
}

// The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it stays in KB and
// 1023.999 is printed as 1024.0. 4661224676 / 1073741824 is 4.34, shown as 4.3. Plain bytes,
// negative ones included, get no decimal.
TEST(OllamaModelSize, PowersOf1024WithOneDecimal) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {4661224676, "4.3 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_model_size(c.bytes), c.text) << c.bytes;
}

TEST(OllamaModel, JsonKeepsItsFourKeysInOrder) {
  const std::vector<OllamaModel> models{{"llama3.2:latest", "a80c4f17acd5", "2.0 GB", "3 weeks ago"}};
  // Compared as text, because parsed JSON objects would be equal whatever the order of their keys.
  // The order here is not alphabetical.
  EXPECT_EQ(to_json(models).dump(),
            R"([{"name":"llama3.2:latest","id":"a80c4f17acd5","size":"2.0 GB","modified":"3 weeks ago"}])");
}

}  // namespace
}  // namespace pelko::ollama
