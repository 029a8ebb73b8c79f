#pragma once
// Replacing a file's content in one step: the new bytes go to a sibling file,
// which is flushed and renamed over the target, and then the folder is
// flushed so that the rename itself survives a crash. A file written some
// other way (a download, an encoder's output) is put in place the same way. A reader sees the old
// content or the new one, never a mixture, and a crash leaves at most the
// sibling behind, which the next replacement removes.

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/files/file_operations.hpp"

namespace pelko::files {

// The step at which a replacement stopped.
enum class ReplaceStep {
  Create,  // the sibling could not be created (or a stale one removed)
  Write,   // its bytes could not be written (or the sibling closed)
  Sync,    // they could not be flushed
  Rename,  // it could not take the target's place
};

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Create;
  std::filesystem::path sibling;
  // The errno of the call that failed; what the file operations returned
  // for the steps they make.
  Error error;
};

// ".<name>.tmp" beside `path`.
std::filesystem::path replacement_sibling(const std::filesystem::path& path);

// Puts the finished file `sibling` in the place of `path`: flushes it
// (ReplaceStep::Sync), renames it over `path` (ReplaceStep::Rename) and
// flushes the folder, each through `ops`. On a failure `path` is as it was and
// the sibling is left to the caller. The folder's flush is not checked: once
// the rename is done the new content is in place, and a folder that cannot be
// flushed only weakens what a crash right then would keep.
std::expected<void, ReplaceFailure> install_file(const std::filesystem::path& sibling,
                                                 const std::filesystem::path& path,
                                                 FileOperations& ops = posix_file_operations());

// Replaces the content of `path` with `bytes` as above; a new file gets mode
// 0600 under the process's mask. A stale sibling, or anything planted under
// its name, is removed first: the sibling is created afresh and never written
// through a link. On a failure the target is as it was and the sibling is
// removed. Two writers of one path must not overlap: they share the sibling.
// The rename, the removal and the folder's flush go through `ops`.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                 FileOperations& ops = posix_file_operations());

}  // namespace pelko::files
