/*
 * Loads libcurl once per process and publishes its function table. The first caller of
 * ensure_curl_initialised() binds the functions and runs libcurl's global set-up, while callers
 * that arrive meanwhile wait for it. curl() then hands out the table without a check, so it must
 * follow a successful ensure call.
 */
#include "platform/http/curl_support.hpp"

#include "platform/base/shared_library.hpp"

namespace pelko::http::detail {

namespace {

const Curl* table = nullptr;

// Each string must name the function its field is typed for: the lookup goes by text, so the
// compiler cannot catch a mismatch.
std::vector<Status> bind_all(SharedLibrary& lib, Curl& t) {
  return {lib.bind(t.global_init, "curl_global_init"), lib.bind(t.easy_init, "curl_easy_init"),
          lib.bind(t.easy_setopt, "curl_easy_setopt"), lib.bind(t.easy_getinfo, "curl_easy_getinfo"),
          lib.bind(t.easy_strerror, "curl_easy_strerror"), lib.bind(t.easy_cleanup, "curl_easy_cleanup"),
          lib.bind(t.multi_init, "curl_multi_init"), lib.bind(t.multi_add_handle, "curl_multi_add_handle"),
          lib.bind(t.multi_remove_handle, "curl_multi_remove_handle"), lib.bind(t.multi_perform, "curl_multi_perform"),
          lib.bind(t.multi_poll, "curl_multi_poll"), lib.bind(t.multi_wakeup, "curl_multi_wakeup"),
          lib.bind(t.multi_timeout, "curl_multi_timeout"), lib.bind(t.multi_info_read, "curl_multi_info_read"),
          lib.bind(t.multi_strerror, "curl_multi_strerror"), lib.bind(t.multi_cleanup, "curl_multi_cleanup"),
          lib.bind(t.slist_append, "curl_slist_append"), lib.bind(t.slist_free_all, "curl_slist_free_all"),
          lib.bind(t.url, "curl_url"), lib.bind(t.url_set, "curl_url_set"), lib.bind(t.url_get, "curl_url_get"),
          lib.bind(t.url_strerror, "curl_url_strerror"), lib.bind(t.url_cleanup, "curl_url_cleanup"),
          lib.bind(t.free, "curl_free")};
}

}  // namespace

Status ensure_curl_initialised() {
  // A function-local static runs its initialiser exactly once, even when
  // several threads make their first request together. The library stays
  // loaded and initialised until the process exits.
  static const Status ready = []() -> Status {
    auto lib = function_table<Curl>("libcurl.so.4", bind_all);
    if (!lib) return std::unexpected(Error::wrap(std::move(lib.error()), "HTTP requests cannot be made"));
    if (const CURLcode init = (*lib)->global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK) {
      return failf(ErrorKind::Unavailable, "HTTP requests cannot be made: libcurl's set-up failed (code {})",
                   static_cast<int>(init));
    }
    // Set last: table stays null when loading or set-up fails. That failure is kept as well, so
    // later requests get it back without a new attempt.
    table = *lib;
    return {};
  }();
  return ready;
}

// Takes no lock: table is written inside the static's initialiser, which finishes before
// ensure_curl_initialised() returns to any thread.
const Curl& curl() { return *table; }

}  // namespace pelko::http::detail
