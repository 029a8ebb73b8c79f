/*
 * Makes chosen file operations and SQLite opens fail. Each file operation asks a replaceable hook
 * first and goes on to the real POSIX operation only if the hook returns no error. For SQLite, a
 * copy of the default VFS with its open function replaced becomes the default, and forwards the
 * opens that its hook accepts. That VFS and its hook are process-wide globals, so a second
 * OpenFaults is refused while one is alive.
 */
#include "support/fault_injection.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace pelko::testing {

namespace fs = std::filesystem;

void HookedFileOperations::set_hook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

HookedFileOperations::Hook HookedFileOperations::fail(Op op, fs::path path, int times, int err) {
  // The count is shared because ask() copies the hook on every call, and each copy must count down
  // the same number.
  auto left = std::make_shared<int>(times);
  return [=](Op called, const fs::path& from, const fs::path& to) -> std::optional<Error> {
    const fs::path& target = (called == Op::Rename || called == Op::Copy) ? to : from;
    if (called != op || target != path || *left == 0) return std::nullopt;
    // With times = 2 the count goes 2, 1, 0 and the third matching call passes; a negative count
    // is not changed, so it never reaches 0.
    if (*left > 0) --*left;
    return Error::wrap(Error::from_errno(err), "injected failure");
  };
}

std::optional<Error> HookedFileOperations::ask(Op op, const fs::path& from, const fs::path& to) {
  // Called from a copy, outside the lock, so the hook may itself call set_hook() or run file
  // operations.
  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (!hook) return std::nullopt;
  return hook(op, from, to);
}

Status HookedFileOperations::rename(const fs::path& from, const fs::path& to) {
  if (auto e = ask(Op::Rename, from, to)) return std::unexpected(std::move(*e));
  return files::posix_file_operations().rename(from, to);
}
Status HookedFileOperations::remove(const fs::path& path) {
  if (auto e = ask(Op::Remove, path, {})) return std::unexpected(std::move(*e));
  return files::posix_file_operations().remove(path);
}
Status HookedFileOperations::sync(const fs::path& path) {
  if (auto e = ask(Op::Sync, path, {})) return std::unexpected(std::move(*e));
  return files::posix_file_operations().sync(path);
}
Status HookedFileOperations::copy(const fs::path& from, const fs::path& to) {
  if (auto e = ask(Op::Copy, from, to)) return std::unexpected(std::move(*e));
  return files::posix_file_operations().copy(from, to);
}
Status HookedFileOperations::zero(const fs::path& path) {
  if (auto e = ask(Op::Zero, path, {})) return std::unexpected(std::move(*e));
  return files::posix_file_operations().zero(path);
}

namespace {

std::mutex g_open_mu;
OpenFaults::Hook g_open_hook;
sqlite3_vfs g_vfs{};
sqlite3_vfs* g_real = nullptr;

int faulty_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite passes a null name for temporary files, which have no path to show the hook.
  if (name != nullptr) {
    OpenFaults::Hook hook;
    {
      std::lock_guard lock(g_open_mu);
      hook = g_open_hook;
    }
    if (hook) {
      if (int rc = hook(fs::path(name)); rc != SQLITE_OK) {
        // SQLite closes a file whose pMethods is set even after a failed open; null tells it that
        // there is nothing to close.
        file->pMethods = nullptr;
        return rc;
      }
    }
  }
  // The real VFS gets its own object, not the copy that SQLite passed in.
  return g_real->xOpen(g_real, name, file, flags, out_flags);
}

}  // namespace

OpenFaults::OpenFaults(Hook hook) {
  std::lock_guard lock(g_open_mu);
  if (g_real != nullptr) throw std::logic_error("only one OpenFaults at a time");
  sqlite3_initialize();
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = *g_real;
  g_vfs.zName = "pelko-open-faults";
  g_vfs.xOpen = faulty_open;
  g_vfs.pNext = nullptr;
  g_open_hook = std::move(hook);
  sqlite3_vfs_register(&g_vfs, /*makeDflt=*/1);
}

OpenFaults::~OpenFaults() {
  sqlite3_vfs_unregister(&g_vfs);
  // The real VFS was the default before; make sure it is again.
  sqlite3_vfs_register(g_real, /*makeDflt=*/1);
  std::lock_guard lock(g_open_mu);
  g_open_hook = {};
  g_real = nullptr;
}

}  // namespace pelko::testing
