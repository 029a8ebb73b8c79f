/*
 * Answers the web view's requests for the application's own scheme and for the asset scheme. Pages
 * come from the embedded assets on the main thread and may first wait in the PageGate; asset files
 * are opened on a worker thread through a GTask, whose callback brings the response back to the
 * main loop. Both paths end in respond(), which turns an HttpResponse into WebKit's objects. A
 * request answered later than its handler returns needs a reference of its own, taken when it is
 * put aside and dropped after the answer.
 */
#include "platform/framework/scheme_gtk.hpp"

#include <gio/gunixinputstream.h>

#include <cstdlib>
#include <string>

#include "platform/base/log.hpp"
#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/page_server.hpp"

namespace pelko::framework {
namespace {

const log::Logger kLog("app_lib::platform::framework::scheme");

// One instance per registered scheme, freed by the destroy function given at registration. The
// asset scheme's has no gate and an empty policy.
struct SchemeData {
  std::shared_ptr<const AppContext> context;
  ContentSecurityPolicy page_policy;
  std::shared_ptr<PageGate> gate;
};

HttpResponse plain(int status, const char* text) {
  HttpResponse r;
  r.status = status;
  r.body = text;
  return r;
}

void respond(WebKitURISchemeRequest* request, HttpResponse r) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (r.file) {
    // The web view reads a descriptor of a regular file on GLib's worker
    // threads (it cannot be polled), never on the main loop.
    length = static_cast<gint64>(r.file_length);
    // release() gives up the descriptor and TRUE makes the stream close it, so it has exactly one
    // owner.
    stream = g_unix_input_stream_new(r.file.release(), TRUE);
  } else {
    // The body moves to the heap so the bytes can point into it without a copy; it is deleted when
    // the last reference to them goes.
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
  // Takes ownership of `headers`, which is why they are not released here, unlike the response and
  // the stream.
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
  // The path belongs to `uri`, so it is copied before the unref.
  if (ok) *path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return ok;
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  const auto& scheme = *static_cast<SchemeData*>(data);
  if (scheme.gate && !scheme.gate->is_open()) {
    // The scheme's data lives as long as the web context, which outlives the gate's opening.
    scheme.gate->hold(request, [data](WebKitURISchemeRequest* held) { serve_app(held, data); });
    return;
  }
  std::string path;
  if (!local_path(request, &path)) {
    respond(request, plain(404, "Not Found"));
    return;
  }
  HttpResponse r = serve_page(scheme.context->assets, scheme.page_policy, path);
  if (r.status != 200) kLog.log(log::Level::Debug, "asset not found", {{"status", r.status}});
  respond(request, std::move(r));
}

// GLib returns null for a folder that is not configured, and keeps ownership of the string
// otherwise.
std::filesystem::path special_dir(GUserDirectory which, const char* fallback) {
  if (const char* dir = g_get_user_special_dir(which)) return dir;
  return std::filesystem::path(g_get_home_dir()) / fallback;
}

// Holds by value, or by shared pointer, what the worker needs, so the worker never touches the
// WebKit request.
struct AssetJob {
  std::shared_ptr<const AppContext> context;
  ScopeRoots roots;
  std::string path;
  std::string range;
  HttpResponse response;
};

// GTask calls this in the main context the task was created in. It drops the reference taken when
// the task was made; the job itself is freed with the task.
void finish_asset(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  respond(request, std::move(job->response));
  g_object_unref(request);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  std::string path;
  if (!local_path(request, &path)) {
    respond(request, plain(403, "Forbidden"));
    return;
  }
  const ScopeRoots roots = user_scope_roots();
  std::string range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  // Opening and reading the file happen on a worker thread; the answer goes
  // back to the web view from the main loop.
  auto* job = new AssetJob{static_cast<SchemeData*>(data)->context, roots, std::move(path), std::move(range), {}};
  GTask* task = g_task_new(nullptr, nullptr, finish_asset, g_object_ref(request));
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AssetJob*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer task_data, GCancellable*) {
    auto* j = static_cast<AssetJob*>(task_data);
    j->response = serve_scoped_file(j->context->asset_scope, j->roots, j->path, j->range);
    // The value is just a signal that `response` is filled in; finish_asset() reads the job, not
    // this result.
    g_task_return_boolean(t, TRUE);
  });
  // The running task keeps its own reference, so ours can go now.
  g_object_unref(task);
}

}  // namespace

// Requests still held when the gate goes away are released without an answer.
PageGate::~PageGate() {
  for (auto& [request, serve] : held_) g_object_unref(request);
}

void PageGate::hold(WebKitURISchemeRequest* request, std::function<void(WebKitURISchemeRequest*)> serve) {
  held_.emplace_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(serve));
}

void PageGate::open() {
  // Set before the requests are served: serve_app() asks the gate again and would otherwise put
  // them back on hold.
  open_ = true;
  // Moved out first, so the loop does not walk a list that a call to hold() could change.
  auto held = std::move(held_);
  held_.clear();
  for (auto& [request, serve] : held) {
    serve(request);
    g_object_unref(request);
  }
}

ScopeRoots user_scope_roots() {
  return ScopeRoots{special_dir(G_USER_DIRECTORY_MUSIC, "Music"), special_dir(G_USER_DIRECTORY_VIDEOS, "Videos"),
                    special_dir(G_USER_DIRECTORY_DOCUMENTS, "Documents")};
}

void register_schemes(WebKitWebContext* web_context, std::shared_ptr<const AppContext> app_context,
                      ContentSecurityPolicy page_policy, std::shared_ptr<PageGate> gate) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const std::string_view scheme : {kAppScheme, kAssetScheme}) {
    // Secure keeps WebKit from treating these addresses as insecure content; CORS-enabled lets
    // pages send cross-origin requests to them. The std::string supplies the terminating null a
    // string_view does not promise.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), serve_app,
                                         new SchemeData{app_context, std::move(page_policy), std::move(gate)},
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  // Without a gate, asset requests are answered even while pages are still held.
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), serve_asset,
                                         new SchemeData{app_context, {}},
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
}

}  // namespace pelko::framework
