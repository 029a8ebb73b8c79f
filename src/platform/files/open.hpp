#pragma once
// Opening files and folders, by path or relative to an open folder, and the
// few calls made on what was opened. Every descriptor is close-on-exec, and no
// open makes a terminal the process's controlling one. A call that can fail
// reports the errno value of the system call, so that each caller words its
// own failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.hpp"

namespace pelko::files {

// A value, or the errno of the call that failed.
template <class T>
using SysResult = std::expected<T, int>;

enum class Access {
  Read,
  Write,
  ReadWrite,
  // Neither read nor written: a place to look at or to start from (the base
  // of the *_at calls and of open_beneath). Takes neither `non_blocking` nor
  // `create_new`.
  Locate,
};

struct OpenFlags {
  Access access = Access::Read;
  // Anything but a folder is refused (ENOTDIR).
  bool folder = false;
  // A link as the last name is followed; otherwise it is refused (ELOOP).
  bool follow_link = false;
  // The open itself never waits: a FIFO planted under the name cannot hold
  // the opener. Check the file's type before reading.
  bool non_blocking = false;
  // Creates the file (mode 0600 under the process's mask); a name that
  // exists already, a link included, is refused (EEXIST).
  bool create_new = false;
};

SysResult<UniqueFd> open(const std::filesystem::path& path, OpenFlags flags);

// `name` relative to the open folder `dir`.
SysResult<UniqueFd> open_at(int dir, const std::filesystem::path& name, OpenFlags flags);

// `relative` beneath the open folder `dir`, resolved by the kernel (openat2)
// so that no component is a link of any kind (symbolic or /proc's), none
// leads out of `dir` (an absolute path, ".." above it) and none crosses onto
// another mount: a name swapped for a link at any moment is refused (ELOOP,
// EXDEV), never followed. `follow_link` is ignored.
SysResult<UniqueFd> open_beneath(int dir, const std::filesystem::path& relative, OpenFlags flags);

// The whole content from the current offset on.
SysResult<std::string> read_all(int fd);
// What one read gives at the current offset, up to `length` bytes; 0 at the
// end of the file.
SysResult<std::size_t> read_some(int fd, char* into, std::size_t length);
// `length` bytes at `offset`, or fewer when the file ends first; how many.
SysResult<std::size_t> read_at(int fd, char* into, std::size_t length, std::uint64_t offset);
// Every byte of `bytes`, at the current offset or at `offset`.
SysResult<void> write_all(int fd, std::string_view bytes);
SysResult<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);
// Flushes the file's bytes (or a folder's entries) to the disk.
SysResult<void> sync(int fd);
// Sets the file's size, cutting or extending it with a hole.
SysResult<void> truncate(int fd, std::uint64_t length);
// Moves the offset back to the start.
SysResult<void> rewind(int fd);
// Closes the descriptor, reporting what the close reports (a write that
// failed late, on some file systems).
SysResult<void> close(UniqueFd fd);

// Removes the name `name` of the open folder `dir`: a file or a link (never
// what it points to), or, for remove_folder_at, an empty folder.
SysResult<void> unlink_at(int dir, const std::string& name);
SysResult<void> remove_folder_at(int dir, const std::string& name);

// Creates the folder `path` (mode 0700 under the process's mask); EEXIST when
// the name is taken.
SysResult<void> make_folder(const std::filesystem::path& path);

// Creates a new empty file named `<prefix>XXXXXX<suffix>` in `folder`, the
// X's chosen so that the name is new (never an existing file, never a link
// followed); its path.
SysResult<std::filesystem::path> create_unique_file(const std::filesystem::path& folder, std::string_view prefix,
                                                    std::string_view suffix);

// Whether the process may run the file at `path`; whether it may write to it
// with its effective ids, as the kernel decides for an open (the errno that
// says why not).
bool may_execute(const std::filesystem::path& path);
SysResult<void> may_write(const std::filesystem::path& path);

}  // namespace pelko::files
