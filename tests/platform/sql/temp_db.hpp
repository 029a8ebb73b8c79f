#pragma once
// A private temporary folder for database files, removed with everything in it.

#include "support/temp_dir.hpp"
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/sql/sql.hpp"

namespace pelko::sql::testing {

inline constexpr const char* kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
inline constexpr const char* kOtherKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using pelko::testing::TempDir;

inline ConnectionOptions encrypted(const std::filesystem::path& path, const char* key_hex = kKeyHex) {
  ConnectionOptions o;
  o.path = path;
  o.key.emplace(key_hex);
  return o;
}

// Opens or fails the test (GoogleTest reports the exception).
inline Connection open_or_throw(const ConnectionOptions& options) {
  auto conn = Connection::open(options);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().text());
  return std::move(*conn);
}

}  // namespace pelko::sql::testing
