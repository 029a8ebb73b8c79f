#pragma once
// A raw database key: 64 hexadecimal digits (32 bytes), given to SQLCipher as
// `PRAGMA key = "x'<hex>'";`. The text is wiped from memory when the key is
// destroyed or moved from; it has no formatter so that it cannot be logged.

#include <string>
#include <string_view>

#include "platform/sql/error.hpp"

struct sqlite3;

namespace pelko::sql {

class Key {
 public:
  // Takes a copy of `hex`; the caller wipes its own copy. The text is checked
  // when the key is used (see well_formed()).
  explicit Key(std::string_view hex);
  Key(const Key& other);
  Key(Key&& other) noexcept;
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ~Key();

  // Exactly 64 characters, each 0-9, a-f or A-F.
  bool well_formed() const { return well_formed(hex_); }
  static bool well_formed(std::string_view hex);
  // A Protocol error unless well_formed(); the message never repeats the text.
  Status check() const;

 private:
  friend Status apply_key(sqlite3* db, const Key& key);
  void clear() noexcept;
  std::string hex_;
};

// Overwrites the characters of `text` with zeros, then empties it.
void wipe(std::string& text) noexcept;

// Runs the key pragma on a freshly opened handle; checks the key text first.
Status apply_key(sqlite3* db, const Key& key);

}  // namespace pelko::sql
