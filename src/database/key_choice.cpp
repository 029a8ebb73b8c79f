#include "database/key_choice.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "database/manager.hpp"
#include "platform/base/log.hpp"
#include "platform/files/file_operations.hpp"
#include "platform/sql/error.hpp"
#include "secrets/secrets.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::manager");

constexpr std::string_view kKeyUnavailableRefusal =
    "local database is encrypted but its key is unavailable (the OS keychain is locked, or the 'db-key' entry is "
    "missing); refusing to open — retry once the keychain is unlocked, or restore the key";

// A failure of the file system under the toolkit's I/O wording; the cause
// (its errno, its SQLite codes) travels along.
Error io_error(Error cause) {
  return Error::wrap(std::move(cause), "error communicating with database", ErrorKind::Database);
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A refusal that leaves no database behind that this open brought into being.
// `cause` is the store's failure; none when it answered that it holds no key.
Error refuse_without_key(const fs::path& database_path, DatabaseFile file, std::optional<Error> cause) {
  if (file == DatabaseFile::PlaintextFromLegacy) {
    std::error_code ignored;
    fs::remove(database_path, ignored);
  }
  if (file == DatabaseFile::Encrypted) {
    const std::string refusal = sql::Error::configuration(std::string(kKeyUnavailableRefusal)).text();
    if (!cause) return Error(refusal, ErrorKind::Unavailable);
    return Error::wrap(std::move(*cause), refusal, ErrorKind::Unavailable);
  }
  if (!cause) cause = Error("no 'db-key' entry is stored");
  kLog.error(
      "DB encryption key unavailable ({}); refusing to create a new unencrypted database — unlock the OS "
      "credential store and retry.",
      cause->long_form());
  return Error::wrap(std::move(*cause),
                     sql::Error::configuration("no database key could be obtained from the OS credential store; "
                                               "refusing to create an unencrypted database — unlock or repair the "
                                               "credential store ('db-key' entry) and retry")
                         .text(),
                     ErrorKind::Unavailable);
}

// After a failed conversion the plaintext database must be back under its
// own name; if the conversion could not put it back, the backup is restored
// here, and when that fails too the open stops with the file to restore
// rather than creating an empty database beside it.
Status ensure_plaintext_in_place(const fs::path& database_path, const EncryptionOptions& encryption) {
  files::FileOperations& files = encryption.files ? *encryption.files : files::posix_file_operations();
  if (file_exists(database_path)) return {};
  if (auto restored = recover_interrupted_encryption(database_path, files); !restored) {
    return std::unexpected(io_error(std::move(restored.error())));
  }
  if (file_exists(database_path)) return {};
  return std::unexpected(
      io_error(Error(fmt::format("the database {} is missing after a failed encryption", path_text(database_path)))));
}

}  // namespace

KeyDecision decide_key(StoredKey stored, DatabaseFile file) {
  switch (stored) {
    case StoredKey::Present:
      return KeyDecision::Use;
    case StoredKey::Absent:
      return file == DatabaseFile::Encrypted ? KeyDecision::Refuse : KeyDecision::Generate;
    case StoredKey::Unreadable:
    case StoredKey::Malformed:
      return file == DatabaseFile::Plaintext ? KeyDecision::OpenPlaintext : KeyDecision::Refuse;
  }
  return KeyDecision::Refuse;
}

Result<DatabaseFile> probe_database_file(const fs::path& database_path, bool copied_from_legacy) {
  auto plaintext = is_plaintext_sqlite(database_path);
  if (!plaintext) return std::unexpected(io_error(std::move(plaintext.error())));
  if (*plaintext) return copied_from_legacy ? DatabaseFile::PlaintextFromLegacy : DatabaseFile::Plaintext;
  if (!file_exists(database_path)) return DatabaseFile::Missing;
  // SQLite takes an empty file for a new database and would fill it with an
  // empty schema: the meetings the file once held would be gone without a
  // word. Pelko never leaves an empty file behind (a new database is built
  // under another name and renamed into place), so an empty one lost its
  // contents. Its log, when there is one, may hold every page: that is read.
  std::error_code ec;
  const auto size = fs::file_size(database_path, ec);
  const auto log_size = fs::file_size(fs::path(database_path.native() + std::string(kWalSuffix)), ec);
  if (size == 0 && (ec || log_size == 0)) {
    return std::unexpected(Error(fmt::format("the database file {} is empty (0 bytes): it holds none of your meetings, "
                                             "and Pelko does not replace it with a new, empty database. Restore it "
                                             "from a backup, or move it away to start with no meetings",
                                             path_text(database_path)),
                                 ErrorKind::InvalidData));
  }
  return DatabaseFile::Encrypted;
}

StoreAnswer read_stored_key(credentials::CredentialBackend& store) {
  auto loaded = secrets::load_db_key(store);
  if (!loaded) {
    const StoredKey state =
        loaded.error().kind() == ErrorKind::InvalidData ? StoredKey::Malformed : StoredKey::Unreadable;
    return StoreAnswer{state, std::nullopt, std::move(loaded.error())};
  }
  if (!*loaded) return StoreAnswer{};
  return StoreAnswer{StoredKey::Present, std::move(**loaded), std::nullopt};
}

Result<ChosenKey> obtain_key(const fs::path& database_path, DatabaseFile file, StoreAnswer answer,
                             credentials::CredentialBackend& store, const EncryptionOptions& encryption) {
  auto decision = decide_key(answer.state, file);
  std::optional<credentials::Secret> key = std::move(answer.key);
  if (decision == KeyDecision::Generate) {
    auto generated = secrets::generate_db_key(store);
    if (generated) {
      key = std::move(*generated);
      decision = KeyDecision::Use;
    } else {
      answer.error = std::move(generated.error());
      decision = decide_key(StoredKey::Unreadable, file);
    }
  }

  switch (decision) {
    case KeyDecision::Refuse:
      return std::unexpected(refuse_without_key(database_path, file, std::move(answer.error)));
    case KeyDecision::OpenPlaintext:
      kLog.error(
          "DB encryption key unavailable ({}); opening the local database UNENCRYPTED (plaintext at rest) for now — "
          "will retry acquiring the key and encrypting on the next launch.",
          answer.error ? answer.error->long_form() : std::string("no key"));
      return ChosenKey();
    case KeyDecision::Generate:
    case KeyDecision::Use:
      break;
  }

  if (file == DatabaseFile::Missing) return ChosenKey(std::move(key));
  auto converted = encrypt_plaintext_database(database_path, *key, encryption);
  if (converted) return ChosenKey(std::move(key));
  key.reset();
  if (file == DatabaseFile::Encrypted) {
    // The database is encrypted already; only the clean-up of an earlier
    // conversion ran, and its failure leaves nothing to open safely.
    return std::unexpected(Error::wrap(std::move(converted.error()),
                                       sql::Error::configuration("database encryption conversion failed").text(),
                                       ErrorKind::Database));
  }
  kLog.error(
      "At-rest DB encryption conversion FAILED ({}); opening the local database UNENCRYPTED (plaintext at rest) for "
      "now — will retry the conversion on the next launch. No data is lost; the file was already plaintext.",
      converted.error().long_form());
  if (auto in_place = ensure_plaintext_in_place(database_path, encryption); !in_place) {
    return std::unexpected(Error::wrap(std::move(in_place.error()), converted.error().long_form()));
  }
  return ChosenKey();
}

}  // namespace pelko::database
