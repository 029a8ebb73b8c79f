/*
 * Tracks which Whisper models lie in a folder and holds at most one of them loaded as a
 * whisper.cpp context. discover_models compares the folder with the catalogue and fills a cache;
 * load_model and delete_model decide from that cache, not from the folder, so a name the cache
 * lacks is reported as not found. A load goes through swap_in_model, which receives load_context
 * as a callback, and load_context stores the context and then its name. Scanning, validating and
 * deleting files happen without the cache's write lock, which is taken briefly afterwards to
 * record the outcome.
 */
#include "whisper_engine/whisper_engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <ggml-backend.h>
#include <whisper.h>

#include "audio/hardware_detector.hpp"
#include "platform/base/log.hpp"
#include "platform/paths/paths.hpp"
#include "common/verify.hpp"
#include "speech_engine/model_load.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/decoding.hpp"
#include "whisper_engine/model_file.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::whisper_engine");

// whisper.cpp is built with ggml's Vulkan back end; a machine without a usable
// Vulkan device runs the same model on the CPU.
constexpr std::string_view kCompiledBackend = "Vulkan";
constexpr std::string_view kBackendDescription = "Vulkan GPU acceleration";

// The device whisper.cpp will take for a context asking for GPU device 0: the
// first graphics device ggml registered (none when Vulkan found no usable
// device or could not start). Software Vulkan devices are left out unless
// GGML_VK_VISIBLE_DEVICES names them.
std::optional<std::string> accelerator_device() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    // Integrated GPUs count as well as discrete ones. Other device types, the CPU among them, are
    // passed over, and the first match in registration order ends the search.
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      return fmt::format("{} ({})", ggml_backend_dev_name(device), ggml_backend_dev_description(device));
    }
  }
  return std::nullopt;
}
// Converts between byte sizes and the catalogue's size_mb, which discover_models compares in units
// of 1,048,576 bytes.
constexpr uint64_t kMiB = 1048576;

// The I/O error kind names the log line uses.
std::string_view kind_name(const std::error_code& ec) {
  // The raw number is compared with errno constants and the error category is not looked at, so
  // this suits codes that come from filesystem calls on a POSIX system.
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOTDIR: return "NotADirectory";
    default: return "Other";
  }
}

// The first failure of the digest-and-magic validation of a full-size file.
Status validate_full_size(const std::string& name, const std::filesystem::path& path, const ManifestOverrides& manifest) {
  // The size and digest to compare with come from the manifest, so a name without an entry fails
  // before the file is touched. The magic check comes last and sees a file that has already
  // matched its digest.
  auto trusted = trusted_whisper_model(name, manifest);
  if (!trusted) return std::unexpected(Error("model is absent from the trusted manifest", ErrorKind::InvalidData));
  if (auto ok = common::verify_downloaded_artifact(path, {trusted->size, trusted->sha256}); !ok) return ok;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream says only that opening failed, so the reason is taken from errno, which a later
    // library call could overwrite.
    return std::unexpected(Error(fmt::format("Failed to open model file: {}", std::strerror(errno)), ErrorKind::Io));
  }
  unsigned char header[8];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // Four bytes would do for the magic number, but eight are required, so a file of seven bytes or
  // fewer ends here.
  if (in.gcount() != static_cast<std::streamsize>(sizeof header)) {
    return std::unexpected(Error("Failed to read model file header: failed to fill whole buffer", ErrorKind::Io));
  }
  // Builds the number with the first byte lowest, whatever the machine's byte order. A file
  // starting with the characters GGUF has bytes 47 47 55 46 and gives 0x46554747. Each byte is
  // widened to 32 bits before its shift, so the shift by 24 cannot run into a sign bit.
  const uint32_t magic = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  // The six values are three magic numbers, each in both byte orders, so a file passes whichever
  // way round its four bytes were written.
  switch (magic) {
    case 0x67676D6C:
    case 0x6C6D6767:
    case 0x67676D66:
    case 0x666D6767:
    case 0x46554747:
    case 0x47475546: return {};
    default:
      // The four bytes may be anything, so they go through utf8_lossy before they become part of a
      // message.
      return std::unexpected(Error(fmt::format("Invalid model file: missing GGML/GGUF magic number. Found: {}",
                                               utf8_lossy(std::string_view(reinterpret_cast<char*>(header), 4))),
                                   ErrorKind::InvalidData));
  }
}

