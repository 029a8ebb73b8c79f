#pragma once
// Taking over the database file of older versions.

#include <filesystem>

#include "platform/base/result.hpp"
#include "platform/files/file_operations.hpp"

namespace pelko::database {

// Copies the plaintext database at `legacy_path` to `database_path` through
// SQLite's online backup, so that transactions committed to the legacy file's
// write-ahead log come along. The copy is written to a temporary sibling of
// `database_path` and renamed into place when complete; on failure nothing is
// left at `database_path`, and the partial copy, which holds the legacy data
// in the clear, is wiped (zeroed, then deleted) with its side files as every
// other plaintext copy is. The legacy file and its side files are only read.
Status copy_legacy_database(const std::filesystem::path& legacy_path, const std::filesystem::path& database_path,
                            files::FileOperations& files = files::posix_file_operations());

}  // namespace pelko::database
