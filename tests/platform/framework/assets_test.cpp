// The embedded asset table (generated at build time from tests/platform/framework/page),
// request resolution, content types and the per-page content-security policy.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/framework/assets.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/page_server.hpp"
#include "support/page_files.hpp"

namespace pelko::framework::testing {
// Follows a request to its response. The embedded table is looked up by exact key, resolve_asset
// turns a request path into such a key, and serve_page returns that file with its content type
// and, for an HTML page, a policy header carrying the page's script hashes. Expected bytes are
// read from the source tree, so the embedded copies are compared with the files they were made
// from. The last tests need no table: they check header building, content types and origin rules
// on literal values.
AssetTable harness_assets();
}

namespace pelko::framework {
namespace {

// The name must have no leading slash: joining an absolute path with the filesystem library's
// slash operator replaces everything to its left. That is why a key such as "/app.js" goes through
// substr(1) before it gets here.
std::string page_file(const std::string& name) {
  return test::read_file(std::filesystem::path(PELKO_SOURCE_DIR) / "tests/platform/framework/page" / name);
}

using test::script_hash_source;

TEST(AssetTable, EveryFileIsFoundUnderItsPathWithItsExactBytes) {
  const AssetTable assets = testing::harness_assets();
  std::vector<std::string> keys;
  // The comparison below is ordered, so it also fixes the order of the table: by byte value, which
  // puts the bare "page-bridge.js" after every key that starts with a slash.
  for (const auto& e : assets.entries()) keys.emplace_back(e.key);
  // The bridge's page script is the shell's own file: keyed by its bare path.
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/frame-child.html", "/frame-child.js", "/frames.html",
                                            "/index.html", "/ipc.html", "/nested/index.html", "/style.css",
                                            "page-bridge.js"}));
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // A bare key has no counterpart in the page folder, so only its presence in the list is
    // checked.
    if (!key.starts_with('/')) continue;
    const auto body = assets.get(key);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, page_file(key.substr(1)));
  }
  // Near misses in case, length and leading slash. Lookup is exact, and even "/" finds nothing
  // here, because mapping it to a page is the work of resolve_asset.
  for (const char* absent : {"/APP.js", "/app.j", "/app.jss", "app.js", "/", ""}) {
    EXPECT_FALSE(assets.get(absent).has_value()) << absent;
  }
}

TEST(AssetTable, ABodyThatDoesNotDecompressCountsAsAbsent) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  static const EmbeddedAsset entries[] = {{"/index.html", 0, sizeof garbage, 40}};
  const AssetTable broken(garbage, entries, {}, {});
  // The entry exists, so contains says yes; only get, which has to decompress the body, finds out
  // that it is unusable.
  EXPECT_TRUE(broken.contains("/index.html"));
  EXPECT_FALSE(broken.get("/index.html").has_value());
  // "/" would resolve to "/index.html" if that body could be read. The empty key shows that an
  // entry alone is not enough, and that the application shell is no fallback when it is itself
  // unreadable.
  EXPECT_EQ(resolve_asset(broken, "/"), "");
}

TEST(AssetTable, ScriptHashesAreTheScriptFilesThenThePagesInlineScripts) {
  const AssetTable assets = testing::harness_assets();
  const std::string app_js = script_hash_source(page_file("app.js"));
  const std::string frame_js = script_hash_source(page_file("frame-child.js"));
  // The hash covers the exact text between the script tags, so this string must stay byte for byte
  // the same as the inline script in ipc.html.
  const std::string inline_one = script_hash_source("window.__hashedInline = true;");

  const auto ipc = assets.script_hashes("/ipc.html");
  // Two script files plus two inline scripts; page-bridge.js adds no hash of its own.
  ASSERT_EQ(ipc.size(), 4u);
  EXPECT_EQ(ipc[0], app_js);  // the script files in key order
  EXPECT_EQ(ipc[1], frame_js);
  EXPECT_EQ(ipc[2], inline_one);  // document order: the head's script comes first
  EXPECT_NE(ipc[3], inline_one);

  // A page without inline scripts still gets the hashes of both script files, while the index page
  // has one inline script and so three hashes.
  EXPECT_EQ(assets.script_hashes("/nested/index.html"), (std::vector<std::string_view>{app_js, frame_js}));
  EXPECT_EQ(assets.script_hashes("/index.html").size(), 3u);
}

