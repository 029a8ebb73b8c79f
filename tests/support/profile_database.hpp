#pragma once
// The database a pelko-invoke run left in a profile's data folder, opened
// directly with the key the test session's keyring holds, for a test to read
// what a command stored or to arrange what the next run meets.

#include <filesystem>
#include <string>

#include "database/manager.hpp"
#include "secrets/secrets.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::test {

inline sql::Result<sql::Connection> open_profile_database(const std::filesystem::path& app_data_dir) {
  auto key = secrets::load_db_key(secrets::default_backend());
  if (!key || !*key) {
    return std::unexpected(sql::Error::configuration("no database key in the keyring"));
  }
  sql::ConnectionOptions options;
  options.path = app_data_dir / database::kDatabaseFileName;
  options.key.emplace((*key)->view());
  return sql::Connection::open(options);
}

}  // namespace pelko::test
