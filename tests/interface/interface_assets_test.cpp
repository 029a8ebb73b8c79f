// The interface the executable carries: the Vite build of frontend/ and the
// bridge's page script, embedded at build time. Every built file is served from
// the table with its exact bytes, route paths resolve to their page shells, the
// pages' policy admits the module scripts and the inline theme script and
// nothing else, and the windows find their bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/framework/assets.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/events.hpp"
#include "platform/framework/page_server.hpp"
#include "support/page_files.hpp"

namespace pelko::framework {
AssetTable interface_assets();

namespace {

namespace fs = std::filesystem;

const fs::path kBuilt = PELKO_INTERFACE_DIR;
const fs::path kPageBridge = PELKO_PAGE_BRIDGE_DIR;

using test::read_file;

std::string header(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

// The sources of one directive of a policy header.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> out;
  std::stringstream all(policy);
  std::string item;
  while (std::getline(all, item, ';')) {
    std::stringstream words(item);
    std::string first;
    words >> first;
    if (first != name) continue;
    for (std::string w; words >> w;) out.push_back(w);
  }
  return out;
}

class Interface : public ::testing::Test {
 protected:
  const AssetTable assets_ = interface_assets();
  const AppContext context_ = generate_app_context(interface_assets());
};

TEST_F(Interface, EveryBuiltFileIsServedWithItsExactBytes) {
  std::map<std::string, fs::path> built;
  // The bridge's page script is the shell's own file, keyed by its bare path.
  for (const auto& [folder, prefix] : {std::pair{kBuilt, "/"}, std::pair{kPageBridge, ""}}) {
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (!item.is_regular_file()) continue;
      built.emplace(prefix + fs::relative(item.path(), folder).generic_string(), item.path());
    }
  }
  std::set<std::string> embedded;
  for (const auto& e : assets_.entries()) embedded.emplace(e.key);
  std::set<std::string> keys;
  for (const auto& [key, _] : built) keys.insert(key);
  EXPECT_EQ(embedded, keys);
  for (const auto& [key, file] : built) {
    SCOPED_TRACE(key);
    const auto body = assets_.get(key);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, read_file(file));
  }
}

// The windows inject the bridge built from frontend/page-bridge, with the
// page's key and the media server's address filled in; no URL reaches it.
TEST_F(Interface, TheWindowsFindTheirBridgeAmongTheEmbeddedFiles) {
  auto bridge = PageBridge::from_assets(assets_);
  ASSERT_TRUE(bridge) << bridge.error();
  const std::string script = bridge->for_page("00112233445566778899aabbccddeeff", "http://127.0.0.1:9/token/");
  EXPECT_NE(script.find("\"00112233445566778899aabbccddeeff\""), std::string::npos);
  EXPECT_NE(script.find("\"http://127.0.0.1:9/token/\""), std::string::npos);
  EXPECT_NE(script.find("__PELKO__"), std::string::npos);
  EXPECT_EQ(script.find("__PELKO_PAGE_KEY__"), std::string::npos);
  EXPECT_EQ(script.find("__PELKO_MEDIA_BASE__"), std::string::npos);
  EXPECT_EQ(resolve_asset(assets_, "/" + std::string(kPageBridgeAsset)), "") << "no page loads the bridge itself";
}

TEST_F(Interface, TheBuildCarriesAPageShellPerRouteTheFontsAndTheMark) {
  for (const char* key : {"/index.html", "/meeting-details.html", "/settings.html", "/actions.html", "/design.html",
                          "/design/hitl.html", "/design/learning.html", "/design/report.html",
                          "/design/speakers.html", "/design/tour.html", "/notes/action-items.html",
                          "/notes/product-review.html", "/notes/project-ideas.html", "/notes/team-sync-dec-26.html",
                          "/404.html", "/favicon.ico", "/pelko-mark.svg", "/pelko-icon.svg", "/logo.png",
                          "/logo-collapsed.png", "/icon_128x128.png", "/icon_32x32@2x.png"}) {
    EXPECT_TRUE(assets_.contains(key)) << key;
  }
  std::set<std::string> weights;
  const std::regex font(R"(/assets/dm-sans-latin(-ext)?-(\d00)-normal-[^/]+\.woff2)");
  for (const auto& e : assets_.entries()) {
    std::cmatch m;
    if (std::regex_match(e.key.begin(), e.key.end(), m, font)) weights.insert(m[2]);
  }
  EXPECT_EQ(weights, (std::set<std::string>{"400", "500", "600", "700"}));
}

