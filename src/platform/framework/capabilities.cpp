/*
 * Turns capabilities into a table of granted framework commands and judges calls against it.
 * `Acl::resolve` expands each permission identifier through the catalogue into full names such as
 * "plugin:store|load", gives each grant its windows and perhaps a scope, and removes denied
 * commands last. `allows` then decides a single call, while `allowed_in` tells what a window may
 * call before any arguments are known. The catalogue and the application's own capability at the
 * end are the data for this; an identifier the catalogue cannot match makes `resolve` fail.
 */
#include "platform/framework/capabilities.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelko::framework {
namespace {

// Command names use underscores and permission identifiers hyphens: "set_icon" is granted by
// "allow-set-icon".
std::string hyphenated(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Only a lone "*" is a wildcard; a pattern such as "main*" would match just a label spelled that
// way.
bool label_matches(const std::string& pattern, std::string_view label) {
  return pattern == "*" || pattern == label;
}

}  // namespace

Result<Acl> Acl::resolve(const std::vector<Capability>& capabilities, const std::vector<PermissionGroup>& catalogue) {
  Acl acl;
  // Collected over all capabilities and applied after the last one, so a deny wins whatever the
  // order and takes the command from every window, not just those of the capability that names it.
  std::set<std::string> denied;
  for (const auto& cap : capabilities) {
    // Scopes by full command name, for this capability alone: a scope does not limit a grant made
    // by another capability. Of two scopes for one command, the later takes effect.
    std::map<std::string, const CommandScope*> scoped;
    for (const auto& scope : cap.scopes) {
      // Grants hold plain pointers to the scope, so it lives in a shared object of its own: its
      // address stays the same while `scopes_` grows and when the Acl is copied or moved.
      auto kept = std::make_shared<const CommandScope>(scope);
      scoped[scope.command] = kept.get();
      acl.scopes_.push_back(std::move(kept));
    }
    for (const auto& id : cap.permissions) {
      // "core:<group>:<permission>" or "<group>:<permission>".
      const std::size_t last = id.rfind(':');
      if (last == std::string::npos) return failf(ErrorKind::InvalidData, "unknown permission {}", id);
      std::string group_name = id.substr(0, last);
      const std::string permission = id.substr(last + 1);
      bool core = false;
      if (group_name.starts_with("core:")) {
        core = true;
        group_name = group_name.substr(5);
      }
      // The prefix must agree with the group's kind: "window:default" is unknown because the
      // window group is a core one, and so is "core:store:default".
      auto group = std::find_if(catalogue.begin(), catalogue.end(), [&](const PermissionGroup& g) {
        return g.name == group_name && g.core == core;
      });
      if (group == catalogue.end()) return failf(ErrorKind::InvalidData, "unknown permission {}", id);

      std::vector<std::string> allow;
      std::vector<std::string> deny;
      // An empty default set is no error: "core:image:default" resolves and grants nothing.
      if (permission == "default") {
        allow = group->default_set;
      } else {
        const bool is_allow = permission.starts_with("allow-");
        const bool is_deny = permission.starts_with("deny-");
        // Stays empty when the permission has neither prefix, which is refused below together with
        // names that match no command.
        const std::string name = is_allow ? permission.substr(6) : is_deny ? permission.substr(5) : std::string();
        std::string command;
        // The catalogue's names are hyphenated for the comparison, so `command` keeps the
        // underscore spelling that calls use.
        for (const auto& c : group->commands) {
          if (hyphenated(c) == name) command = c;
        }
        // Aliases are looked up after the commands and win over a command of the same name.
        // "dialog:allow-ask" thus grants "plugin:dialog|message".
        for (const auto& [alias, target] : group->aliases) {
          if (alias == name) command = target;
        }
        if (name.empty() || command.empty()) return failf(ErrorKind::InvalidData, "unknown permission {}", id);
        (is_allow ? allow : deny).push_back(command);
      }
      // The full name carries no "core:", so "core:app:allow-version" becomes
      // "plugin:app|version". A command granted several times collects several grants, and a scope
      // is attached only when its command equals this full name.
      for (const auto& c : allow) {
        const std::string full = fmt::format("plugin:{}|{}", group->name, c);
        auto scope = scoped.find(full);
        acl.allowed_[full].push_back(Grant{cap.windows, cap.local, scope == scoped.end() ? nullptr : scope->second});
      }
      for (const auto& c : deny) denied.insert(fmt::format("plugin:{}|{}", group->name, c));
    }
  }
  for (const auto& d : denied) acl.allowed_.erase(d);
  acl.denied_ = std::move(denied);
  return acl;
}

// Refuses by default: a command without a grant fails at once, and so does a call from an origin
// that is not local.
bool Acl::allows(std::string_view command, std::string_view window_label, bool local_origin,
                 const Json* args) const {
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return false;
  // The argument must equal a listed value exactly, with no path clean-up: "preferences.json"
  // passes for a store load, "./preferences.json" does not. Absent arguments, a missing field or a
  // value that is not text refuse the call.
  auto within_scope = [&](const Grant& g) {
    if (g.scope == nullptr) return true;
    if (args == nullptr || !args->is_object()) return false;
    auto value = args->find(g.scope->argument);
    if (value == args->end() || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return std::find(g.scope->values.begin(), g.scope->values.end(), text) != g.scope->values.end();
  };
  // One grant has to pass all three tests by itself; the window of one grant and the scope of
  // another do not add up.
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) {
    return (g.local && local_origin) &&
           std::any_of(g.windows.begin(), g.windows.end(), [&](const auto& p) { return label_matches(p, window_label); }) &&
           within_scope(g);
  });
}

