#pragma once
// A secret value (an API key, a database key) that wipes its own memory when
// it is destroyed, cleared or overwritten. Copies are separate buffers, each
// wiped in turn; moving hands the buffer over without copying it.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::credentials {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) { assign(text); }
  Secret(const char* data, std::size_t size) { assign(std::string_view(data, size)); }

  Secret(const Secret& other) { assign(other.view()); }
  Secret& operator=(const Secret& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  Secret(Secret&& other) noexcept { value_.swap(other.value_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      value_.swap(other.value_);
    }
    return *this;
  }
  ~Secret() { clear(); }

  std::string_view view() const { return value_; }
  // Null-terminated, for C interfaces.
  const char* c_str() const { return value_.c_str(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }

  // Zeroes the whole buffer (up to its capacity) and empties the secret.
  void clear() noexcept {
    // Growing within the capacity never reallocates, so this wipes the buffer in place.
    value_.resize(value_.capacity());
    explicit_bzero(value_.data(), value_.size());
    value_.clear();
  }

 private:
  void assign(std::string_view text) {
    clear();
    // The old buffer is already zero, so a reallocation here leaves nothing behind.
    value_.reserve(text.size());
    value_.assign(text.data(), text.size());
  }

  std::string value_;
};

}  // namespace pelko::credentials
