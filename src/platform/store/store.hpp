#pragma once
// Key-value store files: one JSON object per file, keys are text, values any
// JSON. One open Store per file is shared by the whole process (every load()
// of the same path returns the same object), so the back end and the page
// (through the framework's store plugin) see the same values. All methods are
// thread safe.
//
// Changes live in memory until save(), which writes atomically: a ".tmp"
// sibling is written and flushed to disk, then renamed over the file. A file
// that does not hold a JSON object is reported as an error and left as it is.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::store {

class Store {
 public:
  // The open store for `path`, reading the file on first use (a missing file
  // is an empty store). A corrupt file fails with ErrorKind::InvalidData and
  // leaves nothing open, so a later load reads the file again.
  static Result<std::shared_ptr<Store>> load(const std::filesystem::path& path);
  // The already open store for `path`, or null.
  static std::shared_ptr<Store> find(const std::filesystem::path& path);
  // Forgets the open store for `path` (holders keep theirs, unsaved changes
  // included); the next load() reads the file again.
  static void close(const std::filesystem::path& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The file's absolute path.
  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(const std::string& key, nlohmann::json value);
  // Removes `key`; false when it was not there.
  bool erase(std::string_view key);
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::size_t length() const;
  // Every entry as one JSON object.
  nlohmann::json entries() const;
  void clear();

  // Values for keys the file does not hold (an object; anything else is
  // ignored). They fill in missing keys now, and reset() returns to them.
  void set_defaults(const nlohmann::json& defaults);
  // Replaces every entry with the defaults (or nothing).
  void reset();

  // Writes the entries to the file (atomically; folders are created).
  Status save() const;
  // Reads the file again, dropping unsaved changes; a missing file gives the
  // defaults. A corrupt file fails and leaves the entries unchanged.
  Status reload();

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;
  nlohmann::json entries_ = nlohmann::json::object();
  nlohmann::json defaults_ = nlohmann::json::object();
  mutable std::mutex save_mu_;
};

// The path of store file `name` in `config_dir`. `name` must be relative and
// must not climb out of the folder ("..").
Result<std::filesystem::path> store_path(const std::filesystem::path& config_dir, std::string_view name);

}  // namespace pelko::store
