#pragma once
// Guards for the recording folders the application manages. A folder path that
// comes back from the database or the interface is trusted only when it is a
// real directory inside a managed recordings root, reached from that root
// without any symbolic link or mount point. Clean-up removes only the files the
// recording machinery itself writes, zeroing their contents before unlinking
// them, never writes through a link and keeps every other entry.
//
// Every walk and every change happens relative to directory descriptors
// opened without following a link (the walk from a root is the kernel's, which
// refuses links and mounts on the way), and nothing on another mount than the
// root's is touched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "platform/base/result.hpp"

namespace pelko::recording {

// The managed recordings root: "pelko-recordings" in the user's music folder,
// else in the documents folder, else (no home folder) in the current folder as
// an absolute path. Computed on every call, never created here.
std::filesystem::path default_recordings_folder();

// The canonical path of `folder` when it is an absolute path naming a real
// directory that lies strictly inside one of `roots` (each a real directory,
// not a link), every component between the root and the folder being a plain
// name that is a real directory on the root's mount. Errors:
//   "recording folder must be an absolute path"
//   "recording folder must be a real directory, not a link or file"
//   "recording folder is outside the managed Pelko recording root or contains a link"
//   "read recording folder metadata: <path>: <cause>"
//   "canonicalize recording folder: <path>: <cause>"
Result<std::filesystem::path> validate_managed_recording_folder(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots);

// What a clean-up did.
struct ManagedArtifactReport {
  // Files zeroed and unlinked, and links unlinked.
  std::uint64_t managed_files_removed = 0;
  // Every .checkpoints folder and sub-folder, and the recording folder itself
  // when it ended up empty.
  std::uint64_t managed_directories_removed = 0;
  // Entries of the recording folder left in place.
  std::uint64_t retained_user_entries = 0;

  bool operator==(const ManagedArtifactReport&) const = default;
};

// Removes the managed files of a recording folder that belongs to the given
// workspace. A folder that cannot be looked at (gone, for instance) gives an
// all-zero report. The folder is validated first; its metadata.json is the
// ownership marker: without one (or without a workspace_id in it) only the
// local workspace may clean it up. The first failure ends the work and is
// returned; what was removed before it stays removed.
Result<ManagedArtifactReport> remove_managed_recording_artifacts(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots,
    std::string_view workspace_id);
Result<ManagedArtifactReport> remove_managed_recording_artifacts(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots,
    AuthContext context);

// Whether an entry of a recording folder with this name is one the recording
// machinery writes (matched without regard to ASCII case; names that are not
// valid UTF-8 never are). The ".checkpoints" folder is handled apart.
bool is_managed_artifact_name(std::string_view name);

// Whether `name` is the temporary WAV an audio conversion writes beside its
// input (".pelko_decode_", six characters, ".wav"). A conversion removes it
// whatever its outcome; only a crash during one leaves it behind.
bool is_conversion_leftover_name(std::string_view name);

// Removes, from the recording folders directly below `workspace_root`, the
// conversion leftovers last changed before `started_before` (the start of
// this run, so that a conversion running now keeps its file); links and
// other entries are never touched. Gives how many were removed; what cannot
// be read or removed is logged and skipped.
std::uint64_t remove_conversion_leftovers(const std::filesystem::path& workspace_root,
                                          std::chrono::system_clock::time_point started_before);

}  // namespace pelko::recording
