#pragma once
// What every credential backend accepts: a non-empty service and account, and
// a secret that is UTF-8 text without NUL characters (the Secret Service hands
// secrets over as C strings of type text/plain; a NUL would cut the value short
// without a word).

#include <cstddef>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::credentials {

inline bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

inline Status check_entry(std::string_view service, std::string_view account) {
  if (service.empty()) return fail("The credential service name is empty", ErrorKind::InvalidData);
  if (account.empty()) return fail("The credential account name is empty", ErrorKind::InvalidData);
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
    return fail("A credential service or account name contains a NUL character", ErrorKind::InvalidData);
  }
  return {};
}

inline Status check_secret(std::string_view secret) {
  if (secret.find('\0') != std::string_view::npos) {
    return fail("The secret contains a NUL character", ErrorKind::InvalidData);
  }
  if (!is_utf8(secret)) return fail("The secret is not valid UTF-8 text", ErrorKind::InvalidData);
  return {};
}

}  // namespace pelko::credentials