const log::Logger kLibraryLog("app_lib::whisper_engine::whisper_cpp");

// whisper.cpp's and ggml's messages go to our logger: errors and warnings as
// such, their (chatty) information lines at debug level. A message may come in
// pieces (continuation lines keep the level of the line they continue).
void route_library_log(ggml_log_level level, const char* text, void*) {
  // Kept per thread, so that a continuation piece takes the level of the line its own thread began
  // and not that of a line another thread is writing. After a warning, a GGML_LOG_LEVEL_CONT piece
  // is logged as a warning too.
  thread_local log::Level last = log::Level::Debug;
  log::Level ours = last;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: ours = log::Level::Error; break;
    case GGML_LOG_LEVEL_WARN: ours = log::Level::Warn; break;
    case GGML_LOG_LEVEL_INFO: ours = log::Level::Debug; break;
    case GGML_LOG_LEVEL_DEBUG: ours = log::Level::Trace; break;
    default: break;  // GGML_LOG_LEVEL_CONT, NONE
  }
  // Remembered before the text is looked at, so a piece that turns out empty still sets the level
  // for the pieces after it.
  last = ours;
  std::string_view line(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) kLibraryLog.log(ours, line);
}

}  // namespace

// open_error reports only a failure to open the folder. If the listing breaks off midway, the
// names gathered so far are returned with no error, so a caller cannot tell a shortened list from
// a full one.
std::map<std::string, uint64_t> collect_file_names(const std::filesystem::path& dir, std::error_code& open_error) {
  std::map<std::string, uint64_t> files;
  std::filesystem::directory_iterator it(dir, open_error);
  if (open_error) return files;
  // The error-code form of increment is used because the plain ++ throws when the next entry
  // cannot be read.
  for (std::error_code ec; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code size_ec;
    // One entry whose size cannot be read, such as a link to a file that is gone, is skipped
    // without ending the scan.
    const uint64_t size = it->file_size(size_ec);
    if (size_ec) continue;
    files[utf8_lossy(it->path().filename().string())] = size;
  }
  return files;
}

// Everything starts empty: no context, no name and no cached models. Until the cache is filled,
// load_model and delete_model answer "not found" for every name.
WhisperEngine::WhisperEngine(std::filesystem::path models_dir, ManifestOverrides manifest)
    : models_dir_(std::move(models_dir)),
      manifest_(std::move(manifest)),
      current_context_(std::make_shared<runtime::RwLock<std::optional<Context>>>()),
      current_model_name_(std::make_shared<runtime::RwLock<std::optional<std::string>>>()),
      available_models_(std::make_shared<runtime::RwLock<ModelMap>>()),
      short_audio_active_(std::make_shared<runtime::RwLock<bool>>(false)),
      short_audio_warning_shown_(std::make_shared<runtime::RwLock<bool>>(false)),
      transcription_count_(std::make_shared<runtime::RwLock<uint64_t>>(0)),
      active_downloads_(std::make_shared<runtime::RwLock<DownloadMap>>()) {}

void WhisperEngine::set_library_log_environment() {
  for (const char* name : {"GGML_METAL_LOG_LEVEL", "WHISPER_LOG_LEVEL"}) {
    const char* value = std::getenv(name);
    // The last argument of setenv allows overwriting, so a variable already set to another value,
    // such as "0", is changed to "1" as well.
    if (value == nullptr || std::string_view(value) != "1") ::setenv(name, "1", 1);
  }
}

