#include "platform/framework/context.hpp"

#include <fmt/format.h>

#ifndef PELKO_UPDATER_PUBKEY
#define PELKO_UPDATER_PUBKEY ""
#endif

namespace pelko::framework {

std::string ContentSecurityPolicy::header(const std::vector<std::string_view>& script_hashes) const {
  std::string out;
  bool has_script_src = false;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
    if (name == "script-src") {
      has_script_src = true;
      for (const auto& h : script_hashes) fmt::format_to(std::back_inserter(out), " {}", h);
    }
  }
  if (!has_script_src) {
    if (!out.empty()) out += "; ";
    out += "script-src 'self'";
    for (const auto& h : script_hashes) fmt::format_to(std::back_inserter(out), " {}", h);
  }
  return out;
}

ContentSecurityPolicy ContentSecurityPolicy::with_media_source(std::string_view source) const {
  ContentSecurityPolicy out = *this;
  for (auto& [name, sources] : out.directives) {
    if (name == "media-src") {
      fmt::format_to(std::back_inserter(sources), " {}", source);
      return out;
    }
  }
  // Without a media-src, media fell under default-src: keep what that allowed.
  std::string sources = "'self'";
  for (const auto& [name, value] : directives) {
    if (name == "default-src") sources = value;
  }
  out.directives.emplace_back("media-src", fmt::format("{} {}", sources, source));
  return out;
}

nlohmann::json AppContext::plugin_config(std::string_view plugin) const {
  if (plugin == "updater") return {{"endpoints", updater.endpoints}, {"pubkey", updater.pubkey}};
  return nlohmann::json::object();
}

AppInfo application_info() {
  // scripts/package reads the version from this line.
  return AppInfo{.identifier = "com.dovrane.pelko", .product_name = "Pelko", .version = "1.1.0"};
}

AppContext generate_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.info = application_info();
  ctx.windows = {WindowConfig{}};
  ctx.csp.directives = {
      {"default-src", "'self'"},
      {"connect-src", "'self' http://localhost:11434 http://localhost:5167 http://localhost:8178 https://ollama.com"},
      {"img-src", "'self' asset: https://asset.localhost data:"},
      {"media-src", "'self' asset: http://asset.localhost https://asset.localhost"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      // The interface has no frames: a frame of this origin could reach the
      // bridge through `parent`. Workers stay as default-src had them (child-src
      // would otherwise be their fall-back).
      {"frame-src", "'none'"},
      {"child-src", "'none'"},
      {"worker-src", "'self'"},
  };
  ctx.asset_scope.allow = {"$AUDIO/pelko-recordings/**", "$VIDEO/pelko-recordings/**",
                           "$DOCUMENT/pelko-recordings/**"};
  // Recordings are kept in the music folder, else in the documents folder:
  // only those two are served. Nothing is ever put under the videos folder.
  ctx.asset_scope.roots = {"$AUDIO/pelko-recordings", "$DOCUMENT/pelko-recordings"};
  // The key is the build's (PELKO_UPDATER_PUBKEY when CMake configures); a
  // build without one installs no updates.
  ctx.updater.endpoints = {"https://github.com/dovrane/pelko/releases/latest/download/latest.json"};
  ctx.updater.pubkey = PELKO_UPDATER_PUBKEY;
  ctx.bundle.description = "Records meetings and turns them into reviewed, searchable notes on your own machine";
  ctx.bundle.authors = "Dovrane";
  ctx.bundle.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  ctx.bundle.external_binaries = {"binaries/llama-helper", "binaries/diarize-helper", "binaries/ffmpeg"};
  ctx.dev_url = "http://localhost:3118/";
  ctx.frontend_dist = "../out";
  ctx.capabilities = {main_capability()};
  ctx.permissions = permission_catalogue();
  ctx.assets = assets;
  return ctx;
}

}  // namespace pelko::framework