TEST_F(Interface, RoutePathsResolveToTheSamePageShell) {
  const struct {
    std::vector<const char*> paths;
    const char* key;
  } cases[] = {
      {{"/settings", "/settings/", "/settings.html", "/settings?tab=general"}, "/settings.html"},
      {{"/", "", "/index.html"}, "/index.html"},
      {{"/meeting-details", "/meeting-details/"}, "/meeting-details.html"},
      {{"/design/hitl", "/design/hitl/"}, "/design/hitl.html"},
      {{"/notes/action-items", "/notes/action-items.html"}, "/notes/action-items.html"},
      // Paths of no page: the application shell, whose router shows the not-found page.
      {{"/notes/unknown-note", "/no/such/route", "/%E2%9C%93"}, "/index.html"},
  };
  for (const auto& c : cases) {
    const HttpResponse expected = serve_page(assets_, context_.csp, c.key);
    ASSERT_EQ(expected.status, 200) << c.key;
    for (const char* path : c.paths) {
      SCOPED_TRACE(path);
      std::string_view p = path;
      p = p.substr(0, p.find('?'));
      EXPECT_EQ(resolve_asset(assets_, p), c.key);
      const HttpResponse r = serve_page(assets_, context_.csp, p);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.mime, "text/html");
      EXPECT_EQ(r.body, expected.body);
      EXPECT_EQ(header(r, "Content-Security-Policy"), header(expected, "Content-Security-Policy"));
    }
  }
  EXPECT_EQ(serve_page(assets_, context_.csp, "/assets/missing.js").status, 404);
}

TEST_F(Interface, PagesGetThePolicyWithTheirScriptsAndOtherFilesNone) {
  const std::string index = read_file(kBuilt / "index.html");
  // The inline theme script that runs before the first paint.
  const std::regex inline_script(R"(<script>([\s\S]*?)</script>)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, inline_script));
  const std::string theme_hash = test::script_hash_source(m[1].str());

  for (const auto& e : assets_.entries()) {
    SCOPED_TRACE(std::string(e.key));
    if (!e.key.starts_with('/')) continue;  // the shell's own file, which no page reaches
    const HttpResponse r = serve_page(assets_, context_.csp, e.key);
    ASSERT_EQ(r.status, 200);
    const std::string policy = header(r, "Content-Security-Policy");
    if (!e.key.ends_with(".html")) {
      EXPECT_TRUE(policy.empty());
      continue;
    }
    const auto scripts = directive(policy, "script-src");
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.front(), "'self'");
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), theme_hash), scripts.end());
    for (const auto& s : scripts) {
      EXPECT_TRUE(s == "'self'" || s.starts_with("'sha256-")) << s;  // never 'unsafe-inline' or a host
    }
    EXPECT_EQ(directive(policy, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'self'"});
  }
  for (const auto& [suffix, mime] : std::vector<std::pair<std::string, std::string>>{
           {".js", "text/javascript"}, {".css", "text/css"}, {".woff2", "font/woff2"}, {".svg", "image/svg+xml"}}) {
    auto it = std::find_if(assets_.entries().begin(), assets_.entries().end(),
                           [&](const EmbeddedAsset& e) { return e.key.ends_with(suffix); });
    ASSERT_NE(it, assets_.entries().end()) << suffix;
    EXPECT_EQ(serve_page(assets_, context_.csp, it->key).mime, mime);
  }
}

TEST_F(Interface, ThePageLoadsOnlyFilesOfTheBuild) {
  // Every script, style sheet and icon the shell names is in the table, so the
  // policy's 'self' covers all of them and nothing is fetched from elsewhere.
  const std::string index = read_file(kBuilt / "index.html");
  const std::regex ref(R"re((?:src|href)="([^"]+)")re");
  int count = 0;
  for (auto it = std::sregex_iterator(index.begin(), index.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    SCOPED_TRACE(target);
    ASSERT_TRUE(target.starts_with("/")) << "a reference outside our origin";
    EXPECT_TRUE(assets_.contains(target));
    ++count;
  }
  EXPECT_GE(count, 4);  // favicon, mark, module script, style sheet
}

}  // namespace
}  // namespace pelko::framework