Result<std::shared_ptr<WhisperEngine>> WhisperEngine::new_with_models_dir(std::optional<std::filesystem::path> models_dir,
                                                                         ManifestOverrides manifest) {
  set_library_log_environment();
  static std::once_flag routed;
  // whisper.cpp keeps one log callback for the whole process, so the first engine installs it and
  // later engines find it in place.
  std::call_once(routed, [] { whisper_log_set(route_library_log, nullptr); });
  std::filesystem::path dir;
  if (models_dir) {
    dir = *models_dir;
  } else {
    kLog.warn("WhisperEngine: No models directory provided, using fallback path");
    // The home folder stands in when no data folder is known; the same two subfolders are appended
    // in either case.
    auto base = paths::data_dir();
    if (!base) base = paths::home_dir();
    if (!base) return std::unexpected(Error("Could not find system data directory", ErrorKind::NotFound));
    dir = *base / "Pelko" / "models";
  }
  kLog.info("WhisperEngine using models directory: {}", dir.string());
  kLog.info("Debug mode: {}", false);
  kLog.info("Vulkan feature enabled - attempting GPU acceleration");
  kLog.info("Hardware acceleration support: {}", "enabled");
  kLog.info("Vulkan GPU support: {}", "enabled");
  // The constructor is private, which std::make_shared could not reach, so the object is created
  // with new inside this member.
  return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(dir), std::move(manifest)));
}

// Works from the catalogue's rows, not from the files found, so files that no row names do not
// appear. A folder that cannot be opened is logged and then treated as empty: the call still
// succeeds, with each model Missing or Downloading.
Result<std::vector<ModelInfo>> WhisperEngine::discover_models() {
  std::error_code open_error;
  auto files = collect_file_names(models_dir_, open_error);
  if (open_error) {
    kLog.warn("Whisper: read_dir({}) failed: {} (kind={}, os={})", models_dir_.string(), open_error.message(),
              kind_name(open_error), open_error.value());
  }

  // A download writes beside the model's file, so while it runs the file is
  // absent (or the old one): such a model shows the download's progress.
  const std::set<std::string> downloading_now = active_downloads();

  std::vector<ModelInfo> records;
  for (const auto& row : whisper_model_catalog()) {
    const std::string name(row.name), file_name(row.file_name);
    ModelInfo info{name, models_dir_ / file_name, row.size_mb, std::string(row.accuracy), std::string(row.speed),
                   ModelStatus::missing(), std::string(row.description)};
    auto it = files.find(file_name);
    if (it == files.end() && downloading_now.contains(name)) {
      uint8_t progress = 0;
      {
        // The read lock ends with this block. It must not be held any longer, because the same
        // function later locks the cache for writing.
        auto cache = available_models_->read();
        if (auto c = cache->find(name); c != cache->end()) {
          if (auto* d = std::get_if<ModelStatus::Downloading>(&c->second.status.value)) progress = d->progress;
        }
      }
      info.status = ModelStatus::downloading(progress);
    } else if (it != files.end()) {
      const uint64_t file_size = it->second;
      const uint64_t file_mb = file_size / kMiB;
      // A file counts as full-size from 90% of the catalogue size, rounded down: a size_mb of 75
      // gives 67.5 and so a minimum of 67. The exact size is left to validate_full_size.
      const auto min_mb = static_cast<uint64_t>(static_cast<double>(row.size_mb) * 0.9);
      if (file_size < 2 * kMiB || file_mb < min_mb) {
        // A file under 1 MiB gives file_mb 0 and keeps the Missing status it started with. One of
        // 1.5 MiB gives 1 and becomes Downloading or Corrupted.
        if (file_mb > 0) {
          std::optional<uint8_t> downloading;
          {
            auto cache = available_models_->read();
            if (auto c = cache->find(name); c != cache->end()) {
              if (auto* d = std::get_if<ModelStatus::Downloading>(&c->second.status.value)) downloading = d->progress;
            }
          }
          // A small file is not called corrupted while the cache says Downloading; the last known
          // percentage is carried into the new record, since the cache is about to be replaced.
          if (downloading) {
            kLog.debug("Model {} appears to be downloading ({} MB so far, {}% complete)", file_name, file_mb, *downloading);
            info.status = ModelStatus::downloading(*downloading);
          } else {
            kLog.warn("Model file {} exists but is corrupted ({} MB, expected ~{} MB)", file_name, file_mb, row.size_mb);
            // The minimum is handed over in bytes: 67 becomes 70,254,592.
            info.status = ModelStatus::corrupted(file_size, min_mb * kMiB);
          }
        }
      } else if (auto valid = validate_full_size(name, info.path, manifest_); valid) {
        info.status = ModelStatus::available();
      } else {
        kLog.warn("Model file {} has correct size but appears corrupted (failed validation)", file_name);
        // Here file_size may well exceed the stated minimum, because it was the manifest, digest
        // or magic check that failed and not the 90% test.
        info.status = ModelStatus::corrupted(file_size, min_mb * kMiB);
      }
    }
    records.push_back(std::move(info));
  }

  {
    // Clearing and refilling under a single write lock keeps readers from seeing an empty or
    // half-filled cache.
    auto cache = available_models_->write();
    cache->clear();
    for (const auto& r : records) cache->emplace(r.name, r);
  }

  std::string detected;
  for (const auto& r : records) {
    if (std::holds_alternative<ModelStatus::Missing>(r.status.value)) continue;
    if (!detected.empty()) detected += ", ";
    detected += r.name + "=" + r.status.debug();
  }
  kLog.info("Whisper discover_models: dir={} | detected(non-missing)=[{}] | total_catalog={}", models_dir_.string(),
            detected, records.size());
  return records;
}

