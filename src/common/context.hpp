#pragma once
// The request context: which workspace a call works in, who acts, with which
// rights, and a fresh request id. Only the local context exists.

#include <string>
#include <string_view>
#include <vector>

namespace pelko {

inline constexpr const char* LOCAL_WORKSPACE_ID = "local";
inline constexpr const char* LOCAL_USER_ID = "local-user";

// What a caller without the right to read or change meeting intelligence is told.
inline constexpr std::string_view kNotAllowedToRead = "Not authorized to read meeting intelligence";
inline constexpr std::string_view kNotAllowedToChange = "Not authorized to change meeting intelligence";

enum class Role { Owner, Admin, Editor, Viewer };

struct AuthContext {
  std::string tenant_id;
  std::string user_id;
  std::vector<Role> roles;
  std::string request_id;

  static AuthContext local();
  bool may_read() const { return !roles.empty(); }
  bool may_change() const;
};

// The one place a context comes from; each call gets a new request id.
AuthContext resolve_auth_context();

}  // namespace pelko
