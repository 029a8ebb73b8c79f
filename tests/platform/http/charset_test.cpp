// Reply bodies read as text in the charset their Content-Type names.

#include <string>

#include <gtest/gtest.h>

#include "platform/http/charset.hpp"

namespace pelko::http {
namespace {

TEST(HttpCharset, TheCharsetParameterIsFoundWhereverItStands) {
  struct Case {
    const char* content_type;
    const char* charset;
  };
  const Case cases[] = {
      {"application/json", ""},
      {"application/json; charset=utf-8", "utf-8"},
      {"text/plain;CHARSET=\"ISO-8859-1\"", "ISO-8859-1"},
      {"text/plain; format=flowed ; charset = windows-1252 ", "windows-1252"},
      {"text/plain; charsets=latin1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_of(c.content_type), c.charset) << c.content_type;
}

TEST(HttpCharset, BodiesAreDecodedByTheirCharsetAndBadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string text;
  };
  const Case cases[] = {
      {"{\"a\":\"\xc3\xa9\"}", "application/json", "{\"a\":\"\xc3\xa9\"}"},
      // Latin-1 é is one byte; as UTF-8 it is two.
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"\x80", "text/plain; charset=windows-1252", "\xe2\x82\xac"},
      // No or an unknown charset: UTF-8, a stray byte replaced.
      {"caf\xe9", "text/plain", "caf\xef\xbf\xbd"},
      {"ok", "text/plain; charset=no-such-charset", "ok"},
      {"", "application/json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace pelko::http
