#include "platform/http/transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <string>

#include "platform/http/curl_support.hpp"
#include "platform/net/socket_owner.hpp"

namespace pelko::http::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the libcurl callbacks see and change during one exchange.
struct State {
  const Exchange& exchange;
  const ResponseHandler& on_response;
  const ChunkHandler& on_chunk;
  CURL* easy = nullptr;

  Headers headers;
  int status = 0;
  bool head_done = false;
  std::optional<std::string> location;
  // The body of a redirect we follow is of no use: the transfer stops at its
  // first byte, and that stop is not a failure.
  bool dropped_redirect_body = false;
  std::size_t body_bytes = 0;
  // Set by a callback that stopped the transfer; wins over libcurl's code.
  std::optional<Error> failure;
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Runs once the connection stands and before a byte of the request leaves.
// Plain HTTP to a loopback address reaches whichever local user listens
// there first: the request goes only to a server of the user's own (or
// root's), so neither a key nor meeting text reaches another account.
int on_connected(void* data, char* peer_ip, char*, int peer_port, int) {
  auto& s = *static_cast<State*>(data);
  if (!s.exchange.origin.starts_with("http://") || !net::is_loopback_ip(peer_ip)) return CURL_PREREQFUNC_OK;
  auto ours = net::check_listener_is_ours(peer_ip, static_cast<std::uint16_t>(peer_port));
  if (ours) return CURL_PREREQFUNC_OK;
  Error why = std::move(ours.error());
  s.failure = why.os_error() == EACCES
                  ? std::move(why)
                  : Error::wrap(std::move(why),
                                fmt::format("The owner of the server on {} could not be checked; nothing was sent to it",
                                            s.exchange.origin),
                                ErrorKind::Unavailable)
                        .with_os_error(EACCES);
  return CURL_PREREQFUNC_ABORT;
}

Error handler_threw(std::string_view which) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(fmt::format("{} handler failed: {}", which, what), ErrorKind::Other);
}

