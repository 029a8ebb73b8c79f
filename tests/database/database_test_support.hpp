#pragma once
// Shared helpers of the database tests: a temporary folder, the in-memory
// credential store installed as the process's store, raw keyed connections,
// file helpers and a way to damage a write-ahead log the way a torn disk does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlcipher/sqlite3.h>

#include "platform/base/log.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/sql.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_credentials.hpp"

namespace pelko::dbtest {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& prefix = "pelko-db-test-") {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool has_plaintext_header(const fs::path& path) {
  return read_bytes(path).substr(0, 16) == std::string("SQLite format 3\0", 16);
}

inline fs::path wal_of(const fs::path& db) { return fs::path(db.native() + "-wal"); }
inline fs::path shm_of(const fs::path& db) { return fs::path(db.native() + "-shm"); }

// Waits (polling) until `done` holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::size_t count_lines(const log::Capture& capture, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A single connection to `db`, keyed when `key` is given, in WAL mode, that
// leaves its write-ahead log behind when it closes (as a crashed process does).
inline sql::Connection open_raw(const fs::path& db, const std::optional<std::string>& key, bool keep_wal = false) {
  sql::ConnectionOptions options;
  options.path = db;
  if (key) options.key.emplace(*key);
  auto conn = sql::Connection::open(options);
  if (!conn) throw std::runtime_error("raw open failed: " + conn.error().text());
  if (keep_wal) {
    sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)conn->execute_batch("PRAGMA wal_autocheckpoint = 0");
  }
  (void)conn->query_scalar<std::string>("PRAGMA journal_mode = WAL");
  return std::move(*conn);
}

// Damages every frame of a write-ahead log except those of page 1 (so the
// schema stays readable), 16 bytes from byte `at` of the page, and recomputes
// the frame checksums, so SQLite takes the log as intact and meets the damage
// only when it reads those pages. An unencrypted page notices only damage to
// its structure: give it `at` 0, its b-tree header.
inline void damage_wal_frames(const fs::path& wal, std::size_t at = 200) {
  std::string d = read_bytes(wal);
  ASSERT_GE(d.size(), 32u) << "no write-ahead log to damage";
  auto be32 = [&](std::size_t off) {
    return (std::uint32_t(std::uint8_t(d[off])) << 24) | (std::uint32_t(std::uint8_t(d[off + 1])) << 16) |
           (std::uint32_t(std::uint8_t(d[off + 2])) << 8) | std::uint32_t(std::uint8_t(d[off + 3]));
  };
  auto put_be32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[off + i] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  const bool big_endian = (be32(0) & 1) != 0;
  const std::uint32_t page_size = be32(8);
  auto word = [&](std::size_t off) {
    if (big_endian) return be32(off);
    return std::uint32_t(std::uint8_t(d[off])) | (std::uint32_t(std::uint8_t(d[off + 1])) << 8) |
           (std::uint32_t(std::uint8_t(d[off + 2])) << 16) | (std::uint32_t(std::uint8_t(d[off + 3])) << 24);
  };
  auto checksum = [&](std::size_t off, std::size_t len, std::uint32_t& s0, std::uint32_t& s1) {
    for (std::size_t i = off; i < off + len; i += 8) {
      s0 += word(i) + s1;
      s1 += word(i + 4) + s0;
    }
  };
  std::uint32_t s0 = 0, s1 = 0;
  checksum(0, 24, s0, s1);
  std::size_t damaged = 0;
  for (std::size_t off = 32; off + 24 + page_size <= d.size(); off += 24 + page_size) {
    if (be32(off) != 1) {
      for (std::size_t j = 0; j < 16; ++j) d[off + 24 + at + j] = char(~d[off + 24 + at + j]);
      ++damaged;
    }
    checksum(off, 8, s0, s1);
    checksum(off + 24, page_size, s0, s1);
    put_be32(off + 16, s0);
    put_be32(off + 20, s1);
  }
  ASSERT_GT(damaged, 0u) << "the log held only page 1";
  write_bytes(wal, d);
}

// `count` meetings titled 'kept' ("meeting-0", "meeting-1", ...).
inline void insert_kept_meetings(sql::Pool& pool, int count) {
  for (int i = 0; i < count; ++i) {
    auto done = pool.execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'kept', 'x', 'x')",
                             "meeting-" + std::to_string(i));
    ASSERT_TRUE(done) << done.error().text();
  }
}

// The real credential store (the test services' keyring), without a database
// key before and after each test; skipped without a D-Bus session.
class RealKeyringFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no D-Bus session (run under scripts/with-test-services for the keyring)";
    }
    ASSERT_TRUE(secrets::default_backend().remove(secrets::service(), secrets::DB_KEY_ACCOUNT));
  }
  void TearDown() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
      (void)secrets::default_backend().remove(secrets::service(), secrets::DB_KEY_ACCOUNT);
    }
  }
};

// An in-memory credential store for a test, handed to what opens the database.
class FakeStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // `options` with the test's store, unless they name a store of their own.
  database::ManagerOptions with_store(database::ManagerOptions options = {}) {
    if (options.credentials == nullptr) options.credentials = &store_;
    return options;
  }

  std::optional<std::string> db_key() const { return store_.peek(secrets::service(), secrets::DB_KEY_ACCOUNT); }

  pelko::testing::FakeCredentialBackend store_;
  fs::path dir_;
};

// A fixture whose database is open (created on first use) in `dir_ / "data"`.
class OpenDatabaseFixture : public FakeStoreFixture {
 protected:
  void SetUp() override {
    FakeStoreFixture::SetUp();
    open_manager();
  }
  void TearDown() override {
    if (manager_) manager_->cleanup();
    FakeStoreFixture::TearDown();
  }
  // Closes the open manager, if any, and opens the database again.
  void open_manager(database::ManagerOptions options = {}) {
    if (manager_) manager_->cleanup();
    auto m = database::DatabaseManager::open_with_recovery(dir_ / "data", with_store(std::move(options)));
    ASSERT_TRUE(m) << m.error().long_form();
    manager_ = *m;
  }
  sql::Pool& pool() { return *manager_->pool(); }
  void exec(const std::string& statement) {
    auto done = pool().execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().text();
  }

  // A column of the one configuration row of `table` (settings, transcript_settings).
  std::optional<std::string> column(std::string_view table, std::string_view name) {
    return pool()
        .query_optional(fmt::format("SELECT \"{}\" FROM {} WHERE id = '1'", name, table),
                        [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); })
        .value()
        .value_or(std::nullopt);
  }
  // A provider key as the credential store holds it.
  std::optional<std::string> stored_key(secrets::CredentialDomain domain, std::string_view provider) {
    return store_.peek(secrets::service(), fmt::format("local:{}:{}:api_key", secrets::to_text(domain), provider));
  }

  std::shared_ptr<database::DatabaseManager> manager_;
};

}  // namespace pelko::dbtest
