// The chat request against one local server that plays every provider: the
// exact address, headers and body each provider gets, the reply each gives
// back, and every way a call can fail.

#include "llm/completion.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "support/foreign_listener.hpp"
#include "support/http_server.hpp"

namespace pelko::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpServer;

// The blanks and the escaped line break around the text are deliberate: callers expect "the
// reply", which shows that the client trims what it returns.
constexpr std::string_view kReply = R"({"id":"x","choices":[{"message":{"role":"assistant","content":"  the reply \n"}}]})";
constexpr std::string_view kClaudeReply = R"({"content":[{"type":"text","text":"\n claude reply "}]})";

// One request as a handler saw it. The optional members tell a header that did not arrive from one
// that did, so a test can demand that a provider is not sent a given field.
struct Seen {
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> api_key;
  std::optional<std::string> version;
  std::string content_type;
  std::string body;
};

// Asks for presence first, because get_header_value gives an empty string for a missing field and
// the two cases would look the same.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// Answers every chat path the way its provider does and remembers what came in.
class Providers {
 public:
  // The distinct path prefixes let one server stand in for several providers: the recorded path
  // shows which address the client built. Claude has a handler of its own because its reply has a
  // different shape.
  Providers()
      : server_([this](httplib::Server& s) {
          for (const char* path : {"/v1/chat/completions", "/openai/v1/chat/completions", "/api/v1/chat/completions",
                                   "/ollama/v1/chat/completions", "/custom/v1/chat/completions"}) {
            s.Post(path, [this](const httplib::Request& req, httplib::Response& res) {
              record(req);
              res.set_content(std::string(kReply), "application/json");
            });
          }
          s.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(std::string(kClaudeReply), "application/json");
          });
        }) {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Points the provider hosts and the default Ollama endpoint at this server, so a call that sets
  // no endpoint still lands here and not on a real service.
  LlmClientSettings settings() const {
    LlmClientSettings s;
    s.hosts = {base(), base(), base(), base()};
    s.default_ollama_endpoint = base();
    return s;
  }

  // Returns a copy made under the lock, since handlers append on the server's threads while the
  // test reads.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, header(req, "Authorization"), header(req, "x-api-key"),
                     header(req, "anthropic-version"), req.get_header_value("Content-Type"), req.body});
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so that it is built after mu_ and seen_ and destroyed before them; its handlers
  // reach both through `this`.
  HttpServer server_;
};

