// The capability of the main window expanded against the permission catalogue.

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "platform/framework/capabilities.hpp"

namespace pelko::framework {
namespace {

// Expands capabilities against the permission catalogue into an Acl and checks what that grants.
// Most tests start from main_acl, which resolves the main window's capability; on failure it
// records the error and returns an empty Acl, since a fatal assertion cannot be used in a function
// that returns a value. The same grants are then read in three ways that must agree: as a plain
// list, as a list per window with scopes, and as single decisions by command, window, origin and
// arguments. Other tests build small capabilities of their own for remote origins, denials,
// aliases and unknown names.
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
    // The set drops duplicates, so a command listed twice in a group makes the sizes differ.
    std::set<std::string> unique(g.commands.begin(), g.commands.end());
    EXPECT_EQ(unique.size(), g.commands.size());
    // A default set may name only commands of its own group.
    for (const auto& d : g.default_set) EXPECT_TRUE(unique.contains(d)) << d;
    commands += g.commands.size();
    // Each command and each alias yields two permissions, one to allow and one to deny. With 202
    // commands, the expected 408 means two aliases in the whole catalogue: 2 * (202 + 2).
    permissions += 2 * (g.commands.size() + g.aliases.size());
  }
  EXPECT_EQ(commands, 202u);
  EXPECT_EQ(permissions, 408u);
}

TEST(Capabilities, TheMainWindowGetsOnlyTheCommandsTheInterfaceCalls) {
  const Acl acl = main_acl();
  // Compared as a whole and in order, so a grant added to the capability fails here until it is
  // listed too.
  EXPECT_EQ(acl.allowed(), (std::vector<std::string>{
                               "plugin:app|version", "plugin:event|emit", "plugin:path|resolve_directory",
                               "plugin:process|restart", "plugin:store|delete", "plugin:store|get",
                               "plugin:store|load", "plugin:store|save", "plugin:store|set", "plugin:updater|check",
                               "plugin:updater|download_and_install"}));
  EXPECT_TRUE(acl.denied().empty());
}

// What a window's pages may call, as the interface's contract lists it: the
// same commands as the checks allow, with the store files of the scope.
TEST(Capabilities, AWindowsCommandsComeWithTheirScopes) {
  const Acl acl = main_acl();
  const auto granted = acl.allowed_in("main");
  std::vector<std::string> names;
  for (const auto& [name, scope] : granted) {
    names.push_back(name);
    if (name == "plugin:store|load") {
      // Must be fatal, because the next lines dereference the pointer. A null scope means that the
      // command is granted whatever its arguments.
      ASSERT_NE(scope, nullptr);
      EXPECT_EQ(scope->argument, "path");
      EXPECT_EQ(scope->values, interface_store_files());
    } else {
      EXPECT_EQ(scope, nullptr) << name;
    }
  }
  // The listing for the window and the plain list must agree in order as well as in content.
  EXPECT_EQ(names, acl.allowed());
  // The capability names its windows, so a label it does not name gets an empty list, not an
  // error.
  EXPECT_TRUE(acl.allowed_in("other").empty());

  Capability everywhere{.identifier = "t", .description = "", .windows = {"*"}, .local = true, .remote_urls = {},
                        .permissions = {"core:app:allow-version"}};
  // Differs from the first capability in origin and permission only. Both match every window, so
  // what keeps resolve_directory out of the listing below is that its grant is not local.
  Capability remote = everywhere;
  remote.local = false;
  remote.permissions = {"core:path:allow-resolve-directory"};
  auto both = Acl::resolve({everywhere, remote}, permission_catalogue());
  ASSERT_TRUE(both);
  ASSERT_EQ(both->allowed_in("any").size(), 1u);
  EXPECT_EQ(both->allowed_in("any").front().first, "plugin:app|version") << "a grant to other origins is not the window's";
}

