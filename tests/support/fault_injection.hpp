#pragma once
// Fault injection for storage tests, through the seams product code already
// has: file operations that fail (or do something else first) at a chosen
// call, and a SQLite VFS, installed as the process default while it lives,
// that refuses to open a chosen file.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files/file_operations.hpp"

namespace pelko::testing {

// The real file operations, except that every call is first shown to `hook`,
// which may fail it by returning an error (the real call is then not made).
class HookedFileOperations final : public files::FileOperations {
 public:
  enum class Op { Rename, Remove, Sync, Copy, Zero };
  // `from` is the only path of Remove, Sync and Zero; `to` is then empty.
  using Hook = std::function<std::optional<Error>(Op op, const std::filesystem::path& from,
                                                  const std::filesystem::path& to)>;

  explicit HookedFileOperations(Hook hook = {}) : hook_(std::move(hook)) {}
  void set_hook(Hook hook);

  // Fails every call of `op` whose destination (`to` for Rename and Copy, the
  // path otherwise) is `path`, `times` times (negative: always), with errno `err`.
  static Hook fail(Op op, std::filesystem::path path, int times = -1, int err = 5 /* EIO */);

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& path) override;
  Status sync(const std::filesystem::path& path) override;
  Status copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status zero(const std::filesystem::path& path) override;

 private:
  std::optional<Error> ask(Op op, const std::filesystem::path& from, const std::filesystem::path& to);
  std::mutex mu_;
  Hook hook_;
};

// While alive, every SQLite open in the process goes through `hook` first
// (with the full path SQLite opens: the database, its journal, its log); a
// result other than 0 (SQLITE_OK) fails that open with it.
class OpenFaults {
 public:
  using Hook = std::function<int(const std::filesystem::path& path)>;
  explicit OpenFaults(Hook hook);
  ~OpenFaults();
  OpenFaults(const OpenFaults&) = delete;
  OpenFaults& operator=(const OpenFaults&) = delete;
};

}  // namespace pelko::testing
