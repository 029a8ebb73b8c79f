#pragma once
// The object through which the program uses the Parakeet speech model: the
// models folder (one sub-folder per catalogue model), the status of each model
// from its files (every file checked against the pinned manifest), at most one
// loaded model, serialised transcription, and the bookkeeping the download,
// cancel and delete operations share.
//
// Operations block while they run (hashing, model loading and decoding occupy
// the calling thread): call them from a task of the runtime. Engines share
// nothing; the process keeps one in the slot of commands.hpp.
//
// Locks, always taken in this order (an operation holding one takes only later
// ones): cancel_download_flag, active_downloads, available_models,
// current_model, current_model_name. A transcription holds current_model for
// writing, so transcriptions never overlap and loading, unloading and
// is_model_loaded wait for a running one. Discovery holds active_downloads for
// reading through its whole scan; a load holds available_models for reading
// through its whole run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parakeet_engine/catalog.hpp"
#include "parakeet_engine/model.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/sync.hpp"
#include "speech_engine/model_status.hpp"
#include "speech_engine/speech_engine.hpp"

namespace pelko::parakeet_engine {

using speech_engine::ModelStatus;

struct ParakeetModelInfo {
  std::string name;
  std::filesystem::path path;  // the model's folder, whether or not it exists
  uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::Int8;
  std::string speed;
  ModelStatus status;
  std::string description;

  // Keys in field order; fails with "path contains invalid UTF-8 characters".
  Result<nlohmann::ordered_json> to_json() const;
};

using ParakeetModelMap = std::map<std::string, ParakeetModelInfo>;

// Checks every file of a model folder against the manifest under the folder's
// own name: the int8 layout when "encoder-model.int8.onnx" is there, else the
// FP32 layout when "encoder-model.onnx" is, else "No ONNX model files found".
// Fails with "Invalid Parakeet model directory" for a folder without a usable
// name, "Artifact is absent from the trusted manifest", or the first failure
// of the size-and-digest check against the pinned manifest with `manifest`
// over it. Only reads.
Status validate_parakeet_model_dir(const std::filesystem::path& model_dir, const ParakeetManifestOverride& manifest = {});

// What the download reports as data arrives (MB: 1,048,576 bytes).
struct ParakeetDownloadProgress {
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;
  uint8_t progress = 0;  // whole-model percentage, 0 to 100
};
using DownloadProgressCallback = std::function<void(const ParakeetDownloadProgress&)>;

// The download's limits; tests shorten them.
struct DownloadLimits {
  std::chrono::milliseconds connect{30'000};
  // The longest wait for the next piece of a body.
  std::chrono::milliseconds stall{30'000};
  // One request, from connecting until its body has been read.
  std::chrono::milliseconds request{3'600'000};
};

class ParakeetEngine final : public speech_engine::SpeechEngine {
 public:
  std::string_view name() const override { return "Parakeet"; }
  bool reports_segments() const override { return false; }
  // models_dir = <folder>/parakeet, or <user data folder (else home)>/Pelko/models/parakeet
  // without a folder ("Could not find system data directory" when neither is
  // known). The folder is created when missing; nothing is scanned.
  // The engine checks and downloads files by the pinned manifest with
  // `manifest` over it (tests only; see ParakeetFileOverride).
  static Result<std::shared_ptr<ParakeetEngine>> new_with_models_dir(std::optional<std::filesystem::path> folder,
                                                                     ParakeetManifestOverride manifest = {});

  const std::filesystem::path& models_dir() const override { return models_dir_; }

  // The catalogue models in catalogue order with their status: Downloading
  // (progress 0) while a download of it runs, Missing when a required int8
  // file is absent, Available when the folder validates, else Corrupted.
  // Replaces the cache. Never fails on a model folder's problems.
  Result<std::vector<ParakeetModelInfo>> discover_models();

  // Loads a model whose cached status is Available. A different loaded model
  // is unloaded first; when the new one then fails to build, none is loaded.
  Status load_model(const std::string& model_name) override;
  // True when a model was loaded and has been dropped.
  bool unload_model() override;
  bool is_model_loaded() const override;
  std::optional<std::string> get_current_model() const override;

  // Transcribes 16 kHz mono samples with the loaded model.
  Result<std::string> transcribe_audio(std::vector<float> samples);
  // transcribe_audio; Parakeet has no language choice and reports no segments.
  Result<speech_engine::Recognition> recognize(std::vector<float> samples,
                                               const std::optional<std::string>& language) override;

  // Downloads every missing file of a catalogue model into its folder,
  // resuming partial files, and verifies each file and then the folder.
  // The callback runs on the calling thread, never after the call returns.
  // Every failure is one message (see download.cpp).
  Status download_model(const std::string& model_name, const DownloadProgressCallback& on_progress = {});
  // Stops a download of the model (at once, also in the middle of a wait for
  // data), waits until it has ended and taken back what it wrote, and marks
  // the model Missing. Never fails.
  void cancel_download(const std::string& model_name) override;
  // Deletes the folder of an Available or Corrupted model and marks it
  // Missing; the loaded model stays loaded. Gives the success message.
  Result<std::string> delete_model(const std::string& model_name) override;

  // Sets the cached status of a model that has a record; false when it has none.
  // Gives the old status through `old_status`.
  bool reset_status(const std::string& model_name, const ModelStatus& status, ModelStatus* old_status = nullptr);
  std::optional<ParakeetModelInfo> cached_model(const std::string& model_name) const;

  void set_download_limits(DownloadLimits limits);

 private:
  ParakeetEngine(std::filesystem::path models_dir, ParakeetManifestOverride manifest);

  // Builds the model from its folder and stores it with its name (the
  // engine's part of load_model).
  Status load_files(const std::string& model_name, const std::filesystem::path& folder,
                    QuantizationType quantization);

  struct DownloadRun;
  class Download;
  friend class Download;

  std::shared_ptr<DownloadRun> find_run(const std::string& model_name);
  std::shared_ptr<std::mutex> folder_lock(const std::string& model_name);
  void set_status(const std::string& model_name, const ModelStatus& status);

  std::filesystem::path models_dir_;
  ParakeetManifestOverride manifest_;
  std::shared_ptr<runtime::RwLock<std::optional<std::string>>> cancel_download_flag_;
  // Model name -> the id of the download that registered it.
  std::shared_ptr<runtime::RwLock<std::map<std::string, uint64_t>>> active_downloads_;
  std::shared_ptr<runtime::RwLock<ParakeetModelMap>> available_models_;
  std::shared_ptr<runtime::RwLock<std::unique_ptr<ParakeetModel>>> current_model_;
  std::shared_ptr<runtime::RwLock<std::optional<std::string>>> current_model_name_;

  // Downloads under way by model name, and one lock per model folder that a
  // download holds while it works in the folder, so that two downloads of
  // one model never write the same files at once.
  std::mutex runs_mu_;
  std::map<std::string, std::shared_ptr<DownloadRun>> runs_;
  std::map<std::string, std::shared_ptr<std::mutex>> folder_locks_;
  uint64_t next_run_id_ = 1;
  DownloadLimits limits_;
};

}  // namespace pelko::parakeet_engine
