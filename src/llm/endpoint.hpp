#pragma once
// The check every language-model address the user types passes before
// anything is sent to it: the custom OpenAI-compatible endpoint and the Ollama
// server alike. Remote servers must be reached over HTTPS; plain HTTP is
// allowed only to this machine, where nothing crosses the network.

#include <expected>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::llm {

// The address, normalised, or the one text the interface shows:
//   "Endpoint must be a valid absolute URL"
//   "Endpoint URL must not include user credentials"
//   "Endpoint URL must not include a query string or fragment"
//   "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback"
//   "Endpoint scheme must be HTTPS or loopback HTTP"
// The input is trimmed of Unicode white space and read as a browser reads an
// absolute URL (lower-cased scheme and host, default port dropped, dot
// segments resolved); the result is that URL's text without trailing slashes,
// ready for the caller to append its own path. Loopback means the host
// localhost, any IPv4 address in 127.0.0.0/8, or the IPv6 address ::1. Pure.
Result<std::string> validate_llm_endpoint(std::string_view endpoint);

// Whether `endpoint` reads as an absolute URL whose host is loopback in the
// sense above. The text is not trimmed first; anything that is not an
// absolute URL is not loopback. Pure.
bool is_loopback_endpoint(std::string_view endpoint);

// The address as a log line may show it: scheme and host only
// ("https://llm.example.com"), since the rest (user name, password, path,
// query) can carry a credential; "<unreadable address>" when the text is not
// an absolute URL. Pure.
std::string endpoint_for_log(std::string_view endpoint);

}  // namespace pelko::llm
