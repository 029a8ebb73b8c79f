#pragma once
// What checks on the file system need to know of an object, read without
// following a link, and the names in an open folder. Helpers that can fail
// report the errno value (0 on success).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pelko::files {

struct FileInfo {
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
  std::uint64_t mount_id = 0;
  bool has_mount_id = false;
  bool mount_root = false;  // the object is the root of a mount
};

bool is_dir(const FileInfo& info);
bool is_regular(const FileInfo& info);
bool is_symlink(const FileInfo& info);
// Same device and, when the kernel tells, the same mount.
bool same_mount(const FileInfo& a, const FileInfo& b);
// Same mount and inode.
bool same_object(const FileInfo& a, const FileInfo& b);

// Each returns 0 or the errno value; none follows a final symbolic link.
int stat_path(const std::filesystem::path& path, FileInfo& out);
int stat_at(int dir, const char* name, FileInfo& out);
int stat_fd(int fd, FileInfo& out);

// The size of the file `path` names, links followed.
std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path);

// The names in an open directory, without "." and "..", sorted.
std::expected<std::vector<std::string>, int> list_names(int dir);
// The absolute path the kernel holds for an open descriptor; ENOENT for an
// object no path reaches (deleted, or not a file at all).
std::expected<std::filesystem::path, int> fd_path(int fd);

}  // namespace pelko::files
