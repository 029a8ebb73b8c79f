/*
 * Sends a request and follows its redirects hop by hop. Both public methods go through run, which
 * checks the first URL and the header fields before anything is sent, fills one Exchange and calls
 * detail::perform in a loop. A redirect target is resolved and checked against the request's rules
 * before the same Exchange is rewritten for the next hop. send gathers the body in a Response,
 * while send_streaming hands it to the caller's handlers.
 */
#include "platform/http/client.hpp"

#include <chrono>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/http/transfer.hpp"
#include "platform/http/url.hpp"

namespace pelko::http {

namespace {

using Clock = std::chrono::steady_clock;

const log::Logger& logger() {
  static const log::Logger instance("app_lib::platform::http");
  return instance;
}

// Headers that identify the caller and must not reach another origin.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie"};

// Whether following `status` turns the request into a body-less GET, as
// browsers and libcurl do.
bool becomes_get(int status, Method method) {
  // A 303 turns every method but HEAD into GET, while 301 and 302 change POST alone. Other
  // statuses, 307 and 308 among them, keep method and body.
  if (status == 303) return method != Method::Head;
  return (status == 301 || status == 302) && method == Method::Post;
}

// Whether `url` is an address `protocols` lets the request reach.
bool allowed(const Url& url, Protocols protocols) {
  switch (protocols) {
    case Protocols::HttpOrHttps:
      return true;
    case Protocols::HttpsOnly:
      return url.https();
    case Protocols::HttpsOrLoopbackHttp:
      return url.https() || url.loopback;
  }
  return false;
}

// Called only after allowed() has refused a URL, so HttpOrHttps, which accepts every URL, needs no
// wording of its own.
std::string_view allowed_text(Protocols protocols) {
  return protocols == Protocols::HttpsOnly ? "https only" : "https only (plain http to this machine alone)";
}

// For libcurl: whether this hop may speak nothing but https.
bool https_only(const Url& url, Protocols protocols) {
  return protocols == Protocols::HttpsOnly || (protocols == Protocols::HttpsOrLoopbackHttp && !url.loopback);
}

Result<detail::ExchangeOutcome> run(const Client::Options& options, const Request& request,
                                    const detail::ResponseHandler& on_response,
                                    const detail::ChunkHandler& on_chunk) {
  const auto start = Clock::now();
  auto first = parse_url(request.url);
  if (!first) return fail(first.error());
  if (!allowed(*first, request.protocols)) {
    return failf(ErrorKind::InvalidData, "request to {} refused: this request goes over {}", first->origin,
                 allowed_text(request.protocols));
  }
  for (const auto& [name, value] : request.headers) {
    // The message names the field only when the name itself is sound, and
    // never quotes the value, which may be a key.
    if (!valid_header_name(name)) {
      return fail("a header field name holds a character that cannot be sent", ErrorKind::InvalidData);
    }
    if (!valid_header_value(value)) {
      return failf(ErrorKind::InvalidData, "the value of header field `{}` holds a character that cannot be sent", name);
    }
  }

  // A working copy: ex.headers points at it, so fields removed on a redirect stay gone for later
  // hops while the caller's request keeps them.
  Headers headers = request.headers;
  detail::Exchange ex;
  ex.method = request.method;
  ex.url = first->text;
  ex.origin = first->origin;
  ex.loopback_host = first->loopback;
  ex.https_only = https_only(*first, request.protocols);
  ex.headers = &headers;
  ex.body = &request.body;
  // The deadline is one point in time for the whole chain: with a total of 10 s, a first hop of 3
  // s leaves 7 s for the rest. A total of zero or less sets none.
  if (request.timeouts.total.count() > 0) ex.deadline = start + request.timeouts.total;
  ex.timeouts = request.timeouts;
  ex.follow_redirects = request.redirects.max_redirects > 0;
  ex.stop = request.stop;
  ex.max_response_bytes = request.max_response_bytes;
  ex.user_agent = options.user_agent;

  const std::string_view method = to_string(request.method);
  // ex is captured by reference and rewritten only once a redirect has passed its checks, so a
  // refused redirect is logged under the origin that sent it.
  auto finished = [&](const Result<detail::ExchangeOutcome>& r, int redirects) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (r) {
      logger().log(log::Level::Debug, "request finished",
                   {{"method", method}, {"origin", ex.origin}, {"status", r->status},
                    {"redirects", redirects}, {"ms", ms}});
    } else {
      logger().log(log::Level::Debug, "request failed",
                   {{"method", method}, {"origin", ex.origin}, {"kind", to_string(r.error().kind())},
                    {"ms", ms}});
    }
  };

  for (int redirects = 0;; ++redirects) {
    auto out = detail::perform(ex, on_response, on_chunk);
    if (!out || !out->location) {
      finished(out, redirects);
      return out;
    }

    auto refuse = [&](Error error) -> Result<detail::ExchangeOutcome> {
      Result<detail::ExchangeOutcome> r = fail(std::move(error));
      finished(r, redirects);
      return r;
    };
    // redirects counts the hops already followed. With a limit of 2, the third exchange runs with
    // redirects == 2, and a further location from it is refused.
    if (redirects >= request.redirects.max_redirects) {
      return refuse(Error(fmt::format("too many redirects from {} (at most {} allowed)", first->origin,
                                      request.redirects.max_redirects),
                          ErrorKind::Io));
    }
    auto next = resolve_url(out->effective_url, *out->location);
    if (!next) {
      return refuse(Error::wrap(next.error(), fmt::format("redirect from {} not followed", ex.origin),
                                ErrorKind::Io));
    }
    // Checked again on every hop; otherwise an https address could pass an https-only request on
    // to plain http.
    if (!allowed(*next, request.protocols)) {
      return refuse(Error(fmt::format("redirect from {} to {} refused: this request goes over {}", ex.origin,
                                      next->origin, allowed_text(request.protocols)),
                          ErrorKind::InvalidData));
    }
    // Compared with the first origin, not the previous one. The removal is lasting: in a chain
    // from A to B and back to A, the last request goes without these headers too.
    if (next->origin != first->origin) {
      if (request.redirects.same_origin_only) {
        return refuse(Error(fmt::format("redirect from {} to another origin ({}) refused", first->origin,
                                        next->origin),
                            ErrorKind::Io));
      }
      for (auto name : kCredentialHeaders) headers.remove(name);
    }
    // The two fields describe a body that is no longer sent. The new method lasts, so a later 307
    // repeats the GET.
    if (becomes_get(out->status, ex.method)) {
      ex.method = Method::Get;
      ex.body = nullptr;
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
    ex.url = std::move(next->text);
    ex.origin = std::move(next->origin);
    ex.loopback_host = next->loopback;
    ex.https_only = https_only(*next, request.protocols);
  }
}

}  // namespace

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : options_(std::make_shared<const Options>(std::move(options))) {}

Result<Response> Client::send(const Request& request) const {
  Response response;
  auto out = run(*options_, request, nullptr, [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  });
  if (!out) return fail(std::move(out.error()));
  response.status = out->status;
  response.headers = std::move(out->headers);
  response.url = std::move(out->effective_url);
  return response;
}

// The outcome is dropped on success, so status and headers can reach the caller through
// on_response alone. Chunks handed over before a failure are not taken back.
Status Client::send_streaming(const Request& request, ResponseHandler on_response, ChunkHandler on_chunk) const {
  auto out = run(*options_, request, on_response, on_chunk);
  if (!out) return fail(std::move(out.error()));
  return {};
}

}  // namespace pelko::http
