#pragma once
// A response body as text: its bytes decoded by the charset that the
// Content-Type header names, as a browser decodes a page.

#include <string>
#include <string_view>

namespace pelko::http {

// The charset parameter of a Content-Type value ("text/plain; charset=\"latin1\""
// gives "latin1"); empty when there is none.
std::string charset_of(std::string_view content_type);

// `body` decoded by the charset `content_type` names, as UTF-8. A missing or
// unknown charset reads as UTF-8; bytes that are not valid in the charset
// become U+FFFD, so every body gives a text.
std::string body_text(std::string_view body, std::string_view content_type);

}  // namespace pelko::http