TEST(Capabilities, ChecksDependOnCommandWindowOriginAndStoreFile) {
  const Acl acl = main_acl();
  using json = Json;
  // Shared by three cases: allowed for load in the main window, refused for the same command in
  // another window, and refused for get_store, which is not granted at all.
  const json store_file{{"path", "preferences.json"}};
  const struct {
    const char* command;
    json args;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", {}, "main", true, true},
      {"plugin:event|emit", {{"event", "model-config-updated"}}, "main", true, true},
      {"plugin:updater|check", {}, "main", true, true},
      {"plugin:process|restart", {}, "main", true, true},
      {"plugin:path|resolve_directory", {}, "main", true, true},
      {"plugin:store|get", {{"rid", 1}, {"key", "k"}}, "main", true, true},
      // The store files: the interface's own three, by exact name.
      {"plugin:store|load", {{"path", "analytics.json"}}, "main", true, true},
      {"plugin:store|load", store_file, "main", true, true},
      {"plugin:store|load", {{"path", "recording-consent.json"}}, "main", true, true},
      {"plugin:store|load", {{"path", "recording_preferences.json"}}, "main", true, false},
      {"plugin:store|load", {{"path", "onboarding-status.json"}}, "main", true, false},
      {"plugin:store|load", {{"path", "../preferences.json"}}, "main", true, false},
      {"plugin:store|load", {{"path", "/tmp/preferences.json"}}, "main", true, false},
      {"plugin:store|load", {{"path", "Preferences.json"}}, "main", true, false},
      {"plugin:store|load", {{"path", json::array({"preferences.json"})}}, "main", true, false},
      {"plugin:store|load", json::object(), "main", true, false},
      {"plugin:store|get_store", store_file, "main", true, false},
      // Everything the pages do not call is refused.
      {"plugin:store|keys", {{"rid", 1}}, "main", true, false},
      {"plugin:store|clear", {{"rid", 1}}, "main", true, false},
      {"plugin:event|listen", {}, "main", true, false},
      {"plugin:window|set_title", {}, "main", true, false},
      {"plugin:window|close", {}, "main", true, false},
      {"plugin:window|set_size", {}, "main", true, false},
      {"plugin:window|minimize", {}, "main", true, false},
      {"plugin:notification|notify", {}, "main", true, false},
      {"plugin:notification|is_permission_granted", {}, "main", true, false},
      {"plugin:dialog|message", {}, "main", true, false},
      {"plugin:dialog|open", {}, "main", true, false},
      {"plugin:webview|print", {}, "main", true, false},
      {"plugin:image|new", {}, "main", true, false},
      {"plugin:menu|new", {}, "main", true, false},
      {"plugin:tray|new", {}, "main", true, false},
      {"plugin:app|app_hide", {}, "main", true, false},
      {"plugin:app|name", {}, "main", true, false},
      {"plugin:process|exit", {}, "main", true, false},
      {"plugin:updater|install", {}, "main", true, false},
      {"plugin:app|VERSION", {}, "main", true, false},
      // Other windows and other origins get nothing.
      {"plugin:app|version", {}, "other", true, false},
      {"plugin:store|load", store_file, "other", true, false},
      {"plugin:app|version", {}, "main", false, false},
      {"api_get_meetings", {}, "main", true, false},  // application commands are never in the set
  };
  for (const auto& c : cases) {
    // The file name is compared exactly and must be a string: another case, a directory in front,
    // or an array holding the right name is refused. For commands without a scope the arguments
    // play no part in the decision.
    EXPECT_EQ(acl.allows(c.command, c.window, c.local, &c.args), c.allowed)
        << c.command << " " << c.args.dump() << " " << c.window << " " << c.local;
  }
  // Window and origin match here, but with no arguments the scope cannot be checked, so the answer
  // is no.
  EXPECT_FALSE(acl.allows("plugin:store|load", "main", true)) << "a scoped command without arguments";
}

TEST(Capabilities, PermissionsAllowDenyAndAliasCommands) {
  Capability cap{.identifier = "t", .description = "", .windows = {"*"}, .local = true, .remote_urls = {},
                 .permissions = {"store:default", "store:deny-get", "dialog:allow-ask", "core:window:allow-set-title"}};
  auto acl = Acl::resolve({cap}, permission_catalogue());
  ASSERT_TRUE(acl.has_value());
  // A denial beats any grant of the same command, while the rest of the default set, such as set
  // below, stays allowed.
  EXPECT_FALSE(acl->allows("plugin:store|get", "any", true));
  EXPECT_TRUE(acl->allows("plugin:store|set", "any", true));
  // An alias grants the command behind it: "allow-ask" opens plugin:dialog|message, and the checks
  // know only that command name.
  EXPECT_TRUE(acl->allows("plugin:dialog|message", "any", true));
  // The "core:" prefix belongs to the permission name alone; the command is plain plugin:window.
  EXPECT_TRUE(acl->allows("plugin:window|set_title", "any", true));
  EXPECT_EQ(acl->denied(), (std::set<std::string>{"plugin:store|get"}));

  // One unknown name makes the whole resolution fail instead of being skipped. The prefix has to
  // fit the group: store is written without "core:" and window with it, so the second and third
  // names fail even though such groups exist.
  for (const char* bad : {"store:allow-fly", "core:store:default", "window:default", "nothing", "core:path:bogus"}) {
    cap.permissions = {bad};
    EXPECT_FALSE(Acl::resolve({cap}, permission_catalogue()).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pelko::framework
