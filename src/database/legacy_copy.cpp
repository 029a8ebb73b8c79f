/*
 * Builds the taken-over database under a temporary name beside its destination and renames it only
 * once it is whole. A source with SQLite's plaintext header goes through a page backup between two
 * connections; a file without that header is copied byte for byte. Both branches leave their
 * outcome in one status, so a single check wipes the partial copy before the error is returned.
 */
#include "database/legacy_copy.hpp"

#include <system_error>

#include <fmt/format.h>

#include "database/encryption.hpp"
#include "database/manager.hpp"
#include "platform/sql/connection.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

// Copies every committed page, the write-ahead log's included, into `target`.
Status backup_into(const fs::path& source, const fs::path& target) {
  // A source that has vanished fails here, since this open may neither create nor write the file.
  auto from = sql::Connection::open(
      sql::ConnectionOptions{.path = source, .key = std::nullopt, .create_if_missing = false, .read_only = true});
  if (!from) return std::unexpected(Error::wrap(from.error().to_error(), fmt::format("failed to open {}", path_text(source))));
  auto to = sql::Connection::open(sql::ConnectionOptions{.path = target, .key = std::nullopt});
  if (!to) return std::unexpected(Error::wrap(to.error().to_error(), fmt::format("failed to create {}", path_text(target))));

  // Both connections are locals, so they are closed before the caller renames the copy.
  auto copied = from->backup_to(*to);
  if (copied) return {};
  const sql::Error& cause = copied.error().error;
  Error e(fmt::format("{} {}: {}", copied.error().started ? "failed to copy" : "failed to start copying",
                      path_text(source), cause.detail()),
          ErrorKind::Io);
  e.with_sqlite_codes({cause.code(), cause.extended_code()});
  return std::unexpected(std::move(e));
}

// The temporary copy holds the legacy data in the clear: wiped, not merely unlinked.
void wipe_quietly(const fs::path& path, files::FileOperations& files) {
  wipe_file(path, files);
  wipe_file(fs::path(path.native() + std::string(kWalSuffix)), files);
  wipe_file(fs::path(path.native() + std::string(kShmSuffix)), files);
  wipe_file(fs::path(path.native() + "-journal"), files);
}

}  // namespace

Status copy_legacy_database(const fs::path& legacy_path, const fs::path& database_path,
                            files::FileOperations& files) {
  const fs::path temporary = fs::path(database_path.native() + ".legacy-copy");
  // Remains of a run that was cut short go first: SQLite could otherwise take a stale log or
  // journal for the new copy's own.
  wipe_quietly(temporary, files);

  auto plaintext = is_plaintext_sqlite(legacy_path);
  if (!plaintext) return std::unexpected(plaintext.error());

  Status copied;
  if (*plaintext) {
    copied = backup_into(legacy_path, temporary);
  } else {
    // Not a database SQLite can read without a key: take its bytes as they are.
    std::error_code ec;
    // The wipe above reports no failure here, so a leftover may still exist and is overwritten.
    fs::copy_file(legacy_path, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) copied = std::unexpected(Error::from_errno(ec.value()));
  }
  if (!copied) {
    wipe_quietly(temporary, files);
    return copied;
  }

  if (auto renamed = files.rename(temporary, database_path); !renamed) {
    wipe_quietly(temporary, files);
    return renamed;
  }
  return {};
}

}  // namespace pelko::database