// Accepts one connection on 127.0.0.1, keeps the request's bytes as they
// came and answers with `reply`.
class RawServer {
 public:
  // The port in addr stays 0, so the system picks a free one and getsockname reads it back into
  // port_. The thread starts only after the socket is listening, which means a client may connect
  // as soon as the constructor returns.
  explicit RawServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw test server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached without a client when the destructor shuts the socket down; there is then nothing
      // to read or answer.
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The head, then as many body bytes as it announces.
      for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          // The 16 skipped characters are the field's name, its colon and the blank; stoul stops
          // by itself at the carriage return. A request without the field counts as having no
          // body.
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          // With the blank line found at offset 120 and a length of 90, the request is whole at
          // 120 + 4 + 90 = 214 bytes. Answering and closing sooner could leave unread bytes, and
          // the connection would be reset under the client.
          if (in.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Stored before the reply is sent, so a client that has received its reply finds the
        // request already here.
        std::lock_guard lock(mu_);
        request_ = in;
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that never got a client; without it the join could wait for ever.
  // The descriptor is closed after the join because the thread uses it until then.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string request_;
};

// Bodies are compared as whole strings, so the order of keys matters: "content" stands before
// "role" because the client writes keys sorted. Claude's case does not use this text, as its
// system prompt travels outside the message list.
const std::string kMessages =
    R"("messages":[{"content":"be brief","role":"system"},{"content":"summarise this","role":"user"}])";

// The common starting point for the calls below. Tests add endpoints, sampling values or a stop
// token to the result, and the expected bodies rely on the model name and the two prompts set
// here.
CompletionInputs inputs(LLMProvider provider, std::string key = "") {
  CompletionInputs in;
  in.provider = provider;
  in.model_name = "model-1";
  in.api_key = std::move(key);
  in.system_prompt = "be brief";
  in.user_prompt = "summarise this";
  return in;
}

// Sends each case to the same server and compares the newest recorded request with what the case
// expects, byte for byte in the body.
TEST(ChatCompletion, EachProviderGetsItsAddressHeadersAndBody) {
  Providers providers;
  // The keys are deliberately unsorted at both levels, "type" before "b" and "z" before "a". The
  // expected text has them sorted, which shows that nested objects are ordered too.
  const auto format = *strict_json::parse(R"({"type":"json_object","b":{"z":1,"a":2}})");
  const std::string sorted_format = R"("response_format":{"b":{"a":2,"z":1},"type":"json_object"})";

  struct Case {
    std::string name;
    CompletionInputs in;
    bool with_format;
    std::string path;
    std::optional<std::string> authorization;
    std::optional<std::string> api_key;
    std::string body;
    std::string reply;
  };
  std::vector<Case> cases;
  {
    auto in = inputs(LLMProvider::OpenAI, "sk-open");
    in.max_tokens = 512;  // sent to a custom endpoint only
    in.temperature = 0.2f;
    cases.push_back({"OpenAI", in, true, "/v1/chat/completions", "Bearer sk-open", std::nullopt,
                     "{" + kMessages + R"(,"model":"model-1",)" + sorted_format + "}", "the reply"});
  }
  {
    auto in = inputs(LLMProvider::Groq, "gsk");
    in.max_tokens = 512;
    cases.push_back({"Groq", in, false, "/openai/v1/chat/completions", "Bearer gsk", std::nullopt,
                     "{" + kMessages + R"(,"model":"model-1"})", "the reply"});
  }
  // The key consists of a space, a tab and the wide space U+3000. It counts as no key at all, so
  // no Authorization field is sent; a trim that knew only ASCII blanks would fail here.
  cases.push_back({"OpenRouter with a blank key", inputs(LLMProvider::OpenRouter, " \t\u3000"), false,
                   "/api/v1/chat/completions", std::nullopt, std::nullopt,
                   "{" + kMessages + R"(,"model":"model-1"})", "the reply"});
  {
    // The token limit and top_p set here do not reach the request: the body carries 2048 and no
    // top_p. The response format is dropped as well, though the case passes one. The key goes into
    // x-api-key and not into Authorization.
    auto in = inputs(LLMProvider::Claude, "sk-ant");
    in.max_tokens = 10;
    in.top_p = 0.5f;
    cases.push_back({"Claude", in, true, "/v1/messages", std::nullopt, "sk-ant",
                     R"({"max_tokens":2048,"messages":[{"content":"summarise this","role":"user"}],)"
                     R"("model":"model-1","system":"be brief"})",
                     "claude reply"});
  }
  {
    auto in = inputs(LLMProvider::Ollama);
    // Outer blanks and both trailing slashes must go before the path is added, giving
    // "/ollama/v1/chat/completions". The temperature set next is not sent to Ollama.
    in.ollama_endpoint = "  " + providers.base() + "/ollama//  ";
    in.temperature = 0.7f;
    cases.push_back({"Ollama with a trailing slash", in, true, "/ollama/v1/chat/completions", std::nullopt,
                     std::nullopt, "{" + kMessages + R"(,"model":"model-1",)" + sorted_format + "}", "the reply"});
  }
  // No endpoint is set, so the address comes from default_ollama_endpoint in the settings. A key
  // given for Ollama is still sent as a bearer token.
  cases.push_back({"Ollama at the default endpoint", inputs(LLMProvider::Ollama, "ok"), false,
                   "/v1/chat/completions", "Bearer ok", std::nullopt,
                   "{" + kMessages + R"(,"model":"model-1"})", "the reply"});
  {
    auto in = inputs(LLMProvider::CustomOpenAI, "ck");
    // A custom endpoint already contains its version part, so the client adds just
    // "/chat/completions"; for Ollama it adds "/v1" too.
    in.custom_endpoint = providers.base() + "/custom/v1";
    in.max_tokens = 512;
    // 0.7 has no exact float form. Widened to double, the nearest float prints as
    // 0.699999988079071, and that is the number the expected body has to hold; 1.0f survives
    // exactly and prints as 1.0.
    in.temperature = 0.7f;
    in.top_p = 1.0f;
    cases.push_back({"custom endpoint with every sampling value", in, true, "/custom/v1/chat/completions",
                     "Bearer ck", std::nullopt,
                     R"({"max_tokens":512,)" + kMessages + R"(,"model":"model-1",)" + sorted_format +
                         R"(,"temperature":0.699999988079071,"top_p":1.0})",
                     "the reply"});
  }

  const auto settings = providers.settings();
  const http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up across the cases, so the count is taken before each call and must grow by
    // exactly one. A repeated or missing request would show here.
    const auto before = providers.seen().size();
    auto reply = send_completion_request(client, c.in, c.with_format ? std::optional(format) : std::nullopt, settings);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, c.reply);
    const auto seen = providers.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.authorization, c.authorization);
    EXPECT_EQ(s.api_key, c.api_key);
    // Claude's case alone sets api_key, so the same member also tells whether the version field is
    // due.
    EXPECT_EQ(s.version, c.api_key ? std::optional<std::string>("2023-06-01") : std::nullopt);
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.body, c.body);
  }
}

