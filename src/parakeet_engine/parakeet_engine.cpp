/*
 * Finds the catalogue's models on disk, checks them, and keeps at most one loaded for
 * transcription. discover_models() judges each model folder and stores the records in
 * available_models_, where loading, deletion and status changes look a model up by name.
 * load_model() goes through swap_in_model() to load_files(), which puts the finished model into
 * current_model_. Transcription and unloading both take the write lock on current_model_, so they
 * exclude each other. Each piece of shared state has its own lock.
 */
#include "parakeet_engine/files.hpp"
#include "parakeet_engine/parakeet_engine.hpp"

#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/paths/paths.hpp"
#include "common/verify.hpp"
#include "speech_engine/model_load.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::parakeet_engine::parakeet_engine");

constexpr uint64_t kMiB = 1048576;

// The files discovery needs before it validates a folder.
std::span<const std::string_view> required_files(QuantizationType q) {
  // Static because the returned span only points at the array. This list is separate from
  // FP32_LAYOUT, which validation walks, so a change to one does not reach the other.
  static constexpr std::array<std::string_view, 4> kFp32 = {"encoder-model.onnx", "decoder_joint-model.onnx",
                                                            "nemo128.onnx", "vocab.txt"};
  if (q == QuantizationType::Int8) return INT8_LAYOUT;
  return kFp32;
}

