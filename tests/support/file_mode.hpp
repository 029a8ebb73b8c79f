#pragma once
// The permission bits of a path itself (a link is not followed), for tests
// that check which files and folders are private.

#include <sys/stat.h>

#include <filesystem>

namespace pelko::testing {

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace pelko::testing
