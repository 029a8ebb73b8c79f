#include <cstdlib>

#include <openssl/evp.h>

#include "database/migrations/migration.hpp"

namespace pelko::database::migrations {

Checksum checksum(std::string_view sql_text) {
  Checksum digest{};
  unsigned int size = 0;
  // EVP_Digest fails only when the process is out of memory or the digest is
  // missing from libcrypto; a zero checksum would silently refuse every
  // database, so stopping is the honest answer.
  if (EVP_Digest(sql_text.data(), sql_text.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1 ||
      size != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace pelko::database::migrations