// The last component of a folder path, also when it ends in a separator.
std::optional<std::string> folder_name(const fs::path& dir) {
  fs::path p = dir;
  // A path such as "/models/abc/" has an empty last component; its parent "/models/abc" then
  // yields "abc". The root "/" has no relative part, stays as it is and ends as no name.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !speech_engine::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

Result<nlohmann::ordered_json> ParakeetModelInfo::to_json() const {
  const std::string p = path.string();
  // JSON text must be UTF-8, and the JSON library throws on other bytes when it writes the text
  // out. Checking first turns that into an ordinary error.
  if (!speech_engine::is_valid_utf8(p)) {
    return std::unexpected(Error("path contains invalid UTF-8 characters", ErrorKind::InvalidData));
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = name;
  o["path"] = p;
  o["size_mb"] = size_mb;
  o["quantization"] = std::string(to_string(quantization));
  o["speed"] = speed;
  speech_engine::serialize_status_field(o, status);
  o["description"] = description;
  return o;
}

// The folder's own name is the key into the manifest, so a renamed folder fails even when its
// files are intact. The first file that fails ends the check.
Status validate_parakeet_model_dir(const fs::path& model_dir, const ParakeetManifestOverride& manifest) {
  auto name = folder_name(model_dir);
  if (!name) return std::unexpected(Error("Invalid Parakeet model directory", ErrorKind::InvalidData));
  std::span<const std::string_view> layout;
  // The int8 encoder decides first: a folder with both encoders is checked against the int8 layout
  // only.
  if (path_exists(model_dir / "encoder-model.int8.onnx")) {
    layout = INT8_LAYOUT;
  } else if (path_exists(model_dir / "encoder-model.onnx")) {
    layout = FP32_LAYOUT;
  } else {
    return std::unexpected(Error("No ONNX model files found", ErrorKind::NotFound));
  }
  for (std::string_view file : layout) {
    auto trusted = trusted_parakeet_file(*name, file, manifest);
    // A file without a manifest entry is refused before its contents are looked at.
    if (!trusted) return std::unexpected(Error("Artifact is absent from the trusted manifest", ErrorKind::InvalidData));
    if (auto ok = common::verify_downloaded_artifact(model_dir / file, {trusted->size, trusted->sha256}); !ok) return ok;
  }
  return {};
}

// Starts with an empty cache, no download and a null model: discover_models() fills the cache,
// load_files() sets the model and its name.
ParakeetEngine::ParakeetEngine(fs::path models_dir, ParakeetManifestOverride manifest)
    : models_dir_(std::move(models_dir)),
      manifest_(std::move(manifest)),
      cancel_download_flag_(std::make_shared<runtime::RwLock<std::optional<std::string>>>()),
      active_downloads_(std::make_shared<runtime::RwLock<std::map<std::string, uint64_t>>>()),
      available_models_(std::make_shared<runtime::RwLock<ParakeetModelMap>>()),
      current_model_(std::make_shared<runtime::RwLock<std::unique_ptr<ParakeetModel>>>()),
      current_model_name_(std::make_shared<runtime::RwLock<std::optional<std::string>>>()) {}

Result<std::shared_ptr<ParakeetEngine>> ParakeetEngine::new_with_models_dir(std::optional<fs::path> folder,
                                                                           ParakeetManifestOverride manifest) {
  fs::path dir;
  // A given folder only gets "parakeet" appended, so "/x" becomes "/x/parakeet". Without one, the
  // data directory is tried, then the home directory.
  if (folder) {
    dir = *folder / "parakeet";
  } else {
    auto base = paths::data_dir();
    if (!base) base = paths::home_dir();
    if (!base) return std::unexpected(Error("Could not find system data directory", ErrorKind::NotFound));
    dir = *base / "Pelko" / "models" / "parakeet";
  }
  kLog.info("ParakeetEngine using models directory: {}", dir.string());
  if (!path_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
  }
  return std::shared_ptr<ParakeetEngine>(new ParakeetEngine(std::move(dir), std::move(manifest)));
}

Result<std::vector<ParakeetModelInfo>> ParakeetEngine::discover_models() {
  // Held for the whole scan, so no download can be added or removed between two rows.
  auto active = active_downloads_->read();
  std::vector<ParakeetModelInfo> records;
  for (const auto& row : parakeet_model_catalog()) {
    ParakeetModelInfo info{std::string(row.name), models_dir_ / row.name, row.size_mb, row.quantization,
                           std::string(row.speed), ModelStatus::missing(), std::string(row.description)};
    const auto required = required_files(row.quantization);
    // The order of these tests matters. A running download comes first because its partly written
    // files would otherwise be reported as missing or corrupted.
    if (active->contains(info.name)) {
      info.status = ModelStatus::downloading(0);
    } else if (!path_exists(info.path)) {
      info.status = ModelStatus::missing();
    } else if (std::any_of(required.begin(), required.end(), [&](auto f) { return !path_exists(info.path / f); })) {
      info.status = ModelStatus::missing();
    } else if (validate_parakeet_model_dir(info.path, manifest_)) {
      info.status = ModelStatus::available();
    } else {
      // Reached only when the required files all exist but validation failed; a folder lacking one
      // of them counts as missing instead.
      kLog.warn("Model directory {} appears corrupted", info.name);
      uint64_t total = 0;
      for (auto f : required) {
        std::error_code ec;
        const auto size = fs::file_size(info.path / f, ec);
        // A file whose size cannot be read adds nothing to the total.
        if (!ec) total += size;
      }
      // Reports the bytes found against the bytes expected; a size_mb of 100 gives 104857600
      // expected.
      info.status = ModelStatus::corrupted(total, uint64_t{row.size_mb} * kMiB);
    }
    records.push_back(std::move(info));
  }
  {
    // The cache is replaced under a single write lock, so readers see the old set or the new one,
    // never a partly filled map.
    auto cache = available_models_->write();
    cache->clear();
    for (const auto& r : records) cache->emplace(r.name, r);
  }
  return records;
}

Status ParakeetEngine::load_model(const std::string& model_name) {
  // `info` refers into the map, so this lock must last until the swap has returned. The load
  // callback must therefore not call set_status() or anything else that writes available_models_,
  // as it would wait for this very lock.
  auto models = available_models_->read();
  auto it = models->find(model_name);
  if (it == models->end()) return std::unexpected(Error(fmt::format("Model {} not found", model_name), ErrorKind::NotFound));
  const ParakeetModelInfo& info = it->second;
  return speech_engine::swap_in_model(*this, model_name, info.status, {"Parakeet model", "Parakeet model", kLog}, [&] {
    return load_files(model_name, info.path, info.quantization);
  });
}

Status ParakeetEngine::load_files(const std::string& model_name, const std::filesystem::path& folder,
                                  QuantizationType quantization) {
  const bool quantized = quantization == QuantizationType::Int8;
  // The new model is built before current_model_ is locked or changed, so a failed build leaves
  // the model and its name as they were.
  auto model = ParakeetModel::create(folder, quantized);
  if (!model) {
    // The log gets the whole chain of causes, the caller only the short text, such as "ORT error".
    kLog.debug("Parakeet model build failed: {}", model.error().to_error().long_form());
    return std::unexpected(Error(fmt::format("Failed to load Parakeet model {}: {}", model_name, model.error().display())));
  }
  *current_model_->write() = std::move(*model);
  *current_model_name_->write() = model_name;
  kLog.info("Successfully loaded Parakeet model: {} ({})", model_name, quantized ? "Int8 quantized" : "FP32");
  return {};
}

// The write lock waits for a running transcription to finish and is held while the model is
// destroyed. With nothing loaded the result is false, and the name is cleared all the same.
bool ParakeetEngine::unload_model() {
  auto model = current_model_->write();
  std::unique_ptr<ParakeetModel> taken = std::move(*model);
  const bool had = taken != nullptr;
  if (had) {
    taken.reset();
    kLog.info("Parakeet model unloaded");
  }
  *current_model_name_->write() = std::nullopt;
  return had;
}

// Waits while a transcription holds the write lock.
bool ParakeetEngine::is_model_loaded() const { return *current_model_->read() != nullptr; }

// The name has its own lock, so this does not wait for a running transcription.
std::optional<std::string> ParakeetEngine::get_current_model() const { return *current_model_name_->read(); }

Result<speech_engine::Recognition> ParakeetEngine::recognize(std::vector<float> samples,
                                                             const std::optional<std::string>&) {
  auto text = transcribe_audio(std::move(samples));
  if (!text) return std::unexpected(text.error());
  return speech_engine::Recognition{std::move(*text), {}};
}

Result<std::string> ParakeetEngine::transcribe_audio(std::vector<float> samples) {
  // A write lock although the model is only read: the model serves one caller at a time, and this
  // lock queues the callers. It is held until the text is returned.
  auto model = current_model_->write();
  if (!*model) return std::unexpected(Error("No Parakeet model loaded. Please load a model first.", ErrorKind::Unavailable));
  // Logged before the call because the samples are moved away there. At 16000 samples per second,
  // 40000 samples show as 2.5 seconds.
  kLog.debug("Parakeet transcribing {} samples ({:.1f} seconds)", samples.size(),
             static_cast<double>(samples.size()) / 16000.0);
  auto result = (*model)->transcribe_samples(std::move(samples));
  if (!result) {
    kLog.debug("Parakeet transcription error: {}", result.error().to_error().long_form());
    return std::unexpected(Error(fmt::format("Parakeet transcription failed: {}", result.error().display())));
  }
  std::size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx). "né" is
  // the three bytes 6E C3 A9 and counts as 2.
  for (unsigned char c : result->text) chars += (c & 0xC0) != 0x80;
  kLog.debug("Parakeet transcription completed (chars={})", chars);
  return std::move(result->text);
}

Result<std::string> ParakeetEngine::delete_model(const std::string& model_name) {
  kLog.info("Attempting to delete Parakeet model: {}", log::untrusted(model_name));
  // Works on a copy of the record, so no lock is held during the slow removal of files.
  auto record = cached_model(model_name);
  if (!record) {
    return std::unexpected(Error(fmt::format("Parakeet model '{}' not found", model_name), ErrorKind::NotFound));
  }
  kLog.info("Parakeet model '{}' has status: {}", model_name, record->status.debug());
  const auto& status = record->status.value;
  // Refuses a model that is being downloaded, whose folder is still being written, and one already
  // marked missing.
  if (!std::holds_alternative<ModelStatus::Available>(status) && !std::holds_alternative<ModelStatus::Corrupted>(status)) {
    return std::unexpected(
        Error(fmt::format("Can only delete corrupted or available Parakeet models. Model '{}' has status: {}", model_name,
                          record->status.debug()),
              ErrorKind::InvalidData));
  }
  // A folder that is already gone counts as success, and the cached status is still corrected
  // below.
  if (!path_exists(record->path)) {
    kLog.warn("Parakeet model directory does not exist; nothing to delete");
  } else {
    std::error_code ec;
    fs::remove_all(record->path, ec);
    // Returns before the status changes, so the record keeps its old status although some files
    // may already be gone.
    if (ec) {
      return std::unexpected(
          Error(fmt::format("Failed to delete directory '{}': {}", record->path.string(), ec.message()), ErrorKind::Io));
    }
    kLog.info("Successfully deleted Parakeet model directory: {}", record->path.string());
  }
  set_status(model_name, ModelStatus::missing());
  return fmt::format("Successfully deleted Parakeet model '{}'", model_name);
}

// Reads the old status and writes the new one under one lock, so no other change can fall between
// them. For an unknown name old_status is left untouched.
bool ParakeetEngine::reset_status(const std::string& model_name, const ModelStatus& status, ModelStatus* old_status) {
  auto models = available_models_->write();
  auto it = models->find(model_name);
  if (it == models->end()) return false;
  if (old_status) *old_status = it->second.status;
  it->second.status = status;
  return true;
}

// A name that is not in the cache is ignored silently.
void ParakeetEngine::set_status(const std::string& model_name, const ModelStatus& status) {
  reset_status(model_name, status);
}

std::optional<ParakeetModelInfo> ParakeetEngine::cached_model(const std::string& model_name) const {
  auto models = available_models_->read();
  auto it = models->find(model_name);
  if (it == models->end()) return std::nullopt;
  // Returned by value: the copy outlives the lock but does not follow later status changes.
  return it->second;
}

}  // namespace pelko::parakeet_engine
