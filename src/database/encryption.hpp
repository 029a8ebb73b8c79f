#pragma once
// One-time encryption of a plaintext database file in place.

#include <filesystem>

#include "platform/base/result.hpp"
#include "platform/credentials/secret.hpp"

namespace pelko::database {

// Converts the plaintext SQLite file at `database_path` to SQLCipher keyed
// with `key` (64 hexadecimal digits). Succeeds without touching anything when
// the file is missing or is not a plaintext SQLite file. On failure the file
// is still the plaintext database it was, so the caller may open it without a
// key and try again at the next start.
//
// The conversion itself is not built yet: a plaintext file is reported as not
// converted (an error), which makes the opening sequence keep it as plaintext
// for this run, exactly as after a failed conversion.
Status encrypt_plaintext_database(const std::filesystem::path& database_path, const credentials::Secret& key);

}  // namespace pelko::database