Status WhisperEngine::load_model(const std::string& model_name) {
  std::lock_guard serial(load_mu_);
  // Held until the load has ended, because info refers to an entry inside the map. A
  // discover_models or delete_model that wants to write the cache waits until then, and code
  // called from here must not ask for the write lock.
  auto models = available_models_->read();
  auto it = models->find(model_name);
  if (it == models->end()) return std::unexpected(Error(fmt::format("Model {} not found", model_name), ErrorKind::NotFound));
  const ModelInfo& info = it->second;
  // The lambda captures by reference, so it may run only during this call and must not be kept for
  // later.
  return speech_engine::swap_in_model(*this, model_name, info.status, {"Model", "model", kLog},
                                      [&] { return load_context(model_name, info.path); });
}

// Nothing is stored until whisper.cpp has returned a context, so each failure exit leaves the
// engine's context and name as they were on entry.
Status WhisperEngine::load_context(const std::string& model_name, const std::filesystem::path& file) {
  const audio::HardwareProfile& profile = audio::hardware_profile();
  // The beam size and thread count serve the closing log line only; context_params takes neither.
  // The thread count is capped at eight: 4 cores give 4, 16 cores give 8.
  const int beam_size = 2;
  const int threads = std::min<int>(profile.cpu_cores, 8);
  kLog.info("Whisper acceleration decision: compiled_backend={} runtime_detected_gpu={} use_gpu={} flash_attn={} gpu_device={}",
            kCompiledBackend, audio::to_string(profile.gpu_type), "true", "false", "0");

  const std::string path = utf8_lossy(file.string());
  auto fail = [&](std::string why) {
    return std::unexpected(Error(fmt::format("Failed to load model {}: {}", model_name, why)));
  };
  // c_str() would end at the first null byte, and whisper.cpp would then open a different, shorter
  // path.
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    return fail(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul));
  }
  // whisper.cpp takes some damaged files for whole models; they never reach it.
  if (auto structure = check_model_file(file); !structure) {
    kLog.warn("Model file {} refused before loading: {}", file.string(), structure.error().long_form());
    // The caller gets the same text as when whisper.cpp returns no context; the precise reason
    // goes to the log.
    return fail("Failed to create a new whisper context.");
  }

  // For the log only: the device found here is not passed on to the context parameters.
  if (auto device = accelerator_device()) {
    kLog.info("Whisper runs on the Vulkan device {}", *device);
  } else {
    kLog.info("No usable Vulkan device - Whisper runs on the CPU");
  }
  const whisper_context_params params = context_params();
  // The _no_state variant loads the model without a decoding state, so a state has to be created
  // separately before decoding.
  whisper_context* raw = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (!raw) return fail("Failed to create a new whisper context.");
  // From here whisper_free runs when the last holder lets go, so a holder of a copy keeps the
  // model alive past an unload. The two stores below each take and release their own lock, context
  // first.
  Context context(raw, whisper_free);

  *current_context_->write() = std::move(context);
  *current_model_name_->write() = model_name;
  kLog.info("Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: {})", model_name,
            kBackendDescription, audio::to_string(profile.performance_tier), beam_size, threads);
  return {};
}

