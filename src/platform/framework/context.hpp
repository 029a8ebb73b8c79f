#pragma once
// The application context: everything the framework needs before it opens a
// window, fixed when the program is built and read-only while it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/app.hpp"
#include "platform/framework/assets.hpp"
#include "platform/framework/capabilities.hpp"

namespace pelko::framework {

enum class Theme { Light, Dark };

struct Colour {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Colour&) const = default;
};

// What the window shows before its page draws: the page's own background in
// its light and dark theme, and the theme the page was last shown in (unset:
// the desktop's dark preference, as the page's own "system" theme resolves).
// The window and its web view are painted so from their first frame.
struct PageBackground {
  Colour light;
  Colour dark;
  std::optional<Theme> theme;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of our own origin
  std::string title = "Pelko";
  double width = 1100;   // inner size, logical pixels
  double height = 700;
  Theme theme = Theme::Light;
  bool center = false;   // the window system places it
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;     // focused when created
  bool visible = true;   // visible when created
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true; // native handling of dropped files
  bool devtools = false;
  // Unset: GTK's window background, then the web view's white.
  std::optional<PageBackground> page_background;
};

// The configured directives, in order; each HTML page gets them plus a
// `script-src` of 'self' and the page's script hashes.
struct ContentSecurityPolicy {
  std::vector<std::pair<std::string, std::string>> directives;
  std::string header(const std::vector<std::string_view>& script_hashes) const;
  // A copy with `source` appended to the media-src directive (one made from
  // default-src when absent) and every other directive unchanged: the origin
  // of this run's media server.
  ContentSecurityPolicy with_media_source(std::string_view source) const;
};

// Files of the user's folders the page may read through the asset protocol
// ("$AUDIO/pelko-recordings/**"). A file is served only when it matches `allow`
// and lies beneath one of `roots`, the folders the application manages.
struct AssetProtocolScope {
  bool enabled = true;
  std::vector<std::string> allow;
  std::vector<std::string> roots;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
};

struct BundleConfig {
  std::string short_name = "pelko";
  std::string description;
  std::string authors;
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

struct AppContext {
  AppInfo info;
  std::vector<WindowConfig> windows;
  ContentSecurityPolicy csp;
  AssetProtocolScope asset_scope;
  UpdaterConfig updater;
  BundleConfig bundle;
  std::string dev_url;       // used while developing the interface only
  std::string frontend_dist;
  std::vector<Capability> capabilities;
  std::vector<PermissionGroup> permissions;
  AssetTable assets;

  // The configuration of a plugin by name (only the updater has one).
  nlohmann::json plugin_config(std::string_view plugin) const;
};

// Who the application is: its identifier, name and version (what
// `pelko --version` prints and the release package is named after).
AppInfo application_info();

// The application's context with the given embedded interface.
AppContext generate_app_context(AssetTable assets);

}  // namespace pelko::framework