// The test server drops header fields with empty values, so this one reads
// the request as it arrives on the socket.
TEST(ChatCompletion, ClaudeSendsAnEmptyKeyAsAnEmptyField) {
  // The length is computed from the body so the client knows where the reply ends, and
  // "Connection: close" matches a server that serves one connection and then hangs up.
  RawServer raw(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ") +
                std::to_string(kClaudeReply.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kClaudeReply));
  LlmClientSettings settings;
  settings.hosts.anthropic = raw.base();
  auto reply = send_completion_request(http::Client(), inputs(LLMProvider::Claude, ""), std::nullopt, settings);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "claude reply");
  const std::string request = raw.request();
  EXPECT_THAT(request, StartsWith("POST /v1/messages HTTP/1.1\r\n"));
  // Matches the raw bytes: the field must be present with nothing between its colon and the line
  // end.
  EXPECT_THAT(request, HasSubstr("\r\nx-api-key:\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nanthropic-version: 2023-06-01\r\n"));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("Authorization")));
}

// Uses the entry that takes a ProviderConfig and no client. The configured model and token limit
// must show up in the body, and as the config is given no key, no Authorization field may appear.
TEST(ChatCompletion, ProviderConfigEntryUsesTheWorkspaceSettings) {
  Providers providers;
  ProviderConfig config;
  config.provider = LLMProvider::CustomOpenAI;
  config.model = "local-model";
  config.custom_endpoint = providers.base() + "/custom/v1";
  config.max_tokens = 64;
  auto reply = complete_with_provider_config(config, "be brief", "summarise this", std::nullopt,
                                             providers.settings());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "the reply");
  ASSERT_EQ(providers.seen().size(), 1u);
  EXPECT_EQ(providers.seen()[0].body, R"({"max_tokens":64,)" + kMessages + R"(,"model":"local-model"})");
  EXPECT_EQ(providers.seen()[0].authorization, std::nullopt);

  // The structured path's entry passes its response format through.
  auto structured = request_structured_completion(http::Client(), inputs(LLMProvider::Groq, "g"),
                                                  *strict_json::parse(R"({"type":"json_object"})"),
                                                  providers.settings());
  ASSERT_TRUE(structured) << structured.error();
  ASSERT_EQ(providers.seen().size(), 2u);
  EXPECT_EQ(providers.seen()[1].body,
            "{" + kMessages + R"(,"model":"model-1","response_format":{"type":"json_object"}})");
}

