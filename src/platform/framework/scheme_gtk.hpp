#pragma once
// Serves our origin ("pelko://localhost/...", the embedded interface) and the
// asset protocol ("asset://localhost/<percent-encoded path>", files of the
// user's recordings folders) to the web views of one web context.

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/context.hpp"

namespace pelko::framework {

// The user's music, videos and documents folders (from the user's folder
// settings, else those names in the home folder).
ScopeRoots user_scope_roots();

// `page_policy` is the content-security policy every HTML page gets (the
// context's, with this run's media server allowed for media).
void register_schemes(WebKitWebContext* web_context, std::shared_ptr<const AppContext> app_context,
                      ContentSecurityPolicy page_policy);

}  // namespace pelko::framework
