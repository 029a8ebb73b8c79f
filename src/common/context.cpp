/*
 * Makes the context a call runs under: one built-in owner of the local workspace, given a fresh
 * time-ordered id.
 */
#include "common/context.hpp"

#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace pelko {

namespace {
const log::Logger kLog("app_lib::context");
}

AuthContext AuthContext::local() {
  return AuthContext{LOCAL_WORKSPACE_ID, LOCAL_USER_ID, {Role::Owner}, uuid::v7()};
}

bool AuthContext::may_change() const {
  // One role above Viewer is enough, so Viewer with Editor passes, while an empty list fails.
  return std::any_of(roles.begin(), roles.end(), [](Role r) { return r != Role::Viewer; });
}

AuthContext resolve_auth_context() {
  AuthContext ctx = AuthContext::local();
  kLog.log(log::Level::Trace, "resolved local AuthContext", {{"tenant_id", ctx.tenant_id}, {"request_id", ctx.request_id}});
  return ctx;
}

}  // namespace pelko
