#pragma once
// Which framework commands ("plugin:<group>|<command>") a page may call. A
// capability grants permission identifiers to windows; the identifiers are
// expanded against the permission catalogue into the resolved set of allowed
// commands. Application commands (no "plugin:" prefix) are never checked here.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::framework {

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;      // window-label patterns ("main", or "*")
  bool local = true;                     // applies to pages of our own origin
  std::vector<std::string> remote_urls;  // outside origins granted (none)
  std::vector<std::string> permissions;  // "core:window:default", "store:default", "updater:allow-check", ...
};

// One command group of the catalogue. For every command X it offers the
// permissions "allow-X" and "deny-X" (underscores written as hyphens), plus
// "default" naming `default_set`; `aliases` adds permissions that stand for a
// command of the group ("ask" -> "message").
struct PermissionGroup {
  std::string name;  // "window", "store", ...
  bool core = false; // identifiers read "core:<name>:<permission>"
  std::vector<std::string> commands;
  std::vector<std::string> default_set;
  std::vector<std::pair<std::string, std::string>> aliases;
};

class Acl {
 public:
  // Expands the capabilities; an identifier that names no permission is an error.
  static Result<Acl> resolve(const std::vector<Capability>& capabilities, const std::vector<PermissionGroup>& catalogue);

  // `command` is the full name, "plugin:store|get".
  bool allows(std::string_view command, std::string_view window_label, bool local_origin) const;
  // The allowed command names, sorted.
  std::vector<std::string> allowed() const;
  const std::set<std::string>& denied() const { return denied_; }

 private:
  struct Grant {
    std::vector<std::string> windows;
    bool local = true;
  };
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::set<std::string> denied_;
};

// The framework's command groups with their full command lists and default sets.
std::vector<PermissionGroup> permission_catalogue();
// The one capability of the application: the `main` window's pages get the
// framework's own defaults (path, event, window, app, resources, menu, tray,
// window title, store, notification, updater, process).
Capability main_capability();

}  // namespace pelko::framework
