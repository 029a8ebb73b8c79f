// Proxies named in the environment: used for other hosts, never for this
// machine, whose traffic (a local model's prompts, a custom endpoint's key)
// would otherwise cross the proxy in clear text.

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "support/http_server.hpp"

namespace pelko::http {
namespace {

using testing::HttpServer;

// Every request that reaches a server, by its request target.
class Recording {
 public:
  explicit Recording(std::string reply)
      : server_([this, reply](httplib::Server& s) {
          s.Get(R"(.*)", [this, reply](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            res.set_content(reply, "text/plain");
          });
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  HttpServer server_;
};

// Sets one variable for the scope and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpProxy, LoopbackDestinationsNeverGoThroughTheEnvironmentsProxy) {
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    Recording proxy("from the proxy");
    Recording target("from the target");
    ScopedEnv set(variable, proxy.url(""));
    for (const std::string& url : {target.url("/direct"), "http://localhost:" + std::to_string(target.port()) + "/named"}) {
      auto r = Client().send(Request::get(url));
      ASSERT_TRUE(r) << r.error().long_form();
      EXPECT_EQ(r->body, "from the target") << url;
    }
    EXPECT_EQ(target.targets(), (std::vector<std::string>{"/direct", "/named"}));
    EXPECT_TRUE(proxy.targets().empty());

    // The variable is in force: another host's request does go to the proxy.
    auto elsewhere = Client().send(Request::get("http://pelko.invalid/away"));
    ASSERT_TRUE(elsewhere) << elsewhere.error().long_form();
    EXPECT_EQ(elsewhere->body, "from the proxy");
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://pelko.invalid/away"});
  }
}

}  // namespace
}  // namespace pelko::http
