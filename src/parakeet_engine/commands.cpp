/*
 * Runs the Parakeet commands by taking the engine from the slot, calling it, and turning its
 * errors into text for the interface. The models folder has to be set before parakeet_init() for
 * the engine to be built on it, and the engine commands need that engine. Loading and downloading
 * also report through events, which are sent on the caller's thread around the engine call. First
 * downloads and retries share download_steps(), so both produce the same events and errors.
 */
#include "parakeet_engine/commands.hpp"

#include <algorithm>

#include "platform/base/log.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

const log::Logger kLog("app_lib::parakeet_engine::commands");

const std::string kNotInitialized = "Parakeet engine not initialized";

// Sends an event; a failed emission is logged and changes nothing else.
void send(const EmitEvent& emit, const char* event, const ordered& payload, const char* log_name = nullptr) {
  // An exception from the emitter must not escape, or a broken listener would abort a load or
  // download that is otherwise fine.
  try {
    emit(event, payload);
  } catch (const std::exception& e) {
    kLog.error("Failed to emit {} event: {}", log_name ? log_name : event, e.what());
  }
}

Result<void> download_steps(const std::shared_ptr<ParakeetEngine>& engine, const EmitEvent& emit,
                            const std::string& model_name, const std::function<void()>& on_complete) {
  // The callback holds `emit` by reference and so must not be used after this function returns.
  auto emit_progress = [&emit, model_name](const ParakeetDownloadProgress& p) {
    kLog.info("Parakeet download progress for {}: {:.1f} MB / {:.1f} MB ({:.1f} MB/s) - {}%", model_name,
              p.downloaded_mb, p.total_mb, p.speed_mbps, p.progress);
    ordered payload;
    payload["modelName"] = model_name;
    payload["progress"] = p.progress;
    payload["downloaded_bytes"] = p.downloaded_bytes;
    payload["total_bytes"] = p.total_bytes;
    payload["downloaded_mb"] = p.downloaded_mb;
    payload["total_mb"] = p.total_mb;
    payload["speed_mbps"] = p.speed_mbps;
    // At 99 the status is "downloading", at 100 "completed". This is still only a progress report;
    // the separate complete event waits until download_model() has returned success.
    payload["status"] = p.progress == 100 ? "completed" : "downloading";
    send(emit, "parakeet-model-download-progress", payload, "parakeet download progress");
  };
  // Discovery refreshes the engine's records first, but its failure does not stop the download.
  if (auto found = engine->discover_models(); !found) {
    kLog.warn("Failed to discover models before download: {}", found.error().message());
  }
  auto downloaded = engine->download_model(model_name, emit_progress);
  if (downloaded) {
    send(emit, "parakeet-model-download-complete", ordered{{"modelName", model_name}}, "parakeet download complete");
    kLog.info("Parakeet model download complete - updating tray menu");
    // The callback is optional, and calling an empty std::function would throw.
    if (on_complete) on_complete();
    return {};
  }
  // The event carries the engine's bare message, while the returned error puts a prefix before it.
  const std::string message = downloaded.error().message();
  ordered payload;
  payload["modelName"] = model_name;
  payload["error"] = message;
  send(emit, "parakeet-model-download-error", payload, "parakeet download error");
  return fail("Failed to download Parakeet model: " + message);
}

}  // namespace

// The factory given to the base class keeps its own copy of the manifest, because engines are made
// later than the slot.
ParakeetSlot::ParakeetSlot(ParakeetManifestOverride manifest)
    : EngineSlot([manifest = std::move(manifest)](std::optional<fs::path> models_dir) {
        return ParakeetEngine::new_with_models_dir(std::move(models_dir), manifest);
      }) {}

void set_parakeet_models_directory(ParakeetSlot& slot, const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / "models";
  std::error_code ec;
  // An error while looking counts as "not there"; create_directories() then sets `ec` afresh, so
  // only its outcome decides.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      kLog.error("Failed to create models directory: {}", ec.message());
      return;
    }
  }
  kLog.info("Parakeet models directory set to: {}", dir.string());
  // Reached only when the folder exists or was created, so a failure above leaves the slot's
  // folder as it was.
  slot.set_models_dir(dir);
}

Result<void> parakeet_init(ParakeetSlot& slot) {
  auto filled = slot.create_engine();
  if (!filled) return fail("Failed to initialize Parakeet engine: " + filled.error().long_form());
  return {};
}

Result<nlohmann::ordered_json> parakeet_get_available_models(ParakeetSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  auto records = engine->discover_models();
  if (!records) return fail("Failed to discover Parakeet models: " + records.error().message());
  ordered list = ordered::array();
  for (const auto& r : *records) {
    auto j = r.to_json();
    // One record that cannot be converted fails the whole answer; no partial list is returned.
    if (!j) return fail(j.error().message());
    list.push_back(std::move(*j));
  }
  return list;
}

Result<bool> parakeet_has_available_models(ParakeetSlot& slot) {
  auto engine = slot.engine();
  // Having no engine is an ordinary "no" here, not an error as in the neighbouring commands.
  if (!engine) return false;
  auto records = engine->discover_models();
  if (!records) return fail("Failed to discover Parakeet models: " + records.error().message());
  return std::any_of(records->begin(), records->end(), [](const auto& r) { return r.status.is_available(); });
}

