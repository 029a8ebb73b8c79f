#pragma once
// Which framework commands ("plugin:<group>|<command>") a page may call. A
// capability grants permission identifiers to windows; the identifiers are
// expanded against the permission catalogue into the resolved set of allowed
// commands. Application commands (no "plugin:" prefix) are never checked here.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/framework/wire.hpp"

namespace pelko::framework {

// Limits a granted command to calls whose text argument `argument` is one of
// `values` ("plugin:store|load" only for the interface's own store files).
struct CommandScope {
  std::string command;  // the full name, "plugin:store|load"
  std::string argument;
  std::vector<std::string> values;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;      // window-label patterns ("main", or "*")
  bool local = true;                     // applies to pages of our own origin
  std::vector<std::string> remote_urls;  // outside origins granted (none)
  std::vector<std::string> permissions;  // "core:window:default", "store:default", "updater:allow-check", ...
  std::vector<CommandScope> scopes;      // a scoped command is allowed only within its scope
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

  // `command` is the full name, "plugin:store|get"; `args` are the call's
  // arguments, checked against the command's scope when it has one (a scoped
  // command without arguments is refused).
  bool allows(std::string_view command, std::string_view window_label, bool local_origin,
              const Json* args = nullptr) const;
  // The allowed command names, sorted.
  std::vector<std::string> allowed() const;
  // The commands a page of our own origin in the window `window_label` may
  // call, sorted, each with its scope when every grant of it is scoped (the
  // first one's).
  std::vector<std::pair<std::string, const CommandScope*>> allowed_in(std::string_view window_label) const;
  const std::set<std::string>& denied() const { return denied_; }

 private:
  struct Grant {
    std::vector<std::string> windows;
    bool local = true;
    const CommandScope* scope = nullptr;  // into scopes_
  };
  std::vector<std::shared_ptr<const CommandScope>> scopes_;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::set<std::string> denied_;
};

// The framework's command groups with their full command lists and default sets.
std::vector<PermissionGroup> permission_catalogue();
// The interface's own key-value store files; the pages may open no other.
const std::vector<std::string>& interface_store_files();

// The one capability of the application, at least privilege: the `main`
// window's pages get exactly the framework commands the interface calls (its
// version, emitting its own events, the application data folder, its store
// files, the updater and the relaunch after an update) and nothing else.
Capability main_capability();

}  // namespace pelko::framework
