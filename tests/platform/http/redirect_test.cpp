// Redirects under each policy: returned, followed, limited, kept to one origin.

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

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void add_hops(httplib::Server& s) {
  s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // matches[0] is the whole path and matches[1] the digits. "/hop/3" passes through 2 and 1 to
    // 0, which makes three redirects.
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
    } else {
      // The target is a bare path, so the client has to resolve it against the address it has just
      // asked.
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    }
  });
}

TEST(HttpRedirects, PolicyDecidesWhetherAndHowFarToFollow) {
  HttpServer srv(add_hops);
  struct Case {
    const char* name;
    const char* path;
    RedirectPolicy policy;
    int status;               // 0 when the request must fail
    const char* final_path;
  };
  // "/hop/3" needs three redirects: a limit of 3 still lands, while a limit of 2 fails at the
  // third.
  const Case cases[] = {
      {"not followed", "/hop/1", RedirectPolicy::none(), 302, "/hop/1"},
      {"followed", "/hop/3", RedirectPolicy::follow(5), 200, "/hop/0"},
      {"exactly at the limit", "/hop/3", RedirectPolicy::follow(3), 200, "/hop/0"},
      {"past the limit", "/hop/3", RedirectPolicy::follow(2), 0, nullptr},
      {"same origin allowed", "/hop/2", RedirectPolicy::follow(5, true), 200, "/hop/0"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Request::get(srv.url(c.path));
    req.redirects = c.policy;
    auto r = client.send(req);
    if (c.status == 0) {
      // Running out of redirects is a failure and does not return the last 302. The loop moves on
      // from here because final_path is null for this case.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_THAT(r.error().message(), HasSubstr("too many redirects"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->status, c.status);
    // The reported address is that of the last answer: after following "/hop/3" it is "/hop/0",
    // and without following it is the address requested.
    EXPECT_EQ(r->url, srv.url(c.final_path));
    if (c.status == 302) {
      // The redirect itself is handed back, with its Location just as the server sent it, not
      // resolved to a full address.
      EXPECT_EQ(r->headers.get("location"), std::optional<std::string_view>("/hop/0"));
    } else {
      EXPECT_EQ(r->body, "landed");
    }
  }
}

TEST(HttpRedirects, SeeOtherAfterPostBecomesGet) {
  HttpServer srv([](httplib::Server& s) {
    add_hops(s);  // /hop/0 answers GET only
    // Status 303 tells the client to fetch the target with GET. A repeated POST would find no
    // route at "/hop/0" and get 404, so the 200 below proves that the method changed.
    s.Post("/submit", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop/0", 303); });
  });
  Request req = Request::post(srv.url("/submit"), "{}", "application/json");
  req.redirects = RedirectPolicy::follow(3);
  auto r = Client().send(req);
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
}

TEST(HttpRedirects, OtherOriginIsRefusedOrFollowedWithoutCredentials) {
  // Both servers run on this machine, but their ports differ, and that alone makes them two
  // origins. This one comes first because the other's handler asks for its address.
  HttpServer other([](httplib::Server& s) {
    s.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
      // The reply itself tells whether the credentials crossed over.
      res.set_content(req.has_header("Authorization") ? "with credentials" : "anonymous", "text/plain");
    });
  });
  HttpServer srv([&](httplib::Server& s) {
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/who")); });
  });
  Request req = Request::get(srv.url("/away"));
  req.headers.set("Authorization", "Bearer secret");
  Client client;

  // The second argument keeps redirects to the first origin, so the hop to the other port is an
  // error although the limit of 5 is far off.
  req.redirects = RedirectPolicy::follow(5, true);
  auto refused = client.send(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_THAT(refused.error().message(), HasSubstr("another origin"));

  // Without the origin rule the same request is followed, but Authorization must be left behind at
  // the border.
  req.redirects = RedirectPolicy::follow(5);
  auto followed = client.send(req);
  ASSERT_TRUE(followed) << followed.error().long_form();
  EXPECT_EQ(followed->url, other.url("/who"));
  EXPECT_EQ(followed->body, "anonymous");
}

// A request's protocols hold for every hop. Plain http to 0.0.0.0 names no
// loopback host, yet Linux connects it to this machine: it stands for a plain
// http server elsewhere that a redirect sends the request to.
TEST(HttpRedirects, EveryHopStaysWithinTheRequestsProtocols) {
  std::atomic<int> elsewhere_requests{0};
  HttpServer elsewhere([&](httplib::Server& s) {
    s.Get("/who", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_requests;
      res.set_content("elsewhere", "text/plain");
    });
  });
  const std::string plain_elsewhere = "http://0.0.0.0:" + std::to_string(elsewhere.port()) + "/who";
  std::atomic<int> srv_requests{0};
  HttpServer srv([&](httplib::Server& s) {
    add_hops(s);
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
      ++srv_requests;
      res.set_redirect(plain_elsewhere, 302);
    });
  });

  struct Case {
    const char* name;
    std::string url;
    Protocols protocols;
    // Text that must appear in the error. It also tells where the refusal fell: "redirect from"
    // means a later hop.
    const char* refused;  // in the error, or nullptr when it lands
    const char* body;
    // Zero shows that the refusal came before the other server was asked, not after its answer had
    // arrived.
    int elsewhere_requests;
  };
  const Case cases[] = {
      {"any protocol follows plain http elsewhere", srv.url("/away"), Protocols::HttpOrHttps, nullptr, "elsewhere", 1},
      {"plain http elsewhere is refused", srv.url("/away"), Protocols::HttpsOrLoopbackHttp,
       "redirect from http://127.0.0.1", nullptr, 0},
      {"plain http on this machine is followed", srv.url("/hop/2"), Protocols::HttpsOrLoopbackHttp, nullptr, "landed",
       0},
      {"https only refuses the first plain address", srv.url("/away"), Protocols::HttpsOnly, "refused", nullptr, 0},
      {"https only refuses plain http elsewhere at once", plain_elsewhere, Protocols::HttpsOnly, "refused", nullptr, 0},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers serve every case, so the counts start again at zero for each.
    elsewhere_requests = 0;
    srv_requests = 0;
    Request req = Request::get(c.url);
    req.redirects = RedirectPolicy::follow(5);
    req.protocols = c.protocols;
    auto r = client.send(req);
    if (c.refused != nullptr) {
      ASSERT_FALSE(r);
      // A protocol refusal is InvalidData, unlike the Io given for too many redirects or another
      // origin.
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << r.error().long_form();
      EXPECT_THAT(r.error().message(), HasSubstr(c.refused));
      EXPECT_THAT(r.error().message(), HasSubstr("https only"));
      // With HttpsOnly not even the first server may see a request. With loopback http allowed it
      // does answer the first hop, so nothing is claimed for that setting.
      if (c.protocols == Protocols::HttpsOnly) { EXPECT_EQ(srv_requests, 0); }
    } else {
      ASSERT_TRUE(r) << r.error().long_form();
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(elsewhere_requests, c.elsewhere_requests);
  }
}

}  // namespace
}  // namespace pelko::http
