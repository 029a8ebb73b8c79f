/*
 * Keeps JSON files in memory and writes them back on request. load() looks up the normalised path
 * in a process-wide registry and reads the file only when no store is open for it; after that,
 * reads and changes work on entries_ alone until save() or reload(). The registry's lock guards
 * the map of open stores, mu_ guards the entries and defaults, and save_mu_ puts saves in a row.
 * save() takes save_mu_ before mu_, an order that any new code taking both must keep.
 */
#include "platform/store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "platform/base/log.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/files/replace.hpp"
#include "platform/net/stream_socket.hpp"

namespace pelko::store {
namespace {

using nlohmann::json;

const log::Logger logger("app_lib::platform::framework::store");

struct Registry {
  std::mutex mu;
  std::map<std::filesystem::path, std::shared_ptr<Store>> open;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process, also during exit
  return *r;
}

// Different spellings of one file must give one key, or two stores would hold it: "/c/./a.json"
// and "/c/a.json" both become "/c/a.json". weakly_canonical also accepts a file that does not
// exist yet. If either lookup fails, the path is only tidied as text.
std::filesystem::path normalised(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path.lexically_normal();
  auto canonical = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canonical;
}

// The file's entries: nullopt when it does not exist.
Result<std::optional<json>> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Only a missing file counts as an empty store. Other failures, such as a denied permission,
    // are reported, since a later save() would otherwise replace content that was never read.
    if (errno == ENOENT) return std::optional<json>();
    return fail(net::os_error(fmt::format("open {}", path.string()), errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(net::os_error(fmt::format("read {}", path.string()), errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  json value;
  try {
    // An empty file is a parse error too, not an empty store.
    value = json::parse(text);
  } catch (const json::parse_error& e) {
    // Only the position: the parser's own message quotes the file's content.
    return failf(ErrorKind::InvalidData, "store file {} is not valid JSON (error at byte {})", path.string(), e.byte);
  }
  if (!value.is_object()) {
    return failf(ErrorKind::InvalidData, "store file {} does not hold a JSON object", path.string());
  }
  return std::optional<json>(std::move(value));
}

Status write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failf(ErrorKind::Io, "create folder {}: {}", path.parent_path().string(), ec.message());
  }
  auto replaced = files::replace_file(path, bytes);
  if (replaced) return {};
  const files::ReplaceFailure& failure = replaced.error();
  std::string what;
  switch (failure.step) {
    case files::ReplaceStep::Create: what = fmt::format("create {}", failure.sibling.string()); break;
    case files::ReplaceStep::Write: what = fmt::format("write {}", failure.sibling.string()); break;
    case files::ReplaceStep::Sync: what = fmt::format("fsync {}", failure.sibling.string()); break;
    case files::ReplaceStep::Rename:
      what = fmt::format("rename {} to {}", failure.sibling.string(), path.string());
      break;
  }
  return fail(net::os_error(what, failure.error.os_error()));
}

// Works on top-level keys only and never merges nested objects: entries {"ui":{"zoom":2}} with
// defaults {"ui":{"dark":true},"lang":"en"} gain "lang", while "ui" stays as it is. A key holding
// null counts as present.
void fill_defaults(json& entries, const json& defaults) {
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    if (!entries.contains(it.key())) entries[it.key()] = it.value();
  }
}

}  // namespace

Result<std::shared_ptr<Store>> Store::load(const std::filesystem::path& path) {
  auto key = normalised(path);
  auto& reg = registry();
  // Held while the file is read, so two threads loading the same path at once cannot each create a
  // store.
  std::lock_guard lock(reg.mu);
  if (auto it = reg.open.find(key); it != reg.open.end()) return it->second;
  auto content = read_file(key);
  if (!content) {
    logger.warn("Store file could not be loaded: {}", content.error().long_form());
    return std::unexpected(Error::wrap(content.error(), "Failed to load store"));
  }
  std::shared_ptr<Store> store(new Store(key));
  if (*content) store->entries_ = std::move(**content);
  reg.open.emplace(key, store);
  return store;
}

std::shared_ptr<Store> Store::find(const std::filesystem::path& path) {
  auto key = normalised(path);
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.open.find(key);
  return it == reg.open.end() ? nullptr : it->second;
}

void Store::close(const std::filesystem::path& path) {
  auto key = normalised(path);
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.open.erase(key);
}

std::optional<json> Store::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, json value) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(value);
}

bool Store::erase(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return entries_.find(key) != entries_.end();
}

// Walks the entries in the same order as values(), so the two lists match by index as long as
// nothing changes between the calls.
std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<json> Store::values() const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& v : entries_) out.push_back(v);
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

json Store::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Leaves defaults_ alone, so keys with a default are gone too until reset(), reload() or
// set_defaults() brings them back.
void Store::clear() {
  std::lock_guard lock(mu_);
  entries_ = json::object();
}

void Store::set_defaults(const json& defaults) {
  if (!defaults.is_object()) return;
  std::lock_guard lock(mu_);
  // Replaces the earlier defaults but not the entries they filled in: after {"a":1} and then
  // {"a":2} on an empty store, "a" is still 1, and reset() makes it 2.
  defaults_ = defaults;
  fill_defaults(entries_, defaults_);
}

void Store::reset() {
  std::lock_guard lock(mu_);
  entries_ = defaults_;
}

Status Store::save() const {
  // One save at a time, each writing the entries as they are when it starts,
  // so the last save to finish holds the newest entries.
  std::lock_guard saving(save_mu_);
  std::string text;
  {
    // mu_ is held only while the text is made, so get() and set() do not wait for the disk.
    std::lock_guard lock(mu_);
    // Text that is not valid UTF-8 is written with replacement characters; the default handler
    // would throw here.
    text = entries_.dump(2, ' ', false, json::error_handler_t::replace);
  }
  text += '\n';
  if (auto ok = write_atomically(path_, text); !ok) {
    logger.warn("Store file could not be saved: {}", ok.error().long_form());
    return std::unexpected(Error::wrap(ok.error(), "Failed to save store"));
  }
  return {};
}

Status Store::reload() {
  auto content = read_file(path_);
  if (!content) return std::unexpected(Error::wrap(content.error(), "Failed to reload store"));
  std::lock_guard lock(mu_);
  if (*content) {
    entries_ = std::move(**content);
  } else {
    entries_ = json::object();
  }
  fill_defaults(entries_, defaults_);
  return {};
}

Result<std::filesystem::path> store_path(const std::filesystem::path& config_dir, std::string_view name) {
  std::filesystem::path rel(name);
  // An absolute name would make the join below discard config_dir, and a name such as "logs/" has
  // no file part.
  if (name.empty() || rel.is_absolute() || !rel.has_filename()) {
    return failf(ErrorKind::InvalidData, "'{}' is not a store file name", name);
  }
  for (const auto& part : rel) {
    // Only whole parts are compared: "a/../b.json" is refused, while "a..json" passes.
    if (part == "..") return failf(ErrorKind::InvalidData, "store file name '{}' leaves the config folder", name);
  }
  return config_dir / rel;
}

}  // namespace pelko::store