Result<std::string> parakeet_validate_model_ready(ParakeetSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  if (engine->is_model_loaded()) {
    // The loaded flag and the name are two separate questions to the engine. If the name is absent
    // by the second, the search below goes ahead as if nothing were loaded.
    if (auto name = engine->get_current_model()) return *name;
  }
  auto records = engine->discover_models();
  if (!records) return fail("Failed to discover Parakeet models: " + records.error().message());
  // Points into `records`, which therefore has to stay alive and unchanged until the name is
  // returned.
  const ParakeetModelInfo* chosen = nullptr;
  for (const auto& r : *records) {
    if (!r.status.is_available()) continue;
    if (r.quantization == QuantizationType::Int8) {
      chosen = &r;
      break;
    }
    // Keeps the first available model of another kind as a reserve while the search for Int8 goes
    // on. With an available FP32, a missing Int8 and an available Int8 in that order, the FP32 is
    // held first, the second is skipped and the third replaces it and ends the loop.
    if (!chosen) chosen = &r;
  }
  if (!chosen) {
    return fail(std::string("No Parakeet models are available. Please download a model to enable fast transcription."));
  }
  if (auto loaded = engine->load_model(chosen->name); !loaded) {
    return fail(fmt::format("Failed to load Parakeet model {}: {}", chosen->name, loaded.error().message()));
  }
  return chosen->name;
}

Result<void> parakeet_load_model(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  // Sent only once an engine is known to exist, so that a "started" event is followed by either
  // "completed" or "failed".
  send(emit, "parakeet-model-loading-started", ordered{{"modelName", model_name}});
  if (auto loaded = engine->load_model(model_name); !loaded) {
    const std::string message = "Failed to load Parakeet model: " + loaded.error().message();
    ordered payload;
    payload["modelName"] = model_name;
    // Unlike the download error event, this one carries the same prefixed text that the caller
    // gets.
    payload["error"] = message;
    send(emit, "parakeet-model-loading-failed", payload);
    return fail(message);
  }
  send(emit, "parakeet-model-loading-completed", ordered{{"modelName", model_name}});
  return {};
}

Result<std::string> parakeet_transcribe_audio(ParakeetSlot& slot, std::vector<float> samples) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  // The samples are handed over by move, which spares a copy of a long recording; they are not to
  // be read afterwards.
  auto text = engine->transcribe_audio(std::move(samples));
  if (!text) return fail("Parakeet transcription failed: " + text.error().message());
  return *text;
}

Result<void> parakeet_download_model(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name,
                                     const std::function<void()>& on_complete) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  return download_steps(engine, emit, model_name, on_complete);
}

Result<void> parakeet_retry_download(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name,
                                     const std::function<void()>& on_complete) {
  kLog.info("Retrying download for: {}", log::untrusted(model_name));
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  ModelStatus old;
  // The old status is logged only when the reset reports that it took place. The result of the
  // discovery that follows is dropped, since download_steps() discovers again and logs a failure
  // there.
  if (engine->reset_status(model_name, ModelStatus::missing(), &old)) {
    kLog.info("Retry: Resetting model {} status from {} to Missing", model_name, old.debug());
  }
  (void)engine->discover_models();
  return download_steps(engine, emit, model_name, on_complete);
}

Result<void> parakeet_cancel_download(ParakeetSlot& slot, const EmitEvent& emit, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  // Cancelling comes before the event, so the interface hears of it only after the engine has been
  // told.
  engine->cancel_download(model_name);
  ordered payload;
  payload["modelName"] = model_name;
  payload["progress"] = 0;
  // The status is what sets this event apart from a download's own report at 0 percent, which says
  // "downloading".
  payload["status"] = "cancelled";
  // A failed emission is ignored without a log line, and the command still succeeds.
  try {
    emit("parakeet-model-download-progress", payload);
  } catch (const std::exception&) {
  }
  kLog.info("Parakeet download cancelled: {}", log::untrusted(model_name));
  return {};
}

Result<std::string> parakeet_delete_corrupted_model(ParakeetSlot& slot, const std::string& model_name) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  // The model's state is not examined here; any name is passed on, and the engine decides what can
  // be deleted.
  auto deleted = engine->delete_model(model_name);
  if (!deleted) return fail("Failed to delete Parakeet model: " + deleted.error().message());
  return *deleted;
}

Result<std::string> parakeet_get_models_directory(ParakeetSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  // Linux paths may hold bytes that are not UTF-8, so the path is converted before it is given out
  // as text.
  return speech_engine::utf8_lossy(engine->models_dir().string());
}

Result<bool> parakeet_is_model_loaded(ParakeetSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  return engine->is_model_loaded();
}

Result<std::optional<std::string>> parakeet_get_current_model(ParakeetSlot& slot) {
  auto engine = slot.engine();
  if (!engine) return fail(kNotInitialized);
  // An error means there is no engine; an empty value means the engine names no current model.
  return engine->get_current_model();
}

Result<void> open_parakeet_models_folder(ParakeetSlot& slot, const std::function<Status(const fs::path&)>& open) {
  // Needs only the folder, not an engine, so it works before parakeet_init() once the models
  // folder has been set.
  auto dir = slot.models_dir();
  if (!dir) return fail(std::string("Parakeet models directory not initialized"));
  const fs::path folder = *dir / "parakeet";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return fail("Failed to create directory: " + ec.message());
  }
  if (auto opened = open(folder); !opened) return fail("Failed to open folder: " + opened.error().message());
  kLog.info("Opened Parakeet models folder: {}", speech_engine::utf8_lossy(folder.string()));
  return {};
}

}  // namespace pelko::parakeet_engine
