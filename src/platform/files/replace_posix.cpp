/*
 * Replaces a file by filling a sibling and renaming it over the target. replace_file clears the
 * sibling's name, creates and writes the file, and hands it to install_file, which flushes before
 * it renames; in the other order a crash could leave the target's name on bytes that never reached
 * the disk.
 */
#include "platform/files/replace.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/files/open.hpp"

namespace pelko::files {

namespace fs = std::filesystem;

fs::path replacement_sibling(const fs::path& path) {
  // Staying in the same folder keeps the rename within one file system: "/a/notes.json" gives
  // "/a/.notes.json.tmp".
  return path.parent_path() / ("." + path.filename().native() + ".tmp");
}

std::expected<void, ReplaceFailure> install_file(const fs::path& sibling, const fs::path& path, FileOperations& ops) {
  if (auto synced = ops.sync(sibling); !synced) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Sync, sibling, std::move(synced.error())});
  }
  if (auto renamed = ops.rename(sibling, path); !renamed) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Rename, sibling, std::move(renamed.error())});
  }
  (void)ops.sync(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return {};
}

std::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view bytes, FileOperations& ops) {
  const fs::path sibling = replacement_sibling(path);
  // For failures after the sibling has been created; the earlier returns have no file of their own
  // to remove.
  auto failed = [&](ReplaceStep step, Error error) {
    (void)ops.remove(sibling);
    return std::unexpected(ReplaceFailure{step, sibling, std::move(error)});
  };
  // A missing sibling is the normal case. Any other failure would make the exclusive create below
  // fail or leave the name in doubt.
  if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Create, sibling, Error::from_errno(errno)});
  }
  auto fd = open(sibling, OpenFlags{.access = Access::Write, .create_new = true});
  if (!fd) return std::unexpected(ReplaceFailure{ReplaceStep::Create, sibling, Error::from_errno(fd.error())});
  auto written = write_all(fd->get(), bytes);
  // Some file systems report a failed write only when the file is closed.
  if (written) written = close(std::move(*fd));
  if (!written) return failed(ReplaceStep::Write, Error::from_errno(written.error()));
  if (auto installed = install_file(sibling, path, ops); !installed) {
    // install_file leaves the sibling in place on a failure, so it is removed here, and the step
    // that failed is passed on unchanged.
    return failed(installed.error().step, std::move(installed.error().error));
  }
  return {};
}

}  // namespace pelko::files
