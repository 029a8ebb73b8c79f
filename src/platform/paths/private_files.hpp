#pragma once
// The application's own files are private to the user: new files and folders
// are created without any access for group or others, and folders and files
// left more open by an older version (or another program) are closed at start.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::paths {

// Sets the process's file-creation mask to 077. Call first thing in main(),
// before any file or folder is made; every thread and child inherits it.
void restrict_new_files();

// What repair_private_modes changed.
struct ModeRepair {
  std::uint64_t folders = 0;
  std::uint64_t files = 0;
  bool operator==(const ModeRepair&) const = default;
};

// Walks each of `trees` (a missing one is skipped) and takes every permission
// of group and others away: folders become 0700, files keep only their owner's
// bits (0644 becomes 0600). Links are never followed (neither the tree itself
// nor anything inside it), objects of other owners and other mounts are left
// alone, and nothing is changed that is private already. Fails on the first
// folder that cannot be read or object whose mode cannot be changed; what was
// repaired before it stays repaired.
Result<ModeRepair> repair_private_modes(const std::vector<std::filesystem::path>& trees);

// The application's data, configuration and cache folders, the folder of
// the notification settings and that of the user's templates, for
// repair_private_modes (those whose location is known).
std::vector<std::filesystem::path> private_trees();

// $XDG_CACHE_HOME (absolute) or ~/.cache, and com.dovrane.pelko inside it.
Result<std::filesystem::path> app_cache_dir();

}  // namespace pelko::paths