TEST(ChatCompletion, LogsNameTheProviderButNeitherKeyNorPromptNorReply) {
  Providers providers;
  // Captures from the most detailed level, so even trace lines are held to the checks below. It
  // has to exist before the calls whose lines it collects.
  log::Capture capture(log::Level::Trace);
  const http::Client client;
  auto in = inputs(LLMProvider::CustomOpenAI, "secret-key");
  in.custom_endpoint = providers.base() + "/custom/v1";
  ASSERT_TRUE(generate_completion(client, in, providers.settings()));
  ASSERT_TRUE(generate_completion(client, inputs(LLMProvider::Claude, "secret-key"), providers.settings()));
  EXPECT_TRUE(capture.contains("LLM request started for Custom OpenAI"));
  EXPECT_TRUE(capture.contains("🐞 LLM Response received from Custom OpenAI"));
  EXPECT_TRUE(capture.contains("LLM request started for Claude"));
  EXPECT_TRUE(capture.contains("🐞 LLM Response received from Claude"));
  // Searches each captured line for a fragment of the key, of the user prompt and of the replies.
  // Both canned replies contain the word "reply", so a new log message using that word fails this
  // test even when it quotes nothing.
  for (const auto& line : capture.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-key")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("summarise")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("reply")));
  }
}

// A server that answers every chat request with one fixed status and body,
// and counts the requests that reach each path.
class Answering {
 public:
  // The handlers run long after the constructor's parameters are gone, so status, body and
  // location are captured by value; only the object itself is reached through `this`.
  Answering(int status, std::string body, std::string location = "")
      : server_([&, status, body, location](httplib::Server& s) {
          // The pattern matches any path, so a request to an address the test did not foresee is
          // still counted.
          s.Post(R"(/.*)", [this, status, body, location](const httplib::Request& req, httplib::Response& res) {
            add(req.path);
            res.status = status;
            if (!location.empty()) res.set_header("Location", location);
            res.set_content(body, "application/json");
          });
          // A client that follows a 301 or 302 commonly repeats the request as a GET. This handler
          // would give it a good answer and record a second path, so a followed redirect cannot
          // pass unnoticed.
          s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            add(req.path);
            res.set_content(std::string(kReply), "application/json");
          });
        }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  LlmClientSettings settings() const {
    LlmClientSettings s;
    s.hosts = {base(), base(), base(), base()};
    return s;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void add(std::string path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }

  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  // Built last and destroyed first, because its handlers write to paths_ under mu_.
  HttpServer server_;
};

