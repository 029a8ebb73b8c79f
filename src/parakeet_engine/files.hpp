#pragma once
// Small file-system questions the engine and its download ask.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace pelko::parakeet_engine {

// Whether the path's metadata can be read (a folder counts).
inline bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

// The length of a file; 0 when it is absent or cannot be read.
inline uint64_t length_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace pelko::parakeet_engine
