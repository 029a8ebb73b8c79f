#pragma once
// Internal to the managed-folder checks: an owning descriptor, statx facts
// read without following links, directory listings, the path the kernel gives
// an open descriptor, zero writes, and the validated-folder handle shared by
// validation and clean-up. Helpers that can fail report the errno value (0 on
// success).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace pelko::recording {

using Fd = pelko::UniqueFd;

// What the checks need to know of a file-system object.
struct Meta {
  mode_t mode = 0;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
  std::uint64_t mount_id = 0;
  bool has_mount_id = false;
  bool mount_root = false;  // the object is the root of a mount
};

bool is_dir(const Meta& m);
bool is_regular(const Meta& m);
bool is_symlink(const Meta& m);
// Same device and, when the kernel tells, the same mount.
bool same_mount(const Meta& a, const Meta& b);
// Same mount and inode.
bool same_object(const Meta& a, const Meta& b);

// Each returns 0 or the errno value; none follows a final symbolic link.
int stat_path(const std::filesystem::path& path, Meta& out);
int stat_at(int dir, const char* name, Meta& out);
int stat_fd(int fd, Meta& out);

// The names in an open directory, without "." and "..", sorted.
std::expected<std::vector<std::string>, int> list_names(int dir);
// The absolute path the kernel holds for an open descriptor.
std::expected<std::filesystem::path, int> fd_path(int fd);
// The whole content from the current offset.
std::expected<std::string, int> read_all(int fd);

// "<context>: <strerror(err)>", NotFound for ENOENT and Io otherwise.
Error os_error(int err, std::string context);

// A recording folder that passed validation, with the descriptors a clean-up
// works through so that it never goes back to path strings.
struct ValidatedFolder {
  std::filesystem::path canonical;
  Fd folder;         // O_PATH descriptor reached from the root without links
  Fd parent;         // O_PATH descriptor of the folder's parent
  std::string name;  // the folder's own name in `parent`
  Meta meta;         // the folder as opened
};

// The checks behind validate_managed_recording_folder.
Result<ValidatedFolder> validate_recording_folder(const std::filesystem::path& folder,
                                                  const std::vector<std::filesystem::path>& roots);

}  // namespace pelko::recording