TEST(ChatCompletion, RepliesThatAreNotAnswers) {
  struct Case {
    std::string name;
    LLMProvider provider;
    int status;
    std::string body;
    std::string location;
    std::string expected;  // the reply text, or the failure's whole text or its start
    bool ok;
  };
  const std::string moved = "/elsewhere";  // on the same server: only the policy stops it
  // A 200 reply can end in three ways. An empty list of choices or blocks is a "No content"
  // failure, a text of nothing but blanks is a success that trims down to nothing, and a null or
  // absent text is a parse failure naming the field. Text after the first JSON value is a parse
  // failure too.
  const Case cases[] = {
      {"429", LLMProvider::OpenAI, 429, R"({"error":"slow down"})", "", "LLM API request failed with HTTP status 429 Too Many Requests", false},
      {"401", LLMProvider::Claude, 401, "{}", "", "LLM API request failed with HTTP status 401 Unauthorized", false},
      {"status without a phrase", LLMProvider::Groq, 599, "{}", "", "LLM API request failed with HTTP status 599 <unknown status code>", false},
      {"301 from a hosted provider", LLMProvider::OpenRouter, 301, "", moved, "LLM API request failed with HTTP status 301 Moved Permanently", false},
      {"308 from a custom endpoint", LLMProvider::CustomOpenAI, 308, "", moved, "LLM API request failed with HTTP status 308 Permanent Redirect", false},
      {"302 from Ollama", LLMProvider::Ollama, 302, "", moved, "LLM API request failed with HTTP status 302 Found", false},
      {"empty choices", LLMProvider::OpenAI, 200, R"({"choices":[]})", "", "No content in LLM response", false},
      {"empty content blocks", LLMProvider::Claude, 200, R"({"content":[]})", "", "No content in LLM response", false},
      {"blank content", LLMProvider::OpenAI, 200, R"({"choices":[{"message":{"content":" \n\t"}}]})", "", "", true},
      {"second choice ignored", LLMProvider::Groq, 200, R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "", "first", true},
      {"null content", LLMProvider::OpenAI, 200, R"({"choices":[{"message":{"content":null,"reasoning_content":"r"}}]})", "",
       "Failed to parse LLM response: error decoding response body: missing field `content`", false},
      {"Claude block without text", LLMProvider::Claude, 200, R"({"content":[{"text":"a"},{"type":"image"}]})", "",
       "Failed to parse LLM response: error decoding response body: missing field `text` at element 1", false},
      {"trailing data", LLMProvider::OpenAI, 200, R"({"choices":[]}{"choices":[]})", "",
       "Failed to parse LLM response: error decoding response body: parse error", false},
      {"not JSON", LLMProvider::OpenAI, 200, "<html>", "", "Failed to parse LLM response: error decoding response body:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering server(c.status, c.body, c.location);
    auto in = inputs(c.provider, "key");
    // Both endpoints are set for each case, whichever provider it uses; the hosted ones take their
    // address from the settings instead.
    in.custom_endpoint = server.base() + "/custom";
    in.ollama_endpoint = server.base();
    auto reply = send_completion_request(http::Client(), in, std::nullopt, server.settings());
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, c.expected);
    } else {
      ASSERT_FALSE(reply);
      // Compares the start alone, because the "not JSON" case leaves out the parser's own detail
      // that follows the colon.
      EXPECT_THAT(reply.error().message(), StartsWith(c.expected));
    }
    // A redirect is never followed, with or without a key.
    EXPECT_EQ(server.paths().size(), 1u);
  }
}

