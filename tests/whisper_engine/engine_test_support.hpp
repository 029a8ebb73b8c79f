#pragma once
// Shared pieces of the Whisper engine tests: files of given sizes (sparse, so
// the real catalogue sizes cost no disk), SHA-256 of a file, and a generated
// random-weight model registered under a catalogue name.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/verify.hpp"

namespace pelko::whisper_engine::testing {

inline constexpr uint64_t kMiB = 1048576;

// A file of `size` bytes starting with `head`, the rest a hole.
inline void sparse_file(const std::filesystem::path& path, uint64_t size, const std::string& head = "") {
  { std::ofstream(path, std::ios::binary | std::ios::trunc).write(head.data(), static_cast<std::streamsize>(head.size())); }
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
}

inline std::string sha256_of(const std::filesystem::path& path) { return common::sha256_of_file(path).value(); }

}  // namespace pelko::whisper_engine::testing
