/*
 * Parses and checks addresses with libcurl's URL API. Both public functions run through parse(),
 * which differs for them only in whether a base is set first. It reads the pieces back from
 * libcurl's handle with get_part() and builds the normalised text, the origin and the loopback
 * flag from those, not from the caller's string.
 */
#include "platform/http/url.hpp"

#include <cctype>

#include "platform/http/curl_support.hpp"

namespace pelko::http {

namespace {

using detail::curl;
using detail::CurlString;

Result<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  CURLUcode rc = curl().url_get(u, part, &raw, flags);
  // Wrapped before the return code is looked at, so the success and failure paths both leave the
  // string to its owner; the return below copies it.
  CurlString owned(raw);
  if (rc != CURLUE_OK) return failf(ErrorKind::InvalidData, "invalid URL: {}", curl().url_strerror(rc));
  return std::string(raw);
}

Result<Url> parse(std::string_view base, std::string_view text) {
  if (auto ready = detail::ensure_curl_initialised(); !ready) return fail(std::move(ready.error()));
  detail::UrlHandle u(curl().url());
  if (!u) return fail("out of memory parsing a URL");

  auto set_url = [&](std::string_view part) -> Status {
    // libcurl needs a terminated string, which a string_view does not promise.
    std::string copy(part);
    CURLUcode rc = curl().url_set(u.get(), CURLUPART_URL, copy.c_str(), 0);
    if (rc != CURLUE_OK) return failf(ErrorKind::InvalidData, "invalid URL: {}", curl().url_strerror(rc));
    return {};
  };
  // With a base set first, a relative reference is resolved against it.
  if (!base.empty()) {
    if (auto s = set_url(base); !s) return fail(s.error());
  }
  if (auto s = set_url(text); !s) return fail(s.error());

  auto scheme = get_part(u.get(), CURLUPART_SCHEME, 0);
  if (!scheme) return fail(scheme.error());
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*scheme != "http" && *scheme != "https") {
    return failf(ErrorKind::InvalidData, "invalid URL: unsupported scheme \"{}\"", *scheme);
  }
  auto host = get_part(u.get(), CURLUPART_HOST, 0);
  if (!host) return fail(host.error());
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto port = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return fail(port.error());
  auto full = get_part(u.get(), CURLUPART_URL, 0);
  if (!full) return fail(full.error());

  const std::string& h = *host;
  bool loopback = h == "localhost" || h.ends_with(".localhost") || h == "[::1]" ||
                  (h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos);
  std::string origin = *scheme + "://" + h + ":" + *port;
  return Url{std::move(*full), std::move(origin), loopback};
}

}  // namespace

Result<Url> parse_url(std::string_view text) { return parse({}, text); }

Result<Url> resolve_url(std::string_view base, std::string_view reference) { return parse(base, reference); }

}  // namespace pelko::http
