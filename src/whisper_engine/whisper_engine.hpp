#pragma once
// The object through which the program runs Whisper models with whisper.cpp:
// the models folder, the discovered catalogue models, the loaded context and
// its name, and the bookkeeping of transcription and downloads.
//
// Operations block while they run (model loading and decoding occupy the
// calling thread): call them from a task of the runtime. Several engines may
// exist at once; they share nothing.
//
// Locks, always taken in this order: available_models, current_model_name
// (read, released before an unload), current_context, current_model_name.
// A transcription holds a read lock on current_context for its whole run, so
// an unload or the store of a new context waits for running transcriptions.
// Loads on one engine are serialised, so that once a load has finished the
// context and the name always belong to the same model.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/runtime/sync.hpp"
#include "speech_engine/speech_engine.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/decoding.hpp"
#include "whisper_engine/model_info.hpp"

struct whisper_context;

namespace pelko::common {
struct DownloadTicket;
}

namespace pelko::whisper_engine {

using ModelMap = std::map<std::string, ModelInfo>;

// One running download: its own stop request, and word of its end.
using common::DownloadTicket;
using DownloadMap = std::map<std::string, std::shared_ptr<DownloadTicket>>;

// Limits of a model download; tests shorten them.
struct DownloadLimits {
  // A transfer that receives nothing for this long ends.
  std::chrono::milliseconds stall{30'000};
  // While the percentage stands still, progress is reported this often.
  std::chrono::milliseconds progress_interval{2'000};
};

// Called with each progress report of a download (a percentage; above 100
// when the server sends more than it declared).
using ProgressReporter = std::function<void(uint8_t percent)>;

// The files of a directory listing by UTF-8 name (invalid sequences replaced by
// U+FFFD) with the sizes the listing reports; unreadable entries are skipped
// and a name met twice keeps the later size.
std::map<std::string, uint64_t> collect_file_names(const std::filesystem::path& dir, std::error_code& open_error);

// One decode's cleaned text and the byte length of each segment text that
// whisper.cpp returned, before any trimming (the callers' confidence measure).
struct WhisperTranscript {
  std::string text;
  std::vector<std::size_t> segment_bytes;
};

class WhisperEngine final : public speech_engine::SpeechEngine {
 public:
  std::string_view name() const override { return "Whisper"; }
  bool reports_segments() const override { return true; }
  // Sees that WHISPER_LOG_LEVEL and GGML_METAL_LOG_LEVEL are "1" (see
  // set_library_log_environment). Without a folder the
  // engine uses <user data folder>/Pelko/models (logged as a fallback) and fails
  // with "Could not find system data directory" when no such folder is known.
  // The folder is neither created nor scanned here.
  // The engine checks and downloads models by the pinned manifest with
  // `manifest` over it (tests only; see ManifestOverride).
  // Sets WHISPER_LOG_LEVEL and GGML_METAL_LOG_LEVEL to "1" unless they already
  // are. Writing the environment while another thread reads it can crash the
  // reader (libraries call getenv from their own threads), so the application
  // calls this once before it starts any thread; later calls then write nothing.
  static void set_library_log_environment();

  static Result<std::shared_ptr<WhisperEngine>> new_with_models_dir(std::optional<std::filesystem::path> models_dir,
                                                                    ManifestOverrides manifest = {});

  const std::filesystem::path& models_dir() const override { return models_dir_; }

  // The twelve catalogue models in catalogue order, each with its status from
  // the folder: Missing (absent, or under 1 MiB), Downloading (a small file
  // whose cached status says so), Corrupted (too small, or a full-size file
  // failing its size, digest or magic check), Available. Replaces the cache.
  Result<std::vector<ModelInfo>> discover_models();

  // Loads a model whose cached status is Available; see the texts of each
  // failure in the implementation. A different loaded model is unloaded first
  // (after the new one's status has been checked); when the new file then fails
  // to load, the engine is left empty.
  Status load_model(const std::string& model_name) override;
  // True when a context was held.
  bool unload_model() override;
  bool is_model_loaded() const override;
  std::optional<std::string> get_current_model() const override;

  // Decodes 16 kHz mono samples with the loaded model and gives the cleaned
  // text (possibly empty). `language`: none or "auto" detect it,
  // "auto-translate" detects and translates to English, any other text names
  // it (a name whisper.cpp does not know is detected instead, with a warning).
  // With a deadline, the decode is interrupted once it has passed (whisper.cpp
  // looks between encoder passes and decoder steps) and fails with an
  // ErrorKind::Timeout error.
  Result<std::string> transcribe_audio(std::span<const float> samples, const std::optional<std::string>& language,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The same decode, keeping the segments' raw lengths.
  // transcribe_segments of a recording's speech segment, with no deadline.
  Result<speech_engine::Recognition> recognize(std::vector<float> samples,
                                               const std::optional<std::string>& language) override;
  Result<WhisperTranscript> transcribe_segments(
      std::span<const float> samples, const std::optional<std::string>& language,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
      DecodeFor use = DecodeFor::Audio);

  // Downloads a catalogue model into the models folder (see download.cpp for
  // every step and failure text). The file is fetched as "ggml-<name>.bin.part",
  // checked against the pinned manifest and only then renamed over
  // "ggml-<name>.bin", so a failed, cancelled or corrupt download never touches
  // an installed model; the partial file is removed on every failure, and the
  // cached status goes back to what it was before the download. One download
  // per model at a time; different models download side by side.
  Status download_model(const std::string& model_name, const ProgressReporter& reporter = {});
  // Stops the running download of this model, if there is one, and returns once
  // it has ended (its partial file removed). Does nothing else: it never
  // deletes an installed model, and a cancel with no download running is not
  // remembered for a later one.
  void cancel_download(const std::string& model_name) override;
  // Deletes the file of a model whose cached status is Corrupted or Available
  // and marks it Missing; the success text, or a failure text (see the
  // implementation). A loaded model stays loaded.
  Result<std::string> delete_model(const std::string& model_name) override;
  // Names of the models being downloaded.
  std::set<std::string> active_downloads() const;

  void set_download_limits(DownloadLimits limits) { *download_limits_.lock() = limits; }

  // The cache of discovered models, shared with the download.
  const std::shared_ptr<runtime::RwLock<ModelMap>>& available_models() const { return available_models_; }
  uint64_t transcription_count() const { return *transcription_count_->read(); }

 private:
  WhisperEngine(std::filesystem::path models_dir, ManifestOverrides manifest);

  using Context = std::shared_ptr<whisper_context>;

  // Reads the model file into a new context and stores it with the model's
  // name (the engine's part of load_model).
  Status load_context(const std::string& model_name, const std::filesystem::path& file);

  std::filesystem::path models_dir_;
  ManifestOverrides manifest_;
  std::shared_ptr<runtime::RwLock<std::optional<Context>>> current_context_;
  std::shared_ptr<runtime::RwLock<std::optional<std::string>>> current_model_name_;
  std::shared_ptr<runtime::RwLock<ModelMap>> available_models_;
  std::shared_ptr<runtime::RwLock<bool>> short_audio_active_;
  std::shared_ptr<runtime::RwLock<bool>> short_audio_warning_shown_;
  std::shared_ptr<runtime::RwLock<uint64_t>> transcription_count_;
  std::shared_ptr<runtime::RwLock<DownloadMap>> active_downloads_;
  runtime::Mutex<DownloadLimits> download_limits_;
  std::mutex load_mu_;
};

}  // namespace pelko::whisper_engine
