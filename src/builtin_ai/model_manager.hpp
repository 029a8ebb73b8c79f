#pragma once
// The built-in models on disk: which of the catalogue's four are present and
// intact, which are being downloaded, which are missing or damaged. One
// manager owns the built-in models folder and the records the interface
// lists; scans, downloads, cancellations and deletions change them.
//
// A model's file is `models_dir`/<gguf_file>. A download writes
// <gguf_file>.part beside it and renames it into place only after the file
// matches its pinned size and SHA-256 and starts with a GGUF magic, so the
// model's own file is never a half-written one. A partial file stays after a
// cancelled or failed transfer and is resumed by the next download.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "builtin_ai/catalogue.hpp"

namespace pelko::common {
struct DownloadTicket;
}

namespace pelko::builtin_ai {

struct BuiltinModelStatus {
  enum class Type { NotDownloaded, Downloading, Available, Corrupted, Error };
  Type type = Type::NotDownloaded;
  std::uint8_t progress = 0;           // Downloading: 0 to 100
  std::uint64_t file_size_mb = 0;      // Corrupted: the file's length in whole MB
  std::uint64_t expected_size = 0;     // Corrupted: the pinned length in bytes
  std::string message;                 // Error

  static BuiltinModelStatus not_downloaded() { return {}; }
  static BuiltinModelStatus downloading(std::uint8_t progress) { return {Type::Downloading, progress, 0, 0, {}}; }
  static BuiltinModelStatus available() { return {Type::Available, 0, 0, 0, {}}; }
  static BuiltinModelStatus corrupted(std::uint64_t length, std::uint64_t expected) {
    return {Type::Corrupted, 0, length >> 20, expected, {}};
  }
  static BuiltinModelStatus error(std::string message) { return {Type::Error, 0, 0, 0, std::move(message)}; }

  // "not_downloaded", "downloading", "available", "corrupted", "error".
  std::string_view type_name() const;
  // {"type": ...} with "progress" (downloading), "file_size" and
  // "expected_min_size" (corrupted) or "message" (error).
  nlohmann::ordered_json to_json() const;
  bool operator==(const BuiltinModelStatus&) const = default;
};

struct BuiltinModelInfo {
  std::string name;
  std::string display_name;
  BuiltinModelStatus status;
  std::filesystem::path path;  // where the model's file is, whether or not it exists
  std::uint64_t size_mb = 0;   // the catalogue's nominal size
  std::uint32_t context_size = 0;
  std::string description;
  std::string license_name;
  std::string license_url;
  std::string gguf_file;

  // The keys in the order above; "status" is BuiltinModelStatus::to_json.
  nlohmann::ordered_json to_json() const;
};

// One progress report of a download.
struct BuiltinDownloadProgress {
  std::uint64_t downloaded = 0;  // bytes in the file so far, a resumed part included
  std::uint64_t total = 0;       // the final length; 0 when the server announced none
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;         // MB (2^20 bytes) per second since the previous report
  std::uint8_t progress = 0;     // downloaded * 100 / total, at most 255; 0 without a total
};
using BuiltinProgressCallback = std::function<void(const BuiltinDownloadProgress&)>;

// The limits of one download; tests shorten them.
struct BuiltinDownloadLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds stall = std::chrono::seconds(30);          // no byte for this long ends it
  std::chrono::milliseconds total = std::chrono::seconds(3600);        // the whole transfer
  std::chrono::milliseconds progress_interval = std::chrono::milliseconds(500);
};

// The texts a download fails with, beside those of the steps:
inline constexpr std::string_view kCancelledPrefix = "CANCELLED:";

