#include "database/legacy_copy.hpp"

#include <system_error>

#include <fmt/format.h>

#include "database/manager.hpp"
#include "platform/sql/connection.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

// Copies every committed page, the write-ahead log's included, into `target`.
Status backup_into(const fs::path& source, const fs::path& target) {
  auto from = sql::Connection::open(
      sql::ConnectionOptions{.path = source, .key = std::nullopt, .create_if_missing = false, .read_only = true});
  if (!from) return std::unexpected(Error::wrap(from.error(), fmt::format("failed to open {}", path_text(source))));
  auto to = sql::Connection::open(sql::ConnectionOptions{.path = target, .key = std::nullopt});
  if (!to) return std::unexpected(Error::wrap(to.error(), fmt::format("failed to create {}", path_text(target))));

  auto copied = from->backup_to(*to);
  if (copied) return {};
  const sql::Error& cause = copied.error().error;
  Error e(fmt::format("{} {}: {}", copied.error().started ? "failed to copy" : "failed to start copying",
                      path_text(source), cause.detail()),
          ErrorKind::Io);
  e.with_sqlite_codes({cause.code(), cause.extended_code()});
  return std::unexpected(std::move(e));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(fs::path(path.native() + std::string(kWalSuffix)), ignored);
  fs::remove(fs::path(path.native() + std::string(kShmSuffix)), ignored);
  fs::remove(fs::path(path.native() + "-journal"), ignored);
}

}  // namespace

Status copy_legacy_database(const fs::path& legacy_path, const fs::path& database_path) {
  const fs::path temporary = fs::path(database_path.native() + ".legacy-copy");
  remove_quietly(temporary);

  auto plaintext = is_plaintext_sqlite(legacy_path);
  if (!plaintext) return std::unexpected(plaintext.error());

  Status copied;
  if (*plaintext) {
    copied = backup_into(legacy_path, temporary);
  } else {
    // Not a database SQLite can read without a key: take its bytes as they are.
    std::error_code ec;
    fs::copy_file(legacy_path, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) copied = std::unexpected(Error::from_errno(ec.value()));
  }
  if (!copied) {
    remove_quietly(temporary);
    return copied;
  }

  std::error_code ec;
  fs::rename(temporary, database_path, ec);
  if (ec) {
    remove_quietly(temporary);
    return std::unexpected(Error::from_errno(ec.value()));
  }
  return {};
}

}  // namespace pelko::database