// Called at the blank line that ends a header block. Returns false to stop.
bool finish_head(State& s) {
  long code = 0;
  curl().easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {  // an interim response; the real one follows
    s.headers.clear();
    return true;
  }
  s.status = static_cast<int>(code);
  s.head_done = true;

  if (s.exchange.follow_redirects && is_redirect(s.status)) {
    if (auto location = s.headers.get("Location"); location && !location->empty()) {
      s.location = std::string(*location);
      return true;
    }
  }

  if (const auto& cap = s.exchange.max_response_bytes) {
    if (auto length = s.headers.get("Content-Length")) {
      std::size_t n = 0;
      auto v = trim(*length);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n > *cap) {
        s.failure = Error(fmt::format("response from {} is larger than the limit of {} bytes",
                                      s.exchange.origin, *cap),
                          ErrorKind::InvalidData);
        return false;
      }
    }
  }

  if (s.on_response) {
    try {
      if (!s.on_response(s.status, s.headers)) {
        s.failure = Error("request cancelled by the response handler", ErrorKind::Cancelled);
        return false;
      }
    } catch (...) {
      s.failure = handler_threw("response");
      return false;
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const size_t n = size * count;
  s.last_activity = Clock::now();
  std::string_view line(data, n);

  if (line.starts_with("HTTP/")) {  // a new response (interim, or after a CONNECT)
    s.headers.clear();
    s.head_done = false;
    return n;
  }
  if (s.head_done) return n;  // trailers after a chunked body
  if (line == "\r\n" || line == "\n") return finish_head(s) ? n : 0;

  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // folded or malformed; ignored
  s.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const size_t n = size * count;
  s.last_activity = Clock::now();

  if (!s.head_done && !finish_head(s)) return 0;
  if (s.location) {
    s.dropped_redirect_body = true;
    return 0;
  }

  if (const auto& cap = s.exchange.max_response_bytes; cap && s.body_bytes + n > *cap) {
    s.failure = Error(
        fmt::format("response from {} is larger than the limit of {} bytes", s.exchange.origin, *cap),
        ErrorKind::InvalidData);
    return 0;
  }
  s.body_bytes += n;

  if (s.on_chunk) {
    try {
      if (!s.on_chunk(std::string_view(data, n))) {
        s.failure = Error("request cancelled by the response handler", ErrorKind::Cancelled);
        return 0;
      }
    } catch (...) {
      s.failure = handler_threw("body");
      return 0;
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& s = *static_cast<State*>(user);
  if (ulnow > s.uploaded) {
    s.uploaded = ulnow;
    s.last_activity = Clock::now();
  }
  return 0;
}

Error cancelled() { return Error("request cancelled", ErrorKind::Cancelled); }

Error from_curl(CURLcode rc, const char* detail_buffer, const Exchange& ex) {
  std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl().easy_strerror(rc);
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(fmt::format("invalid URL: {}", detail), ErrorKind::InvalidData);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error(fmt::format("could not connect to {}: {}", ex.origin, detail), ErrorKind::Unavailable);
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect limit is left to libcurl; the others are ours.
      return Error(fmt::format("connect time-out: {}", detail), ErrorKind::Timeout);
    default:
      return Error(fmt::format("request to {} failed: {}", ex.origin, detail), ErrorKind::Io);
  }
}

// Detaches the easy handle from the multi handle before either is freed.
struct Attachment {
  CURLM* multi;
  CURL* easy;
  ~Attachment() { curl().multi_remove_handle(multi, easy); }
};

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  curl().easy_setopt(easy, option, value);
}

Slist header_list(const Exchange& ex) {
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  if (ex.headers != nullptr) {
    for (const auto& [name, value] : *ex.headers) {
      // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (ex.headers == nullptr || !ex.headers->contains("Expect")) append("Expect:");
  return list;
}

void set_method(CURL* easy, const Exchange& ex) {
  static const std::string no_body;
  // libcurl reads the body during the transfer: it must outlive this call.
  const std::string& body = ex.body != nullptr ? *ex.body : no_body;
  auto send_body = [&] {
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(easy, CURLOPT_POSTFIELDS, body.c_str());
  };
  switch (ex.method) {
    case Method::Get:
      set(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      set(easy, CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      set(easy, CURLOPT_POST, 1L);
      send_body();
      break;
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      set(easy, CURLOPT_CUSTOMREQUEST, to_string(ex.method).data());
      if (ex.method != Method::Delete || !body.empty()) send_body();
      break;
  }
}

}  // namespace

Result<ExchangeOutcome> perform(const Exchange& ex, const ResponseHandler& on_response,
                                const ChunkHandler& on_chunk) {
  if (auto ready = ensure_curl_initialised(); !ready) return fail(std::move(ready.error()));
  if (ex.stop.stop_requested()) return fail(cancelled());

  State state{ex, on_response, on_chunk};
  Slist headers = header_list(ex);
  char detail[CURL_ERROR_SIZE] = {};

  EasyHandle easy(curl().easy_init());
  MultiHandle multi(curl().multi_init());
  if (!easy || !multi) return fail("could not create a libcurl handle");
  state.easy = easy.get();

  CURL* e = easy.get();
  set(e, CURLOPT_URL, ex.url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, ex.https_only ? "https" : "http,https");
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_ERRORBUFFER, detail);
  set(e, CURLOPT_HTTPHEADER, headers.get());
  if (!ex.user_agent.empty()) set(e, CURLOPT_USERAGENT, ex.user_agent.c_str());
  if (ex.timeouts.connect.count() > 0) {
    set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.timeouts.connect.count()));
  }
  set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, &state);
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, &state);
  set(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(e, CURLOPT_XFERINFODATA, &state);
  set(e, CURLOPT_NOPROGRESS, 0L);
  set(e, CURLOPT_PREREQFUNCTION, &on_connected);
  set(e, CURLOPT_PREREQDATA, &state);
  // A proxy named in the environment (http_proxy, HTTPS_PROXY, ALL_PROXY) is
  // for leaving the machine: traffic to this machine never goes through one,
  // where a key or meeting text would cross it in clear text.
  if (ex.loopback_host) set(e, CURLOPT_NOPROXY, "*");
  set_method(e, ex);

  if (curl().multi_add_handle(multi.get(), e) != CURLM_OK) return fail("could not start a libcurl transfer");
  Attachment attachment{multi.get(), e};
  // Wakes curl_multi_poll below from whichever thread asks to stop.
  std::stop_callback wake(ex.stop, [m = multi.get()] { curl().multi_wakeup(m); });

  const bool has_deadline = ex.deadline != Clock::time_point::max();
  const milliseconds stall = ex.timeouts.stall;
  state.last_activity = Clock::now();

  for (;;) {
    if (ex.stop.stop_requested()) return fail(cancelled());
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return failf(ErrorKind::Io, "request to {} failed: {}", ex.origin, curl().multi_strerror(mc));
    if (running == 0 || state.failure) break;

    auto now = Clock::now();
    if (has_deadline && now >= ex.deadline) {
      return failf(ErrorKind::Timeout, "total time-out: no complete response from {} within {} ms", ex.origin,
                   ex.timeouts.total.count());
    }
    if (stall.count() > 0 && now - state.last_activity >= stall) {
      return failf(ErrorKind::Timeout, "stall time-out: no data from {} for {} ms", ex.origin, stall.count());
    }

    // Sockets, libcurl's timers, our deadlines and a stop request all end the
    // wait; the cap only guards against a wake-up lost some other way.
    milliseconds wait{10'000};
    long curl_wait = -1;
    if (curl().multi_timeout(multi.get(), &curl_wait) == CURLM_OK && curl_wait >= 0) {
      wait = std::min(wait, milliseconds(curl_wait));
    }
    if (has_deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(ex.deadline - now));
    if (stall.count() > 0) wait = std::min(wait, std::chrono::ceil<milliseconds>(state.last_activity + stall - now));
    wait = std::max(wait, milliseconds(0));
    mc = curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return failf(ErrorKind::Io, "request to {} failed: {}", ex.origin, curl().multi_strerror(mc));
  }

  if (state.failure) return fail(std::move(*state.failure));
  if (ex.stop.stop_requested()) return fail(cancelled());

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.dropped_redirect_body)) {
    return fail(from_curl(rc, detail, ex));
  }
  // A reply without a header block (HTTP/0.9) never reached the blank line.
  if (!state.head_done && !finish_head(state)) return fail(std::move(*state.failure));

  ExchangeOutcome out;
  out.status = state.status;
  out.headers = std::move(state.headers);
  out.location = std::move(state.location);
  char* effective = nullptr;
  curl().easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  out.effective_url = effective != nullptr ? effective : ex.url;
  return out;
}

}  // namespace pelko::http::detail
