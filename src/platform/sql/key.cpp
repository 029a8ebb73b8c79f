#include "platform/sql/key.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>

#include <sqlcipher/sqlite3.h>

namespace pelko::sql {

namespace {

constexpr std::size_t kHexDigits = 64;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void wipe(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

Key::Key(std::string_view hex) : hex_(hex) {}
Key::Key(const Key& other) : hex_(other.hex_) {}
Key::Key(Key&& other) noexcept : hex_(other.hex_) { other.clear(); }

Key& Key::operator=(const Key& other) {
  if (this != &other) {
    clear();
    hex_ = other.hex_;
  }
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    clear();
    hex_ = other.hex_;
    other.clear();
  }
  return *this;
}

Key::~Key() { clear(); }

void Key::clear() noexcept { wipe(hex_); }

bool Key::well_formed(std::string_view hex) {
  return hex.size() == kHexDigits && std::all_of(hex.begin(), hex.end(), is_hex);
}

Status Key::check() const {
  if (!well_formed()) return protocol("the database key must be exactly 64 hexadecimal digits");
  return {};
}

Status apply_key(sqlite3* db, const Key& key) {
  if (auto ok = key.check(); !ok) return ok;

  // Only the checked hex digits go between the fixed parts. The buffer is
  // sized up front so that it never reallocates and leaves a copy behind.
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  std::string pragma;
  pragma.reserve(kHead.size() + kHexDigits + kTail.size() + 1);
  pragma.append(kHead).append(key.hex_).append(kTail);

  // The legacy prepare call does not keep a copy of the statement text.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare(db, pragma.data(), static_cast<int>(pragma.size()), &stmt, nullptr);
  if (rc == SQLITE_OK && stmt != nullptr) {
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  wipe(pragma);

  if (rc != SQLITE_OK) {
    return std::unexpected(Error::database(rc, sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
  }
  return {};
}

}  // namespace pelko::sql
