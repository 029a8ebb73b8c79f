#pragma once
// The schema of the application's database as an ordered list of forward-only
// migrations. Each migration is identified by a 14-digit date-and-time version
// (YYYYMMDDhhmmss) and carries its SQL text, embedded in the executable; the
// runner (runner.hpp) applies the ones a database lacks and records each in the
// bookkeeping table `_schema_migrations` with the SHA-384 digest of its text.
//
// An applied migration's text must never change again: every database that ran
// it would be refused for a modified checksum. A correction is a new migration
// with a later version.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelko::database::migrations {

struct Migration {
  std::int64_t version = 0;
  std::string_view description;
  // One or more statements separated by semicolons; run in one transaction.
  std::string_view sql;
};

// SHA-384 of a migration's SQL text, byte for byte as embedded.
using Checksum = std::array<std::uint8_t, 48>;
Checksum checksum(std::string_view sql_text);

// This build's migrations in ascending version order.
std::span<const Migration> all_migrations();

}  // namespace pelko::database::migrations