// Failures found before anything is sent: the server sees no request.
TEST(ChatCompletion, RefusalsBeforeSending) {
  Providers providers;
  std::stop_source cancelled;
  // The stop is requested before any token is handed out, so these calls begin with a token that
  // has already fired.
  cancelled.request_stop();

  struct Case {
    std::string name;
    CompletionInputs in;
    std::string expected;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  // These providers differ in how they form address and headers, yet each must notice the fired
  // token before sending and report it with the same text.
  for (auto provider : {LLMProvider::OpenAI, LLMProvider::Claude, LLMProvider::Ollama, LLMProvider::CustomOpenAI}) {
    auto in = inputs(provider, "key");
    in.custom_endpoint = providers.base() + "/custom/v1";
    in.cancel = cancelled.get_token();
    cases.push_back({std::string("cancelled before the call: ") + std::string(LLMProvider(provider).display_name()),
                     in, "Summary generation was cancelled", ErrorKind::Cancelled});
  }
  // A line break would end the header field, and "X-Other: 1" would go out as a field of its own.
  // The key is therefore refused before a request is built.
  cases.push_back({"Claude key with a line break", inputs(LLMProvider::Claude, "sk\nX-Other: 1"),
                   "Invalid API key format", ErrorKind::InvalidData});
  cases.push_back({"Claude key with DEL", inputs(LLMProvider::Claude, "sk\x7f"), "Invalid API key format",
                   ErrorKind::InvalidData});
  // The trailing line break is refused, not trimmed away. The wording differs from Claude's
  // because this key would go into the Authorization field.
  cases.push_back({"bearer key with a line break", inputs(LLMProvider::OpenAI, "sk\r\n"),
                   "Invalid authorization header", ErrorKind::InvalidData});
  // The explicit length of 4 keeps the NUL and the "x" after it; built from the bare literal, the
  // string would end at "sk" and be a valid key.
  cases.push_back({"bearer key with a NUL", inputs(LLMProvider::Groq, std::string("sk\0x", 4)),
                   "Invalid authorization header", ErrorKind::InvalidData});
  {
    auto in = inputs(LLMProvider::Ollama, "sk\n");
    in.ollama_endpoint = providers.base() + "/ollama";
    cases.push_back({"Ollama key with a line break", in, "Invalid authorization header", ErrorKind::InvalidData});
  }
  // Two things are wrong here, the missing endpoint and the line break in the key. The expected
  // message fixes the order: the endpoint is checked first.
  cases.push_back({"custom endpoint not configured", inputs(LLMProvider::CustomOpenAI, "bad\nkey"),
                   "Custom OpenAI endpoint not configured", ErrorKind::InvalidData});
  {
    // Plain HTTP is accepted for the test server because it sits on 127.0.0.1. The same scheme
    // with a remote host is refused without a connection being tried.
    auto in = inputs(LLMProvider::CustomOpenAI);
    in.custom_endpoint = "http://example.com/v1";
    cases.push_back({"custom endpoint over plain HTTP to another host", in,
                     "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback", ErrorKind::InvalidData});
  }
  {
    // The chat path is added to the end of the endpoint, so a query there would swallow it; such
    // an endpoint is refused.
    auto in = inputs(LLMProvider::CustomOpenAI);
    in.custom_endpoint = providers.base() + "/custom/v1?key=1";
    cases.push_back({"custom endpoint with a query", in, "Endpoint URL must not include a query string or fragment",
                     ErrorKind::InvalidData});
  }
  {
    auto in = inputs(LLMProvider::Ollama);
    in.ollama_endpoint = "";
    cases.push_back({"empty Ollama endpoint is checked, not defaulted", in, "Endpoint must be a valid absolute URL",
                     ErrorKind::InvalidData});
  }
  // The key holds a line break, yet the error is about the data folder: the built-in model sends
  // no header, so its key is not checked.
  cases.push_back({"built-in model without a data folder", inputs(LLMProvider::BuiltInAI, "ignored\n"),
                   "app_data_dir is required for BuiltInAI provider", ErrorKind::InvalidData});

  const auto settings = providers.settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send_completion_request(http::Client(), c.in, std::nullopt, settings);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.expected);
    EXPECT_EQ(reply.error().kind(), c.kind);
  }
  EXPECT_TRUE(providers.seen().empty());
}

TEST(ChatCompletion, ConnectionRefusedAndTimeOuts) {
  int closed_port = 0;
  {
    // Starts a server just to learn a free port. It is gone at the end of this block, leaving a
    // port where a connection is refused.
    HttpServer gone;
    closed_port = gone.port();
  }
  HttpServer silent;  // answers nothing until it stops
  // The hour is an upper bound, not the expected wait: stop() at the end of the test releases the
  // handler.
  silent.server().Post("/v1/chat/completions", [&silent](const httplib::Request&, httplib::Response&) {
    silent.wait_for_stop(std::chrono::hours(1));
  });
  HttpServer stalled;  // sends its headers, then nothing until it stops
  stalled.server().Post("/v1/chat/completions", [&stalled](const httplib::Request&, httplib::Response& res) {
    stalled.hang_after_headers(res, "application/json");
  });

  struct Case {
    std::string name;
    std::string host;
    std::string expected;
    ErrorKind kind;
  };
  // Where the time runs out decides the error. Before the headers it is a Timeout naming the
  // limit, 300 ms shown as 0.3 seconds; once the headers are in, it is a failure to read the body
  // and has the kind InvalidData.
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port),
       "Could not connect to the configured LLM provider", ErrorKind::Unavailable},
      {"no headers within the time-out", silent.url(""), "LLM request timed out after 0.3 seconds", ErrorKind::Timeout},
      {"headers, then no body within the time-out", stalled.url(""),
       "Failed to parse LLM response: error reading response body: total time-out", ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmClientSettings settings;
    settings.hosts.openai = c.host;
    // The other tests give hosts without a trailing slash, so one left by url("") is taken off to
    // keep the same form.
    if (settings.hosts.openai.ends_with('/')) settings.hosts.openai.pop_back();
    settings.timeout = std::chrono::milliseconds(300);
    auto reply = send_completion_request(http::Client(), inputs(LLMProvider::OpenAI, "k"), std::nullopt, settings);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), StartsWith(c.expected));
    EXPECT_EQ(reply.error().kind(), c.kind);
  }
  // The default limit is checked by its value, since waiting for it would take five minutes.
  EXPECT_EQ(fmt::format("{:g}", std::chrono::duration<double>(kCompletionTimeout).count()), "300");
  silent.stop();
  stalled.stop();
}

