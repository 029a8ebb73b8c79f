#pragma once
// One-time encryption of a plaintext database file in place.
//
// The conversion writes an encrypted copy beside the database ("<db>.encrypting"),
// moves the plaintext aside ("<db>.pre-encryption"), promotes the copy to the
// database's name, proves that it opens with the key and only then overwrites
// the plaintext copies with zeros and deletes them. Every failure leads back
// to the plaintext database under its own name.

#include <chrono>
#include <filesystem>

#include "platform/base/result.hpp"
#include "platform/credentials/secret.hpp"
#include "platform/files/file_operations.hpp"

namespace pelko::database {

// "<db>.pre-encryption": the plaintext moved aside while the encrypted copy
// takes its place.
std::filesystem::path encryption_backup_path(const std::filesystem::path& database_path);
// "<db>.encrypting": the encrypted copy being written.
std::filesystem::path encryption_in_progress_path(const std::filesystem::path& database_path);

struct EncryptionOptions {
  // How long the checkpoint of the plaintext log waits for a lock.
  std::chrono::milliseconds busy_timeout{5'000};
  // The renames, removals, syncs and wipes of the conversion; null means the
  // real ones (files::posix_file_operations()).
  files::FileOperations* files = nullptr;
};

// Converts the plaintext SQLite file at `database_path` to SQLCipher keyed
// with `key` (64 hexadecimal digits). Succeeds without touching the database
// when the file is missing or is not a plaintext SQLite file. On failure the
// file is still the plaintext database it was, so the caller may open it
// without a key and try again at the next start.
//
// A conversion is abandoned before anything is renamed when the plaintext
// write-ahead log cannot be checkpointed completely, so an encrypted database
// never appears next to a plaintext log that still holds frames.
//
// When the database is already encrypted and a plaintext backup is still
// beside it (the process ended after promoting the copy but before wiping the
// backup), the backup is wiped once the database opens with `key`; if it does
// not, the backup is kept and a warning logged.
Status encrypt_plaintext_database(const std::filesystem::path& database_path, const credentials::Secret& key,
                                  const EncryptionOptions& options = {});

// Finishes a conversion the process left between moving the plaintext aside
// and promoting the encrypted copy: when the database file is missing and its
// plaintext backup is there, the backup is renamed back to the database name
// (and a leftover in-progress copy deleted), so the database is neither taken
// for absent nor stranded; the next open converts it again. Needs no key and
// does nothing in every other state. Runs before the first-launch test and at
// the start of every open. When the backup cannot be put back, the error
// names the backup file so that the user can restore it by hand.
Status recover_interrupted_encryption(const std::filesystem::path& database_path,
                                      files::FileOperations& files = files::posix_file_operations());

// Overwrites a file with zeros, flushes it to disk and deletes it. Best
// effort: nothing is reported. A link is deleted, never written through.
void wipe_file(const std::filesystem::path& path,
               files::FileOperations& files = files::posix_file_operations()) noexcept;

}  // namespace pelko::database
