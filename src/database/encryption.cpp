#include "database/encryption.hpp"

#include <fmt/format.h>

#include "database/manager.hpp"

namespace pelko::database {

Status encrypt_plaintext_database(const std::filesystem::path& database_path, const credentials::Secret&) {
  auto plaintext = is_plaintext_sqlite(database_path);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (!*plaintext) return {};
  // Hook: the one-time conversion of a plaintext file is not built yet.
  return fail(fmt::format("one-time encryption of the plaintext database {} is not available in this build",
                          path_text(database_path)));
}

}  // namespace pelko::database
