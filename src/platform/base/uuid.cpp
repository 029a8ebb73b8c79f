#include "platform/base/uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/random.h>

#include <cerrno>

#include <openssl/rand.h>

namespace pelko::uuid {
namespace {

void random_bytes(std::uint8_t* out, int n) {
  if (RAND_bytes(out, n) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
}

std::string format(const std::array<std::uint8_t, 16>& b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0xF];
  }
  return s;
}

std::string format_v4(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return format(b);
}

}  // namespace

std::string v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b.data(), 16);
  return format_v4(b);
}

Result<std::string> v4_from_os() {
  std::array<std::uint8_t, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    ssize_t n = getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::wrap(Error::from_errno(errno), "The system's random source failed"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return format_v4(b);
}

std::string v7() {
  // 48-bit millisecond time stamp, then a 74-bit field (12 bits of rand_a and
  // 62 of rand_b) that starts random each millisecond and counts up within it.
  static std::mutex mu;
  static std::uint64_t last_ms = 0;
  static std::uint64_t hi = 0;  // top 12 bits of the 74-bit field
  static std::uint64_t lo = 0;  // low 62 bits
  std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t t, h, l;
  {
    std::lock_guard lock(mu);
    if (ms > last_ms) {
      std::array<std::uint8_t, 10> r{};
      random_bytes(r.data(), 10);
      // Leave the top bit of the field clear so the counter has room to grow.
      hi = ((static_cast<std::uint64_t>(r[0]) << 8) | r[1]) & 0x7FF;
      lo = 0;
      for (int i = 2; i < 10; ++i) lo = (lo << 8) | r[i];
      lo &= (std::uint64_t{1} << 62) - 1;
      last_ms = ms;
    } else {
      // Same millisecond, or the clock went back: count on from the last id.
      if (++lo == (std::uint64_t{1} << 62)) {
        lo = 0;
        if (++hi == 0x1000) {
          hi = 0;
          ++last_ms;
        }
      }
    }
    t = last_ms;
    h = hi;
    l = lo;
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(t >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | ((h >> 8) & 0x0F));
  b[7] = static_cast<std::uint8_t>(h & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | ((l >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<std::uint8_t>(l >> (8 * (15 - i)));
  return format(b);
}

}  // namespace pelko::uuid
