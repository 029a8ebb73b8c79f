/*
 * Judges the files in the models folder against the catalogue and answers questions from the
 * records this yields. A scan checks length, digest and leading bytes, gathers the verdicts in a
 * local list and then merges them into a map that the queries copy from. That map and the running
 * downloads share one mutex, which is held for lookups, merges and deletions but not while a scan
 * reads files. Call init() first: until a scan has filled the map, set_status finds no record to
 * change and require_available refuses.
 */
#include "builtin_ai/model_manager.hpp"


#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/log.hpp"
#include "platform/files/open.hpp"
#include "builtin_ai/catalogue.hpp"
#include "common/download.hpp"
#include "common/verify.hpp"

namespace pelko::builtin_ai {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::summary::builtin_ai::models");

BuiltinModelInfo record_of(const BuiltinModelSpec& spec, const fs::path& dir, BuiltinModelStatus status) {
  // The values are matched to the fields of BuiltinModelInfo by position. Many neighbours are
  // strings, so two swapped entries would still compile; change this list together with the
  // struct.
  return {spec.name,        spec.display_name, std::move(status), dir / spec.gguf_file, spec.size_mb,
          spec.context_size, spec.description, spec.license_name, spec.license_url,    spec.gguf_file};
}

// What the file at `path` is worth as the model `spec`.
BuiltinModelStatus status_of_file(const BuiltinModelSpec& spec, const fs::path& path) {
  // The error_code overloads report trouble without throwing. A clear "no" means not downloaded,
  // while a failed lookup falls through to the error return below.
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (!ec && !exists) {
    kLog.debug("Model '{}': NOT FOUND", spec.name);
    return BuiltinModelStatus::not_downloaded();
  }
  // Skipped when exists() has already failed, since a second call would overwrite the first error
  // in ec.
  const auto length = ec ? 0 : fs::file_size(path, ec);
  if (ec) {
    kLog.error("Model '{}': Failed to read metadata: {}", spec.name, ec.message());
    return BuiltinModelStatus::error("Failed to read metadata: " + ec.message());
  }
  // The magic is read after size and digest have passed, so `intact` holds the first check that
  // failed, and that one is logged.
  auto intact = common::verify_downloaded_artifact(path, {spec.size_bytes, spec.sha256});
  if (intact) intact = check_gguf_magic(path);
  if (!intact) {
    kLog.warn("Model failed its pinned integrity manifest: {} ({})", spec.name, intact.error().message());
    // Both lengths go in as bytes, but corrupted() keeps the first as whole MB: a file of
    // 1,572,864 bytes is recorded as 1.
    return BuiltinModelStatus::corrupted(length, spec.size_bytes);
  }
  kLog.info("Model '{}': AVAILABLE", spec.name);
  return BuiltinModelStatus::available();
}

}  // namespace

std::string_view BuiltinModelStatus::type_name() const {
  switch (type) {
    case Type::NotDownloaded: return "not_downloaded";
    case Type::Downloading: return "downloading";
    case Type::Available: return "available";
    case Type::Corrupted: return "corrupted";
    case Type::Error: return "error";
  }
  // Reached when `type` holds a value outside the enumerators. Without a default case in the
  // switch, compilers can warn about an enumerator that was added but not handled.
  return "error";
}

nlohmann::ordered_json BuiltinModelStatus::to_json() const {
  nlohmann::ordered_json out{{"type", type_name()}};
  if (type == Type::Downloading) out["progress"] = progress;
  if (type == Type::Corrupted) {
    out["file_size"] = file_size_mb;
    out["expected_min_size"] = expected_size;
  }
  if (type == Type::Error) out["message"] = message;
  return out;
}

nlohmann::ordered_json BuiltinModelInfo::to_json() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["display_name"] = display_name;
  out["status"] = status.to_json();
  out["path"] = path.string();
  out["size_mb"] = size_mb;
  out["context_size"] = context_size;
  out["description"] = description;
  out["license_name"] = license_name;
  out["license_url"] = license_url;
  out["gguf_file"] = gguf_file;
  return out;
}

// The catalogue is built once and is const, which is why scans and spec_of read it without the
// lock. The log line uses the member because the parameter has been moved from.
ModelManager::ModelManager(fs::path models_dir, BuiltinDownloadLimits limits, const BuiltinModelOverrides& manifest)
    : models_dir_(std::move(models_dir)), limits_(limits), catalog_(builtin_model_catalog(manifest)) {
  kLog.info("Built-in AI ModelManager using directory: {}", models_dir_.string());
}

Status ModelManager::init() {
  std::error_code ec;
  // A failed lookup also reads as false here. Creation is then tried, and its own outcome replaces
  // ec; a folder that already exists is no error to it.
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).with_os_error(ec.value()));
    kLog.info("Created models directory: {}", models_dir_.string());
  }
  scan_models();
  return {};
}