TEST(PageServer, RequestPathsResolveToFilesPagesOrTheApplicationShell) {
  const AssetTable assets = testing::harness_assets();
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/ipc", "/ipc.html"},
      {"/ipc/", "/ipc.html"},
      {"/ipc.html", "/ipc.html"},
      {"/nested", "/nested/index.html"},
      {"/nested/", "/nested/index.html"},
      {"/%61pp.js", "/app.js"},
      {"/some/client/route", "/index.html"},
      {"/notes/unknown-id", "/index.html"},
      {"/missing.js", ""},
      {"/nested/missing.css", ""},
      {"/page-bridge.js", ""},  // the shell's own files are out of reach
      {"page-bridge.js", ""},
  };
  // A path may match once decoded ("%61pp.js" is "app.js"), with ".html" added, or as a folder's
  // index page. Failing that, a path without an extension gets the shell, so client routes survive
  // a reload, but one with an extension gets the empty key, so a missing script is not answered
  // with HTML.
  for (const auto& c : cases) EXPECT_EQ(resolve_asset(assets, c.path), c.key) << c.path;
}

TEST(PageServer, OnlyHtmlPagesGetThePolicyWithTheirHashes) {
  const AssetTable assets = testing::harness_assets();
  ContentSecurityPolicy csp;
  csp.directives = {{"default-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};

  const HttpResponse page = serve_page(assets, csp, "/ipc");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.body, page_file("ipc.html"));
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  const auto hashes = assets.script_hashes("/ipc.html");
  // The configured policy has no script-src, so one is appended after the other directives, with
  // the hashes in the order script_hashes gives them.
  EXPECT_EQ(page.headers[0].second, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                                        std::string(hashes[0]) + " " + std::string(hashes[1]) + " " +
                                        std::string(hashes[2]) + " " + std::string(hashes[3]));

  for (const char* path : {"/app.js", "/style.css"}) {
    const HttpResponse file = serve_page(assets, csp, path);
    EXPECT_EQ(file.status, 200) << path;
    EXPECT_TRUE(file.headers.empty()) << path;
  }
  EXPECT_EQ(serve_page(assets, csp, "/style.css").mime, "text/css");
  EXPECT_EQ(serve_page(assets, csp, "/missing.js").status, 404);
}

TEST(PageServer, ConfiguredScriptSourcesKeepTheirPlaceAndGainTheHashes) {
  ContentSecurityPolicy csp;
  csp.directives = {{"script-src", "'self' https://example.org"}, {"object-src", "'none'"}};
  // An existing script-src keeps its position and its sources, and the hashes go at its end; no
  // second directive is added.
  EXPECT_EQ(csp.header({"'sha256-a'"}), "script-src 'self' https://example.org 'sha256-a'; object-src 'none'");
  EXPECT_EQ(ContentSecurityPolicy{}.header({}), "script-src 'self'");
}

TEST(PageServer, ContentTypesFollowTheExtension) {
  const struct {
    const char* key;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},     {"/a/b.JS", "text/javascript"},     {"/m.mjs", "text/javascript"},
      {"/s.css", "text/css"},           {"/f.woff2", "font/woff2"},         {"/f.woff", "font/woff"},
      {"/i.svg", "image/svg+xml"},      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/i.png", "image/png"},          {"/settings.txt", "text/plain"},    {"/x.json", "application/json"},
      {"/a.mp4", "video/mp4"},          {"/a.wasm", "application/wasm"},    {"/noext", "application/octet-stream"},
      {"/dir.v2/noext", "application/octet-stream"},                        {"/a.unknown", "application/octet-stream"},
  };
  // Case is ignored (".JS"), and a dot counts only in the last path segment: "/dir.v2/noext" has
  // no extension. Missing and unknown extensions both get the generic binary type.
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.key), c.mime) << c.key;
}

TEST(Origin, OnlyOurOriginIsOursAndNavigableTo) {
  const struct {
    const char* uri;
    bool ours;
    bool navigable;
  } cases[] = {
      {"pelko://localhost", true, true},
      {"pelko://localhost/", true, true},
      {"pelko://localhost/settings?x=1", true, true},
      {"pelko://localhost.evil.example/", false, false},
      {"pelko://localhostx/", false, false},
      {"pelko://other/", false, false},
      {"http://localhost/", false, false},
      {"https://example.org/", false, false},
      {"asset://localhost/%2Fhome", false, false},
      {"about:blank", false, true},
      {"data:text/html,hi", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The host must match as a whole, so "localhostx" and "localhost.evil.example" fail although
    // they begin with the right name. "about:blank" is the one case where the answers differ: it
    // may be navigated to, but it is not ours.
    EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
  // The index page is addressed as the root, and a leading slash in the argument is not doubled.
  EXPECT_EQ(app_url("index.html"), "pelko://localhost/");
  EXPECT_EQ(app_url("/settings"), "pelko://localhost/settings");
  EXPECT_EQ(app_url("ipc.html"), "pelko://localhost/ipc.html");
}

}  // namespace
}  // namespace pelko::framework
