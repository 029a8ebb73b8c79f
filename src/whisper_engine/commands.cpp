/*
 * Carries out the Whisper commands on a slot that may or may not hold an engine yet. Most commands
 * take the engine from the slot, fail with a fixed text when there is none, and otherwise pass the
 * call on and put a prefix before the engine's error. Listing models and opening the folder also
 * work from the slot's models folder alone. Downloads and loads report their course through events
 * as well as through the returned result.
 */
#include "whisper_engine/commands.hpp"

#include <algorithm>

#include "platform/base/log.hpp"
#include "whisper_engine/catalog.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::commands");

constexpr uint64_t kScanMinimumBytes = 1048576;

// An exception from the emitter is logged and dropped here, so a lost event changes neither the
// command's result nor the download that is reporting progress.
void send(const EmitEvent& emit, const char* event, const nlohmann::ordered_json& payload) {
  try {
    emit(event, payload);
  } catch (const std::exception& e) {
    kLog.error("Failed to emit {} event: {}", event, e.what());
  }
}

}  // namespace

// The overrides are moved into the factory, which keeps them with the slot, so an engine built
// later still gets them.
WhisperSlot::WhisperSlot(ManifestOverrides manifest)
    : EngineSlot([manifest = std::move(manifest)](std::optional<std::filesystem::path> models_dir) {
        return WhisperEngine::new_with_models_dir(std::move(models_dir), manifest);
      }) {}

// Call this before whisper_init, because the engine receives its folder when it is built.
void set_models_directory(WhisperSlot& slot, const std::filesystem::path& app_data_dir) {
  const auto folder = app_data_dir / "models";
  std::error_code ec;
  // A failed existence check also gives false and leads to the creation attempt, which sets ec
  // anew. Only a failed creation therefore leaves the folder unset.
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      kLog.error("Failed to create models directory: {}", ec.message());
      return;
    }
  }
  kLog.info("Models directory set to: {}", folder.string());
  slot.set_models_dir(folder);
}

Result<void> whisper_init(WhisperSlot& slot) {
  auto filled = slot.create_engine();
  if (!filled) return fail("Failed to initialize whisper engine: " + filled.error().long_form());
  return {};
}

Result<std::vector<ModelInfo>> scan_models_directory(WhisperSlot& slot) {
  auto folder = slot.models_dir();
  if (!folder) return fail(std::string("Models directory not initialized"));
  kLog.info("Scanning for Whisper models in: {}", folder->string());
  std::vector<ModelInfo> records;
  size_t available = 0;
  for (const auto& row : whisper_model_catalog()) {
    ModelInfo info{std::string(row.name), *folder / row.file_name, row.size_mb, std::string(row.accuracy),
                   std::string(row.speed), ModelStatus::missing(), std::string(row.description)};
    std::error_code ec;
    // The order of the tests matters. On failure file_size returns the largest possible value,
    // which would pass the size comparison, so ec is tested after it and the model stays Missing.
    if (std::filesystem::is_regular_file(info.path, ec) && std::filesystem::file_size(info.path, ec) >= kScanMinimumBytes && !ec) {
      info.status = ModelStatus::available();
      ++available;
    }
    // Missing models are added too, so the list has one record for each catalogue row, in
    // catalogue order.
    records.push_back(std::move(info));
  }
  kLog.info("Found {} downloaded Whisper models", available);
  return records;
}

Result<nlohmann::ordered_json> whisper_get_available_models(WhisperSlot& slot) {
  auto engine = slot.engine();
  std::vector<ModelInfo> records;
  if (engine) {
    auto found = engine->discover_models();
    if (!found) return fail("Failed to discover models: " + found.error().long_form());
    records = std::move(*found);
  } else {
    kLog.info("Whisper engine not initialized, scanning models directory directly");
    auto scanned = scan_models_directory(slot);
    if (!scanned) return fail(scanned.error());
    records = std::move(*scanned);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    auto json = r.to_json();
    // One record that cannot be converted fails the whole listing; no partial list is returned.
    if (!json) return fail(json.error().long_form());
    list.push_back(std::move(*json));
  }
  return list;
}

Result<bool> whisper_has_available_models(WhisperSlot& slot) {
  auto engine = slot.engine();
  // An empty slot is an ordinary "no" here, not an error, and the folder is not scanned, so this
  // can answer false while the listing shows an Available model.
  if (!engine) return false;
  auto found = engine->discover_models();
  if (!found) return fail("Failed to discover models: " + found.error().long_form());
  return std::any_of(found->begin(), found->end(), [](const ModelInfo& r) { return r.status.is_available(); });
}