void ModelManager::scan_models() {
  kLog.info("Starting model scan in directory: {}", models_dir_.string());
  const auto start = std::chrono::steady_clock::now();
  // Collected outside the map so that queries are not held up while large files are hashed.
  std::vector<BuiltinModelInfo> found;
  for (const auto& spec : catalog_) {
    const fs::path path = models_dir_ / spec.gguf_file;
    kLog.debug("Checking model '{}' at path: {}", spec.name, path.string());
    // A running download keeps its record; its file is not worth hashing.
    if (downloading(spec.name)) {
      kLog.debug("Model '{}': Preserving Downloading status during scan", spec.name);
      continue;
    }
    found.push_back(record_of(spec, models_dir_, status_of_file(spec, path)));
  }
  {
    std::lock_guard lock(mu_);
    for (auto& record : found) {
      // A download that started while the files were read keeps its record.
      if (active_.contains(record.name)) continue;
      // The name is copied into the key before the record is emptied: std::move is just a cast,
      // and the move itself runs after operator[] has returned.
      models_[record.name] = std::move(record);
    }
  }
  kLog.info("Model scan complete: {} models checked in {:.3f}s", catalog_.size(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

std::optional<BuiltinModelSpec> ModelManager::spec_of(std::string_view name) const {
  for (const auto& spec : catalog_) {
    if (spec.name == name) return spec;
  }
  return std::nullopt;
}

std::vector<BuiltinModelInfo> ModelManager::list_models() const {
  std::vector<BuiltinModelInfo> out;
  std::lock_guard lock(mu_);
  // The map is sorted by name, so it serves as a lookup while the catalogue sets the order.
  for (const auto& spec : catalog_) {
    if (auto it = models_.find(spec.name); it != models_.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<BuiltinModelInfo> ModelManager::get_model_info(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = models_.find(name);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

bool ModelManager::downloading(std::string_view name) const {
  std::lock_guard lock(mu_);
  return active_.contains(name);
}

// Takes the mutex itself, so it must not be called with mu_ held. A name without a record is
// ignored.
void ModelManager::set_status(std::string_view name, BuiltinModelStatus status) {
  std::lock_guard lock(mu_);
  if (auto it = models_.find(name); it != models_.end()) it->second.status = std::move(status);
}

Status ModelManager::require_available(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = models_.find(name);
  // The view stays valid because type_name() returns string literals. A model without a record is
  // reported like one that was not downloaded.
  const std::string_view state = it == models_.end() ? "not_downloaded" : it->second.status.type_name();
  if (it != models_.end() && it->second.status.type == BuiltinModelStatus::Type::Available) return {};
  return failf(ErrorKind::NotFound, "The built-in model '{}' is not available ({}). Download it in the settings first.",
               name, state);
}

Status ModelManager::delete_model(std::string_view name) {
  kLog.info("Deleting model: {}", name);
  auto spec = spec_of(name);
  if (!spec) return failf(ErrorKind::NotFound, "Unknown model: {}", name);
  // Checked and held under the lock: a download cannot start while the file goes.
  std::lock_guard lock(mu_);
  if (active_.contains(name)) {
    return failf(ErrorKind::InvalidData, "Cannot delete model {} while it is downloading", name);
  }
  const fs::path path = models_dir_ / spec->gguf_file;
  // A file that is not there is no failure: remove() returns false and leaves ec clear. The first
  // real error ends the loop, and the record then keeps its old status.
  for (const fs::path& file : {path, common::partial_download_path(path)}) {
    std::error_code ec;
    if (fs::remove(file, ec)) kLog.info("Deleted model file: {}", file.string());
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).with_os_error(ec.value()));
  }
  // Written directly, because set_status would lock mu_ a second time and std::mutex is not
  // recursive.
  if (auto it = models_.find(name); it != models_.end()) it->second.status = BuiltinModelStatus::not_downloaded();
  return {};
}

Status check_gguf_magic(const fs::path& path) {
  auto fd = files::open(path, files::OpenFlags{.follow_link = true});
  if (!fd) return fail(Error::from_errno(fd.error()));
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  // One read may deliver fewer than four bytes, so reading goes on until the buffer is full or a
  // read of 0 marks the end of the file.
  while (got < magic.size()) {
    auto n = files::read_some(fd->get(), reinterpret_cast<char*>(magic.data()) + got, magic.size() - got);
    if (!n) return fail(Error::from_errno(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got < magic.size()) return fail("failed to fill whole buffer", ErrorKind::InvalidData);
  for (const char* accepted : {"GGUF", "ggml", "ggla", "ggjt"}) {
    if (std::memcmp(magic.data(), accepted, 4) == 0) return {};
  }
  // Unsigned chars are formatted as numbers: a file starting with "<htm" is reported as [60, 104,
  // 116, 109].
  return failf(ErrorKind::InvalidData, "Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML",
               magic[0], magic[1], magic[2], magic[3]);
}

std::optional<std::string> preferred_installed_model(const std::vector<BuiltinModelInfo>& records) {
  std::optional<std::string> best;
  // Starting at -1 lets a model of rank 0 be chosen when nothing better is available.
  int best_rank = -1;
  for (const auto& record : records) {
    if (record.status.type != BuiltinModelStatus::Type::Available) continue;
    const int rank = builtin_model_priority(record.name);
    // Of two with the same rank, the later record wins.
    if (rank >= best_rank) {
      best = record.name;
      best_rank = rank;
    }
  }
  return best;
}

}  // namespace pelko::builtin_ai
