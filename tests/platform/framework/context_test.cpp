// The application's context: the values the window, the policy and the
// capability checks are built from.

#include <gtest/gtest.h>

#include "platform/framework/context.hpp"

namespace pelko::framework {
namespace {

// Pins the values that the application's context is generated with: identity, the single window,
// the capability and the content-security policy. The window's label and the window named by the
// capability must both be "main", since grants are matched by label. The policy tests copy the
// directives into maps to look them up by name, and build headers to see where sources and script
// hashes end up.
TEST(AppContext, DescribesTheApplicationAndItsOneWindow) {
  const AppContext ctx = generate_app_context({});
  EXPECT_EQ(ctx.info.identifier, "com.dovrane.pelko");
  EXPECT_EQ(ctx.info.product_name, "Pelko");
  EXPECT_EQ(ctx.info.version, "1.1.0");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& w = ctx.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Pelko");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 700.0);
  EXPECT_EQ(w.theme, Theme::Light);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);
  ASSERT_EQ(ctx.capabilities.size(), 1u);
  EXPECT_EQ(ctx.capabilities.front().windows, std::vector<std::string>{"main"});
  EXPECT_EQ(ctx.capabilities.front().permissions.size(), 11u);
  EXPECT_EQ(ctx.plugin_config("updater")["endpoints"].size(), 1u);
  // A plugin without configuration yields an empty value, not an error.
  EXPECT_TRUE(ctx.plugin_config("store").empty());
}

TEST(AppContext, PolicyHasItsTwelveDirectivesAndNoScriptSource) {
  const AppContext ctx = generate_app_context({});
  std::map<std::string, std::string> d(ctx.csp.directives.begin(), ctx.csp.directives.end());
  // The map merges repeated names, so a directive given twice would lower the count.
  EXPECT_EQ(d.size(), 12u);
  EXPECT_EQ(d["default-src"], "'self'");
  EXPECT_TRUE(d["connect-src"].starts_with(
      "'self' http://localhost:11434 http://localhost:5167 http://localhost:8178 https://"));
  EXPECT_EQ(d["img-src"], "'self' asset: https://asset.localhost data:");
  EXPECT_EQ(d["media-src"], "'self' asset: http://asset.localhost https://asset.localhost");
  EXPECT_EQ(d["style-src"], "'self' 'unsafe-inline'");
  EXPECT_EQ(d["worker-src"], "'self'");
  // Indexing a missing name inserts an empty string, which differs from 'none', so an absent
  // directive fails here too.
  for (const char* none : {"object-src", "base-uri", "form-action", "frame-ancestors", "frame-src", "child-src"}) EXPECT_EQ(d[none], "'none'");
  EXPECT_FALSE(d.contains("script-src"));
  const std::string header = ctx.csp.header({"'sha256-x'"});
  // With no script-src configured, header adds one at the end, holding 'self' and the given
  // hashes.
  EXPECT_TRUE(header.ends_with("; script-src 'self' 'sha256-x'")) << header;
  EXPECT_NE(header.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

// The run's media server is allowed for media and for nothing else.
TEST(AppContext, TheMediaServerOriginIsAddedToMediaSourcesOnly) {
  const AppContext ctx = generate_app_context({});
  // Returns a changed copy; ctx.csp stays as it was and serves as the reference below.
  const ContentSecurityPolicy page = ctx.csp.with_media_source("http://127.0.0.1:40123");
  std::map<std::string, std::string> before(ctx.csp.directives.begin(), ctx.csp.directives.end());
  std::map<std::string, std::string> after(page.directives.begin(), page.directives.end());
  // The loop visits only the names known before, so an added directive would show up only in this
  // count.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, sources] : before) {
    if (name == "media-src") {
      EXPECT_EQ(after[name], "'self' asset: http://asset.localhost https://asset.localhost http://127.0.0.1:40123");
    } else {
      EXPECT_EQ(after[name], sources) << name;
    }
  }
  // A policy without media-src keeps what default-src allowed media.
  const ContentSecurityPolicy bare{{{"default-src", "'self' data:"}}};
  // Once media-src exists, browsers no longer consult default-src for media. The new directive
  // therefore starts with the default sources, 'self' and data:, before the added origin.
  EXPECT_EQ(bare.with_media_source("http://127.0.0.1:1").header({}),
            "default-src 'self' data:; media-src 'self' data: http://127.0.0.1:1; script-src 'self'");
}

}  // namespace
}  // namespace pelko::framework
