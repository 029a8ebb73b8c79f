#pragma once
// Links the interface opens in the user's browser: only plain HTTPS addresses
// of a fixed set of hosts, so a page that was tricked into asking can never
// open anything else (another scheme, a local file, a look-alike host).

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/process/detached.hpp"
#include "common/url.hpp"

namespace pelko::api {

// Compared exactly but for ASCII letter case; sub-domains are not included.
// The interface's contract carries the same list (EXTERNAL_LINK_HOSTS), so
// that every address the pages open is checked against it.
inline constexpr std::array<std::string_view, 9> ALLOWED_EXTERNAL_LINK_HOSTS = {
    "dovrane.com",    "www.dovrane.com", "pelko.dovrane.com", "ffmpeg.org", "www.ffmpeg.org",
    "github.com",     "huggingface.co",  "ai.google.dev",     "ollama.com",
};

// The parsed link, or the first refusal that applies, in this order:
//   "External link contains unsupported characters"  (& ; < > ` | anywhere, before trimming)
//   "External link must be a valid HTTPS URL"        (not an absolute URL after trimming)
//   "External link is not permitted"                 (not https, credentials, a port other than 443, a query or fragment, even empty)
//   "External link host is required"
//   "External link host is not permitted"
Result<common::Url> validate_external_link(std::string_view link);

// Checks the link and hands its normalised text to `launch` (the desktop's
// opener) without waiting. Answers null; refusals are the texts above, a
// launcher that cannot start "Failed to open the external link". Logs nothing.
Result<nlohmann::ordered_json> open_external_url(std::string_view url, const process::Launcher& launch);

}  // namespace pelko::api
