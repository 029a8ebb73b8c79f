#pragma once
// Serves our origin ("pelko://localhost/...", the embedded interface) and the
// asset protocol ("asset://localhost/<percent-encoded path>", files of the
// user's recordings folders) to the web views of one web context.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/context.hpp"

namespace pelko::framework {

// The user's music, videos and documents folders (from the user's folder
// settings, else those names in the home folder).
ScopeRoots user_scope_roots();

// Holds requests for our origin until it is opened: the windows load their
// pages from the start (their web processes start meanwhile), but no page is
// answered, so none runs, before the application is set up. Main thread only.
class PageGate {
 public:
  PageGate() = default;
  PageGate(const PageGate&) = delete;
  PageGate& operator=(const PageGate&) = delete;
  ~PageGate();

  bool is_open() const { return open_; }
  // Keeps the request to be answered by `serve` once the gate opens.
  void hold(WebKitURISchemeRequest* request, std::function<void(WebKitURISchemeRequest*)> serve);
  // Answers the held requests in the order they came (a request whose load
  // was given up meanwhile, for a notice say, goes nowhere) and lets every
  // later one through.
  void open();

 private:
  bool open_ = false;
  std::vector<std::pair<WebKitURISchemeRequest*, std::function<void(WebKitURISchemeRequest*)>>> held_;
};

// `page_policy` is the content-security policy every HTML page gets (the
// context's, with this run's media server allowed for media). Requests for our
// origin wait for `gate` when one is given.
void register_schemes(WebKitWebContext* web_context, std::shared_ptr<const AppContext> app_context,
                      ContentSecurityPolicy page_policy, std::shared_ptr<PageGate> gate = nullptr);

}  // namespace pelko::framework