// The server never finishes and no time-out is shortened: only the token can
// end these calls, before the reply's head or in the middle of its body.
TEST(ChatCompletion, TokenFiredDuringTheExchangeDropsTheRequest) {
  for (bool body_started : {false, true}) {
    SCOPED_TRACE(body_started ? "in the body" : "before the head");
    // Counts requests that reached the handler and also wakes the canceller. It is declared before
    // the server because the handlers refer to it.
    std::atomic<int> arrived{0};
    HttpServer silent;
    silent.server().Post("/custom/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      // Blocking inside the handler keeps even the status line back, so the client is still
      // waiting for the head when the stop arrives.
      if (!body_started) {
        ++arrived;
        arrived.notify_all();
        silent.wait_for_stop(std::chrono::hours(1));
        return;
      }
      // With a chunked reply the head goes out before this provider runs. It writes the 12 bytes
      // of an unfinished JSON object, then blocks, which leaves the client in the middle of a
      // body.
      res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
        sink.write(R"({"choices":[)", 12);
        ++arrived;
        arrived.notify_all();
        silent.wait_for_stop(std::chrono::hours(1));
        return false;
      });
    });
    std::stop_source source;
    std::thread canceller([&] {
      // Returns at once if the count has already left 0, so a request that arrives before this
      // thread starts waiting is not missed.
      arrived.wait(0);
      // The first body bytes are written before the wake-up; give them the
      // time to be read so the stop meets a transfer in its body.
      if (body_started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      source.request_stop();
    });
    auto in = inputs(LLMProvider::CustomOpenAI, "k");
    in.custom_endpoint = silent.url("/custom");
    in.cancel = source.get_token();
    // Default settings keep the full time-out, so a stop that went unnoticed would surface as a
    // long wait and a different error.
    auto reply = send_completion_request(http::Client(), in, std::nullopt, LlmClientSettings{});
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Summary generation was cancelled");
    EXPECT_EQ(reply.error().kind(), ErrorKind::Cancelled);
    // Exactly one arrival also shows that a cancelled request is not sent again.
    EXPECT_EQ(arrived.load(), 1);
    silent.stop();
  }
}

TEST(ChatCompletion, AReplyBeyondTheLimitIsAnErrorNamingIt) {
  // The 4096 filler characters alone exceed the limit of 1024 bytes set below, while the JSON
  // around them is valid. Size is therefore the sole reason for the call to fail.
  Answering server(200, R"({"choices":[{"message":{"content":")" + std::string(4096, 'x') + R"("}}]})");
  auto in = inputs(LLMProvider::Ollama, "");
  in.ollama_endpoint = server.base();
  auto settings = server.settings();
  settings.max_reply_bytes = 1024;
  auto reply = send_completion_request(http::Client(), in, std::nullopt, settings);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), HasSubstr("larger than the limit of 1024 bytes"));
  EXPECT_EQ(reply.error().kind(), ErrorKind::InvalidData);
}

