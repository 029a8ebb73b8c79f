#include "platform/framework/scheme_gtk.hpp"

#include <cstdlib>
#include <string>

#include "platform/base/log.hpp"
#include "platform/framework/page_server.hpp"

namespace pelko::framework {
namespace {

const log::Logger kLog("app_lib::platform::framework::scheme");

struct SchemeData {
  std::shared_ptr<const AppContext> context;
};

void respond(WebKitURISchemeRequest* request, HttpResponse r) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (!r.file.empty()) {
    GFile* file = g_file_new_for_path(r.file.c_str());
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    std::error_code ec;
    length = static_cast<gint64>(std::filesystem::file_size(r.file, ec));
    if (in == nullptr || ec) {
      if (error) g_error_free(error);
      if (in) g_object_unref(in);
      r = HttpResponse{.status = 500, .mime = "text/plain", .headers = {}, .body = "Internal Server Error", .file = {}};
    } else {
      stream = G_INPUT_STREAM(in);
    }
  }
  if (stream == nullptr) {
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    length = static_cast<gint64>(g_bytes_get_size(bytes));
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The still-encoded path of a request to "localhost", or nothing.
bool local_path(WebKitURISchemeRequest* request, std::string* path) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  const bool ok = host != nullptr && std::string_view(host) == "localhost";
  if (ok) *path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return ok;
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  const auto& ctx = *static_cast<SchemeData*>(data)->context;
  std::string path;
  if (!local_path(request, &path)) {
    respond(request, HttpResponse{.status = 404, .mime = "text/plain", .headers = {}, .body = "Not Found", .file = {}});
    return;
  }
  HttpResponse r = serve_page(ctx.assets, ctx.csp, path);
  if (r.status != 200) kLog.log(log::Level::Debug, "asset not found", {{"status", r.status}});
  respond(request, std::move(r));
}

std::filesystem::path special_dir(GUserDirectory which, const char* fallback) {
  if (const char* dir = g_get_user_special_dir(which)) return dir;
  return std::filesystem::path(g_get_home_dir()) / fallback;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& ctx = *static_cast<SchemeData*>(data)->context;
  std::string path;
  if (!local_path(request, &path)) {
    respond(request, HttpResponse{.status = 403, .mime = "text/plain", .headers = {}, .body = "Forbidden", .file = {}});
    return;
  }
  const ScopeRoots roots{special_dir(G_USER_DIRECTORY_MUSIC, "Music"), special_dir(G_USER_DIRECTORY_VIDEOS, "Videos"),
                         special_dir(G_USER_DIRECTORY_DOCUMENTS, "Documents")};
  std::string range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  respond(request, serve_scoped_file(ctx.asset_scope, roots, path, range));
}

}  // namespace

void register_schemes(WebKitWebContext* web_context, std::shared_ptr<const AppContext> app_context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const std::string_view scheme : {kAppScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), serve_app,
                                         new SchemeData{app_context},
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), serve_asset,
                                         new SchemeData{app_context},
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
}

}  // namespace pelko::framework
