#pragma once
// The key an open of the database uses. What the file is (missing, plaintext,
// a plaintext copy just taken from an older version, encrypted) and what the
// credential store holds under the database key's entry decide it: the stored
// key, a new one made and stored, no key for a plaintext file that stays
// usable for this run, or a refusal that opens nothing. A plaintext file is
// encrypted with the key here, before any pool opens it.

#include <filesystem>
#include <optional>

#include "database/encryption.hpp"
#include "platform/base/result.hpp"
#include "platform/credentials/backend.hpp"

namespace pelko::database {

// What the credential store holds under the database key's entry.
enum class StoredKey {
  Present,     // a well-formed key
  Absent,      // no entry
  Unreadable,  // the store failed (locked, unreachable) or refused to write a new key
  Malformed,   // an entry that is not 64 hexadecimal digits
};

// The database file when its key is chosen.
enum class DatabaseFile {
  Missing,              // no file: the open creates the database
  Plaintext,            // an unencrypted SQLite file of this installation
  PlaintextFromLegacy,  // an unencrypted copy just taken from an older version's file
  Encrypted,            // anything else (SQLCipher's files start with random bytes)
};

enum class KeyDecision {
  Use,             // open (and, for a plaintext file, encrypt) with the stored key
  Generate,        // make a new key, store it, then as Use
  OpenPlaintext,   // open the plaintext file without a key for this run; retried at the next start
  Refuse,          // open nothing; a legacy copy made for this open is removed
};

// The key rule of the open, with no side effects: a new database, or one
// that would be encrypted, is never left unencrypted for want of a key
// except a plaintext database that already existed, which stays usable; an
// encrypted database is opened with its stored key or not at all, and a new
// key is made only when the store answered that it holds none.
KeyDecision decide_key(StoredKey stored, DatabaseFile file);

// What the database file at `database_path` is. A file that exists but is
// empty (its log empty or missing too) is refused with InvalidData: it lost
// the meetings it held and is never taken for a new database.
// `copied_from_legacy` tells a plaintext copy this open just made.
Result<DatabaseFile> probe_database_file(const std::filesystem::path& database_path, bool copied_from_legacy);

// The database key entry as the store answers for it, with the key when it
// holds a well-formed one and the store's error otherwise.
struct StoreAnswer {
  StoredKey state = StoredKey::Absent;
  std::optional<credentials::Secret> key;
  std::optional<Error> error;
};

StoreAnswer read_stored_key(credentials::CredentialBackend& store);

// The key the pool opens with: none for a plaintext database left as it is.
using ChosenKey = std::optional<credentials::Secret>;

// Applies decide_key: the key to open with, or why nothing is opened (a
// refusal for want of a key has ErrorKind::Unavailable, and removes a legacy
// copy this open made). A key is generated and stored when the rule says so;
// a plaintext database is encrypted here when a key is had, and a conversion
// that fails leaves it plaintext, in place, for this run.
Result<ChosenKey> obtain_key(const std::filesystem::path& database_path, DatabaseFile file, StoreAnswer answer,
                             credentials::CredentialBackend& store, const EncryptionOptions& encryption);

}  // namespace pelko::database
