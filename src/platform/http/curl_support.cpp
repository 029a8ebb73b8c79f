#include "platform/http/curl_support.hpp"

#include <cstdlib>

namespace pelko::http::detail {

void ensure_curl_initialised() {
  // A function-local static runs its initialiser exactly once, even when
  // several threads make their first request together. The library stays
  // initialised until the process exits.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) std::abort();
}

}  // namespace pelko::http::detail