std::vector<std::string> Acl::allowed() const {
  std::vector<std::string> out;
  for (const auto& [name, grants] : allowed_) out.push_back(name);
  return out;
}

// Applies the window test of `allows` and takes a local origin for granted. The scope pointers
// belong to the Acl and must not outlive it.
std::vector<std::pair<std::string, const CommandScope*>> Acl::allowed_in(std::string_view window_label) const {
  std::vector<std::pair<std::string, const CommandScope*>> out;
  for (const auto& [name, grants] : allowed_) {
    const CommandScope* scope = nullptr;
    bool granted = false;
    bool unscoped = false;
    for (const auto& g : grants) {
      const bool here = g.local && std::any_of(g.windows.begin(), g.windows.end(),
                                               [&](const auto& p) { return label_matches(p, window_label); });
      if (!here) continue;
      granted = true;
      // One unscoped grant frees the command, since `allows` would accept any arguments through
      // it; the result then carries a null scope even if another grant has one.
      if (g.scope == nullptr) unscoped = true;
      else if (scope == nullptr) scope = g.scope;
    }
    if (granted) out.emplace_back(name, unscoped ? nullptr : scope);
  }
  return out;
}

// Each row holds the name, whether the group is core, its commands, its default set and its
// aliases. Listing a command only makes it grantable, but adding it to a default set also hands it
// to each capability that names "default" for that group. A command left out cannot be granted at
// all, as `resolve` refuses its identifier.
std::vector<PermissionGroup> permission_catalogue() {
  using V = std::vector<std::string>;
  const V app_default{"bundle_type", "framework_version", "identifier", "name", "register_listener",
                      "remove_listener", "supports_multiple_windows", "version"};
  const V event_default{"emit", "emit_to", "listen", "unlisten"};
  const V menu_default{"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                       "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  const V path_default{"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                       "resolve_directory"};
  const V tray_default{"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"};
  const V window_default{"activity_name", "available_monitors", "current_monitor", "cursor_position",
                         "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                         "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                         "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                         "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
  // Kept out of the window group's default set: "core:window:default" does not cover "set_size",
  // which needs "core:window:allow-set-size".
  const V window_more{"center", "close", "create", "destroy", "hide", "maximize", "minimize",
                      "request_user_attention", "set_always_on_bottom", "set_always_on_top", "set_background_color",
                      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
                      "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
                      "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
                      "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
                      "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
                      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
                      "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
                      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
                      "toggle_maximize", "unmaximize", "unminimize"};
  const V webview{"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                  "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                  "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                  "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                  "webview_size"};
  const V notification_default{"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                               "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                               "permission_state", "register_action_types", "register_listener", "remove_active",
                               "request_permission", "show"};
  const V store_default{"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                        "reload", "reset", "save", "set", "values"};

  // Takes the first list by value, so `app_default` and `window_default` stay intact to serve as
  // default sets in the same rows.
  auto join = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      {"app", true,
       join(app_default, {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                          "remove_data_store", "set_app_theme", "set_dock_visibility"}),
       app_default, {}},
      {"event", true, event_default, event_default, {}},
      {"image", true, {"from_bytes", "from_path", "new", "rgba", "size"}, {}, {}},
      {"menu", true, menu_default, menu_default, {}},
      {"path", true, path_default, path_default, {}},
      {"resources", true, {"close"}, {"close"}, {}},
      {"tray", true, tray_default, tray_default, {}},
      {"webview", true, webview, {}, {}},
      {"window", true, join(window_default, window_more), window_default, {}},
      {"dialog", false, {"message", "open", "save"}, {}, {{"ask", "message"}, {"confirm", "message"}}},
      {"notification", false, notification_default, notification_default, {}},
      {"process", false, {"exit", "restart"}, {"exit", "restart"}, {}},
      {"store", false, store_default, store_default, {}},
      {"updater", false, {"check", "download", "download_and_install", "install"},
       {"check", "download", "download_and_install", "install"}, {}},
  };
}

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::vector<std::string>& interface_store_files() {
  static const std::vector<std::string> files{"analytics.json", "preferences.json", "recording-consent.json"};
  return files;
}

// An identifier added here must exist in the catalogue, or `Builder::build` fails with "invalid
// capabilities". The scope is found by the exact text "plugin:store|load", the name that
// "store:allow-load" expands to; if the two differed, the load grant would carry no scope and
// accept any path.
Capability main_capability() {
  return Capability{
      .identifier = "main",
      .description = "Main window capability with application UI access",
      .windows = {"main"},
      .local = true,
      .remote_urls = {},
      .permissions = {"core:app:allow-version", "core:event:allow-emit", "core:path:allow-resolve-directory",
                      "store:allow-load", "store:allow-get", "store:allow-set", "store:allow-delete",
                      "store:allow-save", "updater:allow-check", "updater:allow-download-and-install",
                      "process:allow-restart"},
      .scopes = {{"plugin:store|load", "path", interface_store_files()}},
  };
}

}  // namespace pelko::framework