class ModelManager {
 public:
  // The catalogue's models in `models_dir`, with `manifest` over their pinned
  // files (tests only).
  explicit ModelManager(std::filesystem::path models_dir, BuiltinDownloadLimits limits = {},
                        const BuiltinModelOverrides& manifest = {});
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Creates the folder when it is missing (failing with the system's
  // message), then scans.
  Status init();

  // Rebuilds each catalogue model's record from its file: no file
  // "not_downloaded"; metadata that cannot be read "error"; a file whose
  // size, digest or magic is wrong "corrupted"; else "available". The files
  // are checked without holding any lock, and each record is then replaced
  // on its own, except that of a model whose download is running at that
  // moment: it keeps its "downloading" record. Never fails.
  void scan_models();

  // Copies of the records, in catalogue order (empty before the first scan).
  std::vector<BuiltinModelInfo> list_models() const;
  std::optional<BuiltinModelInfo> get_model_info(std::string_view name) const;

  // Fetches, verifies and installs a model, resuming its partial file:
  //   - the model's file already matches its manifest: no request at all;
  //     a model file that does not match is deleted first;
  //   - a partial file shorter than the pinned size is resumed with a Range
  //     request (a 206 must start where the file ends, else the download
  //     starts over; a 200 answer starts over), one of exactly the pinned
  //     size is verified without a request, a longer one is deleted.
  // Reports progress through `on_progress` (at the start, whenever the whole
  // percentage rises or the interval passes, and at the end). Fails with:
  //   "Download already in progress"                  this model is downloading
  //   "Unknown model: {name}"
  //   "CANCELLED: Download cancelled by user"          cancel_download; the partial file stays
  //   "Download timeout - No data received for {N} seconds"   the partial file stays
  //   "Connection timeout - Check your internet: ...", "Connection failed - Check your internet: ...",
  //   "Stream interrupted - Network unstable: ...", "Download error: ..."   the partial file stays
  //   "Download failed with status: 404 Not Found"
  //   "File validation failed: {check}"                 the complete file was wrong and is deleted
  //   "Failed to create models directory: ...", "Failed to create file: ...",
  //   "Failed to open file for append: ...", "Error writing to file: ...",
  //   "Failed to remove an invalid model artifact"
  // The record ends "available" on success, "not_downloaded" when cancelled
  // and "error" with the text otherwise. Blocks for the whole transfer.
  Status download_model(std::string_view name, const BuiltinProgressCallback& on_progress = {});

  // Stops this model's running download and waits until it has ended; the
  // record then reads "not_downloaded". Without a running download nothing
  // changes.
  void cancel_download(std::string_view name);

  // Removes the model's file and any partial download of it; the record
  // reads "not_downloaded". Fails with "Unknown model: {name}", with
  // "Cannot delete model {name} while it is downloading", or with the
  // system's message.
  Status delete_model(std::string_view name);

  // Whether generation may run on the model: its record reads "available".
  // Fails with "The built-in model '{name}' is not available ({status}).
  // Download it in the settings first." (NotFound).
  Status require_available(std::string_view name) const;

  bool downloading(std::string_view name) const;

 private:
  using Ticket = common::DownloadTicket;

  void set_status(std::string_view name, BuiltinModelStatus status);
  std::optional<BuiltinModelSpec> spec_of(std::string_view name) const;

  const std::filesystem::path models_dir_;
  const BuiltinDownloadLimits limits_;
  const std::vector<BuiltinModelSpec> catalog_;

  // Guards the records and the running downloads together, so that a scan's
  // merge and a download's start never interleave.
  mutable std::mutex mu_;
  std::map<std::string, BuiltinModelInfo, std::less<>> models_;
  std::map<std::string, std::shared_ptr<Ticket>, std::less<>> active_;
};

// Success when the file starts with "GGUF", "ggml", "ggla" or "ggjt"; else
// "Invalid model file: magic number [71, 71, 85, 70] doesn't match GGUF/GGML"
// (the four bytes in decimal), or the system's error when the file cannot be
// read or is shorter than four bytes.
Status check_gguf_magic(const std::filesystem::path& path);

// The available model that ranks highest (builtin_model_priority); none when
// no record is available.
std::optional<std::string> preferred_installed_model(const std::vector<BuiltinModelInfo>& records);

}  // namespace pelko::builtin_ai
