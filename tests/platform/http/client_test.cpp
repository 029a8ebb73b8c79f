// Whole exchanges against a local server: what is sent, what comes back, and
// how failures before or during the transfer are reported.

#include <atomic>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "support/http_server.hpp"

namespace pelko::http {
namespace {

using ::testing::HasSubstr;
using testing::HttpServer;

TEST(HttpClient, GetReturnsStatusHeadersBodyAndUrl) {
  HttpServer srv([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Reply", "yes");
      // The reply repeats X-Name, so the body check below also proves that a header set on the
      // request reached the server.
      res.set_content("hello " + req.get_header_value("X-Name"), "text/plain");
    });
  });
  Request req = Request::get(srv.url("/hello"));
  req.headers.set("X-Name", "pelko");

  auto r = Client().send(req);
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->body, "hello pelko");
  // Header names compare without case.
  EXPECT_EQ(r->headers.get("x-reply"), std::optional<std::string_view>("yes"));
  EXPECT_EQ(r->headers.get("CONTENT-TYPE"), std::optional<std::string_view>("text/plain"));
  // No redirect took place, so the reported address is the one asked for.
  EXPECT_EQ(r->url, srv.url("/hello"));
}

TEST(HttpClient, MethodsWithBodiesReachTheServerIntact) {
  // Method, content type and body come back joined by bars, so a single comparison per case covers
  // all three.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  };
  HttpServer srv([&](httplib::Server& s) {
    s.Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo).Delete("/echo", echo);
  });
  // Larger than libcurl's own buffers, with bytes a text path would mangle.
  std::string big(200'000, 'x');
  // A NUL at index 7 would cut the body short wherever it passed as a C string, and the line break
  // would change wherever line endings were translated.
  big[7] = '\0';
  big[100'000] = '\n';

  struct Case {
    Method method;
    std::string body;
  };
  const Case cases[] = {{Method::Post, "{\"a\":1}"}, {Method::Post, big}, {Method::Post, ""},
                        {Method::Put, "put body"}, {Method::Patch, "patch body"}, {Method::Delete, ""}};
  // One client sends all six requests in turn, so anything kept from the 200,000-byte body would
  // show in the empty POST that follows it.
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.method)) + " of " + std::to_string(c.body.size()) + " bytes");
    // post() fills in the address, body and content type, and the next line swaps only the method.
    // PUT, PATCH and DELETE therefore carry the same fields, and even an empty body keeps its
    // Content-Type.
    Request req = Request::post(srv.url("/echo"), c.body, "application/json");
    req.method = c.method;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(to_string(c.method)) + "|application/json|" + c.body);
  }
}

TEST(HttpClient, ErrorStatusIsAResponseNotAFailure) {
  HttpServer srv([](httplib::Server& s) {
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("Retry-After", "7");
      res.set_content("try later", "text/plain");
    });
  });
  Client client;

  auto busy = client.send(Request::get(srv.url("/busy")));
  // A result that holds means the exchange was completed; whether the server was content is left
  // to status and ok().
  ASSERT_TRUE(busy) << busy.error().long_form();
  EXPECT_EQ(busy->status, 503);
  EXPECT_FALSE(busy->ok());
  EXPECT_EQ(busy->body, "try later");
  EXPECT_EQ(busy->headers.get("retry-after"), std::optional<std::string_view>("7"));

  // No route is registered for this path, so the library behind the server answers 404 by itself.
  auto missing = client.send(Request::get(srv.url("/missing")));
  ASSERT_TRUE(missing) << missing.error().long_form();
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, BodyPastTheSizeCapFails) {
  // The routes are added after construction because the second handler needs srv itself to stream
  // its reply.
  HttpServer srv;
  srv.server().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'a'), "text/plain");
  });
  // Chunked: no length up front, so the cap is met while the body arrives.
  srv.server().Get("/streamed", [&srv](const httplib::Request&, httplib::Response& res) {
    // The first 8 bytes fit under the cap of 10; the second piece brings the total to 16 and
    // passes it.
    srv.stream(res, {std::string(8, 'a'), std::string(8, 'b')});
  });

  Client client;
  for (const char* path : {"/sized", "/streamed"}) {
    SCOPED_TRACE(path);
    Request req = Request::get(srv.url(path));
    req.max_response_bytes = 10;
    auto r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_THAT(r.error().message(), HasSubstr("limit of 10 bytes"));

    // The cap is inclusive: "/sized" is exactly 100 bytes long and must now succeed, as must the
    // 16 bytes of "/streamed". The same client is used again, so a capped transfer must not spoil
    // the next one.
    req.max_response_bytes = 100;
    EXPECT_TRUE(client.send(req));
  }
}

TEST(HttpClient, ClosedPortIsUnavailable) {
  int port = 0;
  {
    // The server exists only to obtain a port number. It is destroyed at the end of this block, so
    // the port no longer has a listener when the request is made.
    HttpServer gone;
    port = gone.port();
  }
  auto r = Client().send(Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
  EXPECT_THAT(r.error().message(), HasSubstr("could not connect to http://127.0.0.1:" + std::to_string(port)));
}

TEST(HttpClient, UnusableUrlIsInvalidData) {
  // One address for each way of being unusable: empty, no scheme, a scheme other than http or
  // https, a path without a host, and a scheme without a host.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "/relative/path", "http://"}) {
    SCOPED_TRACE(url);
    auto r = Client().send(Request::get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_THAT(r.error().message(), HasSubstr("invalid URL"));
  }
}

// A line break in a header would end the field early and let the rest pass
// as fields of its own: such a request is refused before anything is sent.
TEST(HttpClient, HeaderFieldsThatCannotBeSentAreRefusedBeforeConnecting) {
  // Raised on a server thread and read on the test's thread, hence atomic. It is declared before
  // the server so that it outlives the handler that refers to it.
  std::atomic<int> requests{0};
  HttpServer srv([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("ok", "text/plain");
    });
  });
  struct Case {
    std::string name;
    // A std::string rather than a C string, because the X-Nul value has to keep all three of its
    // bytes, the NUL in the middle included.
    std::string value;
    bool sent;
  };
  const Case cases[] = {
      {"Authorization", "Bearer key", true},
      {"X-Tab", "a\tb", true},
      {"X-Utf8", "\xc3\xa9t\xc3\xa9", true},
      {"X-Empty", "", true},
      {"Authorization", "Bearer key\r\nX-Injected: 1", false},
      {"Authorization", "Bearer key\n", false},
      {"X-Nul", std::string("a\0b", 3), false},
      {"X-Del", "a\x7f", false},
      {"X-Escape", "\x1b[31m", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two checks must agree with what send() does: both pass exactly when the request goes
    // out. "Bad Name" fails by its name alone, the value with a line break by its value alone.
    EXPECT_EQ(valid_header_name(c.name) && valid_header_value(c.value), c.sent);
    // The count runs on across cases, so each case compares with its own starting value.
    const int before = requests.load();
    Request req = Request::get(srv.url("/"));
    req.headers.add(c.name, c.value);
    auto r = Client().send(req);
    if (c.sent) {
      ASSERT_TRUE(r) << r.error().long_form();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(requests.load(), before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
      // The refused Authorization values contain "key"; the error must not repeat it, or a
      // credential would end up in the message text.
      EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("key")));
      EXPECT_EQ(requests.load(), before);
    }
  }
}

}  // namespace
}  // namespace pelko::http
