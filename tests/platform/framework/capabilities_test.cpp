// The capability of the main window expanded against the permission catalogue.

#include <gtest/gtest.h>

#include <numeric>

#include "platform/framework/capabilities.hpp"

namespace pelko::framework {
namespace {

Acl main_acl() {
  auto acl = Acl::resolve({main_capability()}, permission_catalogue());
  EXPECT_TRUE(acl.has_value()) << (acl ? "" : acl.error().long_form());
  return acl ? *acl : Acl{};
}

TEST(Capabilities, TheCatalogueHoldsEveryFrameworkCommandOnce) {
  const auto catalogue = permission_catalogue();
  std::size_t commands = 0;
  std::size_t permissions = 0;
  for (const auto& g : catalogue) {
    SCOPED_TRACE(g.name);
    std::set<std::string> unique(g.commands.begin(), g.commands.end());
    EXPECT_EQ(unique.size(), g.commands.size());
    for (const auto& d : g.default_set) EXPECT_TRUE(unique.contains(d)) << d;
    commands += g.commands.size();
    permissions += 2 * (g.commands.size() + g.aliases.size());
  }
  EXPECT_EQ(commands, 202u);
  EXPECT_EQ(permissions, 408u);
}

TEST(Capabilities, TheMainWindowGetsExactlyTheResolvedSet) {
  const Acl acl = main_acl();
  const auto allowed = acl.allowed();
  EXPECT_EQ(allowed.size(), 120u);
  EXPECT_TRUE(acl.denied().empty());
  for (const auto& name : allowed) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_FALSE(name.starts_with("plugin:dialog|") || name.starts_with("plugin:webview|") ||
                 name.starts_with("plugin:image|"))
        << name;
  }
}

TEST(Capabilities, ChecksDependOnCommandWindowAndOrigin) {
  const Acl acl = main_acl();
  const struct {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:store|get", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:path|resolve_directory", "main", true, true},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:notification|is_permission_granted", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:webview|print", "main", true, false},
      {"plugin:image|new", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:store|GET", "main", true, false},
      {"plugin:store|get", "other", true, false},
      {"plugin:store|get", "main", false, false},
      {"api_get_meetings", "main", true, false},  // application commands are never in the set
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl.allows(c.command, c.window, c.local), c.allowed) << c.command << " " << c.window << " " << c.local;
  }
}

TEST(Capabilities, PermissionsAllowDenyAndAliasCommands) {
  Capability cap{.identifier = "t", .description = "", .windows = {"*"}, .local = true, .remote_urls = {},
                 .permissions = {"store:default", "store:deny-get", "dialog:allow-ask", "core:window:allow-set-title"}};
  auto acl = Acl::resolve({cap}, permission_catalogue());
  ASSERT_TRUE(acl.has_value());
  EXPECT_FALSE(acl->allows("plugin:store|get", "any", true));
  EXPECT_TRUE(acl->allows("plugin:store|set", "any", true));
  EXPECT_TRUE(acl->allows("plugin:dialog|message", "any", true));
  EXPECT_TRUE(acl->allows("plugin:window|set_title", "any", true));
  EXPECT_EQ(acl->denied(), (std::set<std::string>{"plugin:store|get"}));

  for (const char* bad : {"store:allow-fly", "core:store:default", "window:default", "nothing", "core:path:bogus"}) {
    cap.permissions = {bad};
    EXPECT_FALSE(Acl::resolve({cap}, permission_catalogue()).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pelko::framework