bool WhisperEngine::unload_model() {
  // Held to the end of the function, so no new context can be stored between emptying this one and
  // clearing the name.
  auto context = current_context_->write();
  // Moving out of an optional leaves it engaged, holding an empty pointer. Without the nullopt
  // assignment that follows, is_model_loaded would go on answering true.
  std::optional<Context> taken = std::move(*context);
  *context = std::nullopt;
  const bool had = taken.has_value();
  taken.reset();  // the context is freed here unless a decoding state still holds it
  if (had) kLog.info("\xF0\x9F\x93\x89Whisper model unloaded");
  *current_model_name_->write() = std::nullopt;
  return had;
}

bool WhisperEngine::is_model_loaded() const { return current_context_->read()->has_value(); }

// Returns a copy made under the read lock, which stays valid for the caller after an unload or
// another load.
std::optional<std::string> WhisperEngine::get_current_model() const { return *current_model_name_->read(); }

}  // namespace pelko::whisper_engine

namespace pelko::whisper_engine {

Result<std::string> WhisperEngine::delete_model(const std::string& model_name) {
  kLog.info("Attempting to delete model: {}", log::untrusted(model_name));
  // The entry is copied so that the lock can be released before the slow file work; a reference
  // could dangle once discover_models rebuilds the cache.
  std::optional<ModelInfo> record;
  {
    auto models = available_models_->read();
    if (auto it = models->find(model_name); it != models->end()) record = it->second;
  }
  if (!record) return fail(fmt::format("Model '{}' not found", model_name), ErrorKind::NotFound);
  kLog.info("Model '{}' has status: {}", model_name, record->status.debug());

  bool corrupted = false;
  std::string result;
  if (auto* c = std::get_if<ModelStatus::Corrupted>(&record->status.value)) {
    kLog.info("Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", model_name, c->file_size,
              c->expected_min_size);
    corrupted = true;
    result = fmt::format("Successfully deleted corrupted model '{}'", model_name);
  } else if (record->status.is_available()) {
    kLog.info("Deleting available model '{}' (for cleanup)", model_name);
    result = fmt::format("Successfully deleted model '{}'", model_name);
  } else {
    // Missing and Downloading models end up here, before the file is touched.
    return fail(fmt::format("Can only delete corrupted or available models. Model '{}' has status: {}", model_name,
                            record->status.debug()),
                ErrorKind::InvalidData);
  }

  // The file is removed with no lock held; a loaded model stays loaded (its
  // weights are in memory).
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed. When nothing is there, the call goes on to mark the model Missing and
  // reports success.
  if (!std::filesystem::exists(std::filesystem::symlink_status(record->path, ec))) {
    kLog.warn("Whisper model file does not exist; nothing to delete");
  } else if (!std::filesystem::remove(record->path, ec) && ec) {
    // Failure needs both a false return and an error code. A file that vanished after the check
    // gives false without an error and counts as deleted. On failure the cached status stays
    // unchanged.
    return fail(fmt::format("Failed to delete file '{}': {}", record->path.string(), ec.message()), ErrorKind::Io);
  } else {
    if (corrupted) {
      kLog.info("Successfully deleted corrupted file: {}", record->path.string());
    } else {
      kLog.info("Successfully deleted available model file: {}", record->path.string());
    }
  }
  {
    auto models = available_models_->write();
    // The entry is looked up again because the lock was released in between and the cache may have
    // been rebuilt since.
    if (auto it = models->find(model_name); it != models->end()) it->second.status = ModelStatus::missing();
  }
  return result;
}

}  // namespace pelko::whisper_engine