void run_whisper_startup(WhisperSlot& slot) {
  // A failed initialization does not end the start-up task, since the listing below can work with
  // an empty slot.
  if (auto init = whisper_init(slot); !init) kLog.error("Failed to initialize Whisper engine on startup: {}", init.error());
  (void)whisper_get_available_models(slot);
}

Result<void> whisper_download_model(WhisperSlot& slot, const EmitEvent& emit, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  // The emitter is captured by reference, which holds because the reporter is used for a download
  // that ends before this function returns. A reporter kept for longer would need its own copy.
  auto reporter = [&emit, model_name](uint8_t percent) {
    kLog.info("Download progress for {}: {}%", log::untrusted(model_name), percent);
    nlohmann::ordered_json payload;
    payload["modelName"] = model_name;
    payload["progress"] = percent;
    send(emit, "model-download-progress", payload);
  };
  auto downloaded = engine->download_model(model_name, reporter);
  if (downloaded) {
    send(emit, "model-download-complete", {{"modelName", model_name}});
    return {};
  }
  // The event carries the engine's bare text, while the returned error puts "Failed to download
  // model: " before it. whisper_load_model differs: its event and its error share the prefixed
  // text.
  const std::string text = downloaded.error().message();
  nlohmann::ordered_json payload;
  payload["modelName"] = model_name;
  payload["error"] = text;
  send(emit, "model-download-error", payload);
  return fail("Failed to download model: " + text);
}

Result<void> whisper_cancel_download(WhisperSlot& slot, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  // No outcome is taken from the engine, so with a filled slot the command reports success whether
  // or not that model was downloading.
  engine->cancel_download(model_name);
  return {};
}

Result<std::string> whisper_delete_corrupted_model(WhisperSlot& slot, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  auto deleted = engine->delete_model(model_name);
  if (!deleted) return fail("Failed to delete model: " + deleted.error().long_form());
  return *deleted;
}

Result<std::string> whisper_get_models_directory(WhisperSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  // A path can hold bytes that are not valid UTF-8, which JSON text cannot carry, so the
  // conversion may alter such a name.
  return utf8_lossy(engine->models_dir().string());
}

Result<bool> whisper_is_model_loaded(WhisperSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  return engine->is_model_loaded();
}

Result<std::optional<std::string>> whisper_get_current_model(WhisperSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  // An empty optional is a successful answer and differs from the error given for an empty slot.
  return engine->get_current_model();
}

Result<void> open_models_folder(WhisperSlot& slot, const FolderOpener& opener) {
  auto folder = slot.models_dir();
  if (!folder) return fail(std::string("Models directory not initialized"));
  std::error_code ec;
  if (!std::filesystem::exists(*folder, ec)) {
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail("Failed to create directory: " + ec.message());
  }
  if (auto opened = opener(*folder); !opened) return fail("Failed to open folder: " + opened.error().long_form());
  kLog.info("Opened models folder: {}", folder->string());
  return {};
}

Result<void> whisper_load_model(WhisperSlot& slot, const EmitEvent& emit, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  // Sent only after the slot check, so an interface that shows a loading state on this event gets
  // a completed or failed event once load_model returns.
  send(emit, "model-loading-started", {{"modelName", model_name}});
  auto loaded = engine->load_model(model_name);
  if (loaded) {
    send(emit, "model-loading-completed", {{"modelName", model_name}});
    return {};
  }
  std::string message = "Failed to load model: " + loaded.error().long_form();
  nlohmann::ordered_json payload;
  payload["modelName"] = model_name;
  payload["error"] = message;
  send(emit, "model-loading-failed", payload);
  return fail(message);
}

Result<std::string> whisper_validate_model_ready(WhisperSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  if (engine->is_model_loaded()) {
    // The loaded state and the name come from two separate calls. If the model is unloaded between
    // them the name is empty, and the search below takes over instead of returning no name.
    if (auto name = engine->get_current_model()) return *name;
  }
  auto records = engine->discover_models();
  if (!records) return fail("Failed to discover models: " + records.error().long_form());
  for (const auto& r : *records) {
    if (!r.status.is_available()) continue;
    // Only the first Available model is tried. With tiny missing and base and small Available,
    // base is loaded; if that fails, the command fails and small is not attempted. No loading
    // events are sent from here.
    if (auto loaded = engine->load_model(r.name); !loaded) {
      return fail("Failed to load model " + r.name + ": " + loaded.error().long_form());
    }
    return r.name;
  }
  return fail(std::string("No Whisper models are available. Please download a model to enable transcription."));
}

Result<std::string> whisper_transcribe_audio(WhisperSlot& slot, std::span<const float> samples,
                                             const std::optional<std::string>& language) {
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Whisper engine not initialized"));
  auto text = engine->transcribe_audio(samples, language);
  if (!text) return fail("Transcription failed: " + text.error().long_form());
  return *text;
}

}  // namespace pelko::whisper_engine