// Another local user listening where the local model or custom endpoint was
// expected gets neither the prompt nor the key: the connection is closed
// before the request is written.
TEST(ChatCompletion, AnotherUsersServerOnThisMachineGetsNothing) {
  // Opening a socket under another user's id needs root, so an ordinary run skips this test and
  // does not fail it.
  if (!testing::ForeignListener::available()) GTEST_SKIP() << "only root can own a socket as another user";
  for (LLMProvider provider : {LLMProvider::Ollama, LLMProvider::CustomOpenAI}) {
    SCOPED_TRACE(std::string(provider.display_name()));
    testing::ForeignListener foreign;
    auto in = inputs(provider, "sk-secret");
    // Both endpoints point at the foreign server, and the provider under test picks its own. The
    // key is set so that the check covers it as well as the prompt.
    in.ollama_endpoint = foreign.url();
    in.custom_endpoint = foreign.url() + "/v1";
    auto reply = send_completion_request(http::Client(), in, std::nullopt, LlmClientSettings{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(reply.error().message(), "The server on 127.0.0.1:" + std::to_string(foreign.port()) +
                                           " belongs to another user (uid 65534); nothing was sent to it");
    // The optional must hold 0, so an absent count fails too. A connection may be opened, but not
    // one byte may be written on it.
    EXPECT_EQ(foreign.bytes_received(), std::optional<std::size_t>(0));
  }
}

// Plays the built-in model's helper.
class FakeGeneration : public builtin_ai::LocalGeneration {
 public:
  // Takes the result to hand back, success or failure, so one class covers both outcomes.
  explicit FakeGeneration(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> generate_with_sidecar(const std::filesystem::path& app_data_dir, std::string_view model_name,
                                            std::string_view system_prompt, std::string_view user_prompt,
                                            std::stop_token cancel) override {
    ++calls;
    // Joins the four arguments with bars, letting one comparison check their values and that none
    // were swapped.
    seen = app_data_dir.string() + "|" + std::string(model_name) + "|" + std::string(system_prompt) + "|" +
           std::string(user_prompt);
    // True only for a token tied to a stop source, so it tells the caller's token from a default
    // one put in its place.
    token_stop_possible = cancel.stop_possible();
    return answer_;
  }
  int calls = 0;
  std::string seen;
  bool token_stop_possible = false;

 private:
  Result<std::string> answer_;
};

TEST(ChatCompletion, BuiltInModelGoesToTheHelperAndComesBackUntouched) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    bool cancelled_before;
  };
  const Case cases[] = {
      {"reply is not trimmed", std::string("  helper text \n"), false},
      {"helper failure text passes unchanged", fail("Generation cancelled by user", ErrorKind::Cancelled), false},
      {"a token fired before the call keeps the helper idle", std::string("unused"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own share of the helper, so calls and seen can be read after the request
    // is over.
    auto helper = std::make_shared<FakeGeneration>(c.answer);
    LlmClientSettings settings;
    settings.local_generation = helper;
    std::stop_source source;
    if (c.cancelled_before) source.request_stop();
    // Key, endpoint and response format are all filled in with things this provider must ignore.
    // The endpoint is not a valid URL, so checking it would make the call fail.
    auto in = inputs(LLMProvider::BuiltInAI, "ignored key");
    in.app_data_dir = "/data/dir";
    in.ollama_endpoint = "not even a URL";
    in.cancel = source.get_token();
    auto reply = send_completion_request(http::Client(), in, *strict_json::parse("{}"), settings);
    if (c.cancelled_before) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), "Summary generation was cancelled");
      // A count of 0 shows that the token is looked at before the helper is asked, not after it
      // has answered.
      EXPECT_EQ(helper->calls, 0);
      continue;
    }
    EXPECT_EQ(helper->calls, 1);
    EXPECT_EQ(helper->seen, "/data/dir|model-1|be brief|summarise this");
    EXPECT_TRUE(helper->token_stop_possible);
    // Success and failure must both come through as the helper gave them: blanks and line break
    // stay on the text, and the error message gets no prefix.
    ASSERT_EQ(reply.has_value(), c.answer.has_value());
    if (reply) {
      EXPECT_EQ(*reply, *c.answer);
    } else {
      EXPECT_EQ(reply.error().message(), c.answer.error().message());
    }
  }
}

}  // namespace
}  // namespace pelko::llm
