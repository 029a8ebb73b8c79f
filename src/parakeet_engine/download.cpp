// The resumable download of one Parakeet model and its cancellation.

#include <algorithm>
#include <future>
#include <span>
#include <stdexcept>
#include <stop_token>

#include "parakeet_engine/files.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "platform/base/log.hpp"
#include "platform/http/client.hpp"
#include "platform/http/download.hpp"
#include "platform/http/response.hpp"
#include "common/model_transfer.hpp"
#include "common/verify.hpp"

namespace pelko::parakeet_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const log::Logger kLog("app_lib::parakeet_engine::download");

constexpr double kMiB = common::kBytesPerMiB;
// The buffer size, 8,388,608 bytes, handed to each file transfer in send().
constexpr std::size_t kWriteBuffer = 8 * 1024 * 1024;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Converting a double outside the range of uint8_t is undefined, so the value is clamped before
// the cast. The fraction is dropped: 37.5 becomes 37.
uint8_t clamp_percent(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// How a download ended when it did not succeed.
struct Failure {
  // download_model returns this text unchanged as the message of its Error.
  std::string message;
  bool mark_missing = false;  // the cached status becomes Missing
  // Makes download_model take back the written files. It is set without mark_missing, because
  // cancel_download sets the Missing status itself.
  bool cancelled = false;
};
using Step = std::expected<void, Failure>;

// Builds an ordinary failure, with cancelled left false, so partial files stay on disk and a later
// call can resume them.
std::unexpected<Failure> failure(std::string message, bool mark_missing = false) {
  return std::unexpected(Failure{std::move(message), mark_missing, false});
}

}  // namespace

// The state shared by one download_model call and the cancels aimed at it. Both sides hold it
// through a shared_ptr, so a canceller can still wait on it after the run has been erased from
// runs_.
struct ParakeetEngine::DownloadRun {
  // Tells two runs of the same model apart in active_downloads_, where the name alone would not.
  uint64_t id = 0;
  std::stop_source stop;
  // Fulfilled once, by Finish in download_model; a second set_value would throw.
  std::promise<void> done;
  // Initialised from done, so it must be declared after it. A shared_future lets several cancels
  // wait for the same run.
  std::shared_future<void> finished = done.get_future().share();
};

// Gives the caller shared ownership of the current run, or null when no run is registered under
// the name.
std::shared_ptr<ParakeetEngine::DownloadRun> ParakeetEngine::find_run(const std::string& model_name) {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(model_name);
  return it == runs_.end() ? nullptr : it->second;
}

// Hands out one mutex per model name, created on first request. The caller locks it after runs_mu_
// has been released, so waiting for a busy folder does not block lookups of other runs.
std::shared_ptr<std::mutex> ParakeetEngine::folder_lock(const std::string& model_name) {
  std::lock_guard lock(runs_mu_);
  auto& m = folder_locks_[model_name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// download_model copies the limits when it starts, so a change here reaches later downloads and
// not one already running.
void ParakeetEngine::set_download_limits(DownloadLimits limits) {
  std::lock_guard lock(runs_mu_);
  limits_ = limits;
}

// One call of download_model.
class ParakeetEngine::Download {
 public:
  // The name is copied, but the callback is held by reference and must outlive this object.
  Download(ParakeetEngine& engine, std::string name, const DownloadProgressCallback& on_progress,
           std::shared_ptr<DownloadRun> run, DownloadLimits limits)
      : engine_(engine), name_(std::move(name)), on_progress_(on_progress), run_(std::move(run)), limits_(limits) {}

  // Prepares the folder, works out how many bytes are needed and already present, transfers the
  // files one after the other and then checks the folder as a whole. The first failure ends the
  // call and leaves the finished files in place.
  Step run(const ParakeetModelInfo& record) {
    folder_ = record.path;
    const auto files = layout_files(record.quantization);

    if (!path_exists(folder_)) {
      std::error_code ec;
      fs::create_directories(folder_, ec);
      if (ec) return failure(fmt::format("Failed to create model directory: {}", ec.message()));
      // Set only after the folder was made here, so that roll_back never removes a folder that
      // existed before.
      created_folder_ = true;
    } else {
      kLog.info("Checking for incomplete model files to clean up...");
      clean_up(files);
    }

    for (auto file : files) {
      // Every file is looked up before the first request is sent. transfer() and send() later
      // dereference the same lookup without testing it and rely on this check.
      auto trusted = trusted_parakeet_file(name_, file, engine_.manifest_);
      if (!trusted) throw std::logic_error("every downloadable file must be in the trusted manifest");
      total_bytes_ += trusted->size;
    }
    for (auto file : files) {
      const fs::path p = folder_ / file;
      if (!path_exists(p)) continue;
      // Counts at most the pinned size: 120 bytes on disk for a file pinned at 100 count as 100.
      // discard() applies the same limit when it takes the bytes off again.
      already_bytes_ += std::min(length_of(p), trusted_parakeet_file(name_, file, engine_.manifest_)->size);
    }
    // From here on, overall_bytes_ minus already_bytes_ is what this call has received, and the
    // average speed is computed from that difference.
    overall_bytes_ = already_bytes_;
    start_time_ = last_report_time_ = Clock::now();
    kLog.info("Starting weighted download for {} files, total size: {:.2f} MB (already downloaded: {:.2f} MB)",
              files.size(), total_bytes_ / kMiB, already_bytes_ / kMiB);

    for (std::size_t i = 0; i < files.size(); ++i) {
      if (auto ok = transfer(i, files.size(), files[i]); !ok) return ok;
    }

    // The files were verified one by one during transfer; this last check looks at the folder as
    // the engine's validation sees it, before the model can become available.
    if (auto valid = validate_parakeet_model_dir(folder_, engine_.manifest_); !valid) {
      return failure("Downloaded Parakeet model failed final integrity verification: " + valid.error().message());
    }
    if (on_progress_) {
      ParakeetDownloadProgress p;
      // The closing report is sent even when each file was already verified and nothing was
      // transferred, so the callback still sees the end.
      p.downloaded_bytes = p.total_bytes = total_bytes_;
      p.downloaded_mb = p.total_mb = total_bytes_ / kMiB;
      p.progress = total_bytes_ == 0 ? 0 : 100;
      const double elapsed = seconds_since(start_time_);
      // The average over the whole call, without the bytes that were on disk at the start.
      p.speed_mbps = elapsed > 0 ? (overall_bytes_ - already_bytes_) / kMiB / elapsed : 0;
      on_progress_(p);
    }
    return {};
  }

  // Takes back what this call wrote: files it created go, files it appended
  // to return to their earlier length, and a folder it created goes when
  // nothing else is left in it.
  void roll_back() {
    // Undoes the writes from last to first. A file recorded at 40 bytes and grown to 70 is cut
    // back to 40. A failure is logged and the loop goes on with the other files.
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      std::error_code ec;
      if (it->second == 0) {
        // Removing a file that is already gone sets no error, so one deleted earlier in the call
        // causes no warning here.
        fs::remove(it->first, ec);
      } else {
        fs::resize_file(it->first, it->second, ec);
      }
      if (ec) kLog.warn("Failed to take back a cancelled download's file {}: {}", it->first.string(), ec.message());
    }
    if (created_folder_) {
      std::error_code ec;
      // is_empty returns false on an error, so a folder that cannot be read stays. Only the
      // model's own folder is removed, not parents that create_directories may have made.
      if (fs::is_empty(folder_, ec) && !ec) fs::remove(folder_, ec);
    }
    if (!written_.empty()) kLog.info("Took back {} files of the cancelled download of {}", written_.size(), name_);
  }

 private:
  // An invalid folder loses its stray and broken files; files of this model
  // that are shorter than (or as long as) their manifest size stay, to be
  // resumed or verified by the transfer.
  void clean_up(std::span<const std::string_view> files) {
    if (!path_exists(folder_)) return;
    auto valid = validate_parakeet_model_dir(folder_, engine_.manifest_);
    if (valid) {
      kLog.info("Model directory is valid, no cleanup needed");
      return;
    }
    kLog.warn("Model directory exists but is invalid: {}. Cleaning up...", valid.error().message());
    std::error_code ec;
    // The error_code overload is used so that an unreadable folder gives a warning instead of an
    // exception; the download then goes on without a cleanup.
    fs::directory_iterator it(folder_, ec);
    if (ec) {
      kLog.warn("Failed to clean incomplete model directory: {}",
                fmt::format("Failed to read model directory: {}", ec.message()));
      return;
    }
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        kLog.warn("Failed to clean incomplete model directory: {}",
                  fmt::format("Failed to read directory entry: {}", ec.message()));
        return;
      }
      std::error_code type_ec;
      // Subfolders are left alone, and so is an entry whose type cannot be read, because the test
      // is false on an error.
      if (!it->is_regular_file(type_ec)) continue;
      const std::string file = it->path().filename().string();
      if (std::find(files.begin(), files.end(), file) != files.end()) {
        // A file of exactly the pinned length is kept although its content is unknown here, since
        // transfer() verifies it before use. With a pinned size of 100, lengths 60 and 100 stay
        // and 101 goes. Names outside the model's layout fall through to the removal.
        if (length_of(it->path()) <= trusted_parakeet_file(name_, file, engine_.manifest_)->size) {
          kLog.info("Keeping {} for resumption", file);
          continue;
        }
      }
      std::error_code rm;
      if (fs::remove(it->path(), rm)) {
        kLog.info("Removed incomplete file: {}", log::untrusted(file));
        ++removed;
      } else {
        kLog.warn("Failed to remove an incomplete model file");
      }
    }
    kLog.info("Cleaned {} incomplete files from model directory", removed);
  }

  // Forgets bytes counted as already present whose file is discarded, so
  // that they are not counted a second time when they arrive again.
  void discard(uint64_t existing, uint64_t expected) {
    // Takes the same amount off both counters, so the bytes received by this call stay unchanged.
    // With 100 received and 60 found on disk, overall 160 and already 60 become 100 and 0. The
    // inner minimum keeps the unsigned counters from wrapping below zero.
    const uint64_t counted = std::min(existing, expected);
    overall_bytes_ -= std::min(overall_bytes_, counted);
    already_bytes_ -= std::min(already_bytes_, counted);
  }

  // Listens to two signals: the stop of this very run, and the engine-wide flag that holds one
  // model name. The name is compared so that cancelling another model does not end this download.
  bool cancel_requested() {
    if (run_->stop.stop_requested()) return true;
    auto flag = engine_.cancel_download_flag_->read();
    return *flag && **flag == name_;
  }

  // Brings one file to its verified state. What is on disk decides between skipping, resuming and
  // starting over; then the file is requested, a 416 is given one fresh retry, and the result is
  // verified.
  Step transfer(std::size_t index, std::size_t count, std::string_view file) {
    const fs::path path = folder_ / file;
    const std::string file_name(file);
    const TrustedArtifact trusted = *trusted_parakeet_file(name_, file, engine_.manifest_);
    const common::ArtifactManifestEntry entry{trusted.size, trusted.sha256};
    uint64_t existing = path_exists(path) ? length_of(path) : 0;
    const uint64_t expected = trusted.size;

    // A file of full length needs no request if it verifies. If it does not, resuming cannot
    // repair it, so it is deleted and fetched from byte 0.
    if (expected != 0 && existing == expected) {
      if (common::verify_downloaded_artifact(path, entry)) {
        kLog.info("Skipping an already verified Parakeet artifact");
        return {};
      }
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return failure("Failed to remove an invalid Parakeet artifact");
      // Must come before existing is reset, because it needs the old length to correct the
      // counters.
      discard(existing, expected);
      existing = 0;
    } else if (existing > expected) {
      // A file longer than its pinned size cannot be a prefix of the right one, so there is
      // nothing to resume.
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return failure("Failed to remove an oversized Parakeet artifact");
      discard(existing, expected);
      existing = 0;
    }

    kLog.info("Downloading file {}/{}: {} (resuming from {} bytes)", index + 1, count, file_name, existing);
    const std::string url = parakeet_file_url(name_, file, engine_.manifest_);

    if (existing != 0) kLog.info("Resuming download from byte {}", existing);
    auto sent = send(url, path, file_name, index, count, existing);

    // The server has no bytes at the requested offset. The file on disk may still be complete, so
    // it is verified before it is thrown away.
    if (sent && sent->response.status == 416) {
      kLog.warn("Server returned 416 Range Not Satisfiable for {}", file_name);
      if (common::verify_downloaded_artifact(path, entry)) {
        kLog.info("File {} is already complete and verified ({} bytes). Skipping.", file_name, existing);
        return {};
      }
      kLog.warn("File {} failed manifest verification ({}/{} bytes). Deleting and retrying.", file_name, existing,
                expected);
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return failure(fmt::format("Failed to delete incomplete file {}: {}", file_name, ec.message()));
      discard(existing, expected);
      existing = 0;
      kLog.info("Retrying {} without resume", file_name);
      // Starts from byte 0, so no range is asked for. This is the single retry: a second 416 ends
      // in the failure below.
      sent = send(url, path, file_name, index, count, 0);
      // Only a request that failed without a cancel gets the retry text. Cancels and failures in
      // later stages fall through to failed_transfer, which tells them apart.
      if (!sent && sent.error().stage == http::DownloadStage::Request && !cancelled(sent.error().error)) {
        return failure(fmt::format("Retry failed for {}: {}", file_name, sent.error().error.message()));
      }
      if (sent && !sent->ok()) {
        return failure(fmt::format("Retry failed for {} with status: {}", file_name,
                                   http::status_text(sent->response.status)));
      }
    }
    if (!sent) return failed_transfer(sent.error(), file_name);
    // An HTTP error status arrives as an outcome and not as a DownloadFailure, so it needs its own
    // test.
    if (!sent->ok()) {
      return failure(
          fmt::format("Download failed for {} with status: {}", file_name, http::status_text(sent->response.status)));
    }

    // A file that fails here is removed, otherwise the next call would find it and try to build on
    // wrong bytes. An error of the removal is ignored because the call already reports the failed
    // verification.
    if (auto ok = common::verify_downloaded_artifact(path, entry); !ok) {
      std::error_code ec;
      fs::remove(path, ec);
      return failure("Downloaded Parakeet artifact failed integrity verification: " + ok.error().message());
    }
    kLog.info("Completed download: {} ({:.2f} MB, overall progress: {:.1f}%)", file_name, file_bytes_ / kMiB,
              total_bytes_ == 0 ? 0.0 : static_cast<double>(overall_bytes_) / static_cast<double>(total_bytes_) * 100);
    return {};
  }

  // Whether a failed transfer ended because this download was cancelled.
  bool cancelled(const Error& e) const {
    // cancel_seen_ covers a transfer ended by the progress callback, whatever error that yields.
    // The second test covers one ended through the stop token, and asks for the stop as well as
    // the error kind.
    return cancel_seen_ || (e.kind() == ErrorKind::Cancelled && run_->stop.stop_requested());
  }

  // Turns a transfer error into the message for the user and decides whether the model becomes
  // Missing. The cancel is tested first, since a cancelled transfer also carries a stage and would
  // otherwise be reported as a fault.
  Step failed_transfer(const http::DownloadFailure& f, const std::string& file_name) {
    const Error& e = f.error;
    if (cancelled(e)) {
      kLog.info("Download cancelled for {}", name_);
      return std::unexpected(Failure{"Download cancelled by user", false, true});
    }
    // Only the bound on the file's size raises this kind, before the body or in it.
    if (e.kind() == ErrorKind::InvalidData) {
      return failure(fmt::format("Downloaded Parakeet artifact failed integrity verification: {} is larger than "
                                 "its pinned size ({})", file_name, e.message()));
    }
    switch (f.stage) {
      case http::DownloadStage::Request:
        return failure(fmt::format("Failed to start download for {}: {}", file_name, e.message()));
      case http::DownloadStage::Open:
        return failure(appending_ ? fmt::format("Failed to open file for resume {}: {}", file_name, e.root().message())
                                  : fmt::format("Failed to create file {}: {}", file_name, e.root().message()));
      case http::DownloadStage::Write:
        return failure(fmt::format("Failed to write chunk to file: {}", e.root().message()), true);
      case http::DownloadStage::Flush:
        return failure(fmt::format("Failed to flush file {}: {}", file_name, e.root().message()), true);
      case http::DownloadStage::Body:
        break;
    }
    // A stall is recognised by the start of its message, so that wording must stay in step with
    // the code that raises it. Other time-outs that get here take the general connection text
    // below.
    if (e.kind() == ErrorKind::Timeout && e.message().starts_with("stall time-out")) {
      kLog.warn("Download timeout for {}: no data received for {} seconds", name_,
                std::chrono::duration<double>(limits_.stall).count());
      return failure("Download timeout - No data received for 30 seconds", true);
    }
    kLog.error("Download error for {}: {}", name_, e.message());
    return failure(common::connection_failure_text(e, e.kind() == ErrorKind::Io), true);
  }

  // One GET of a file (asking for the rest from `from` when it is not 0),
  // written straight to `path`: appended on a 206, else from its first byte.
  std::expected<http::DownloadOutcome, http::DownloadFailure> send(const std::string& url, const fs::path& path,
                                                                   const std::string& file_name, std::size_t index,
                                                                   std::size_t count, uint64_t from) {
    // The file can never be longer than its pinned size; a server that goes
    // on is stopped there, a resumed one too.
    const common::ModelFileTransfer transfer{
        .url = url,
        .file = path,
        .resume_from = from,
        .pinned_size = trusted_parakeet_file(name_, file_name, engine_.manifest_)->size,
        .bound = common::PinBound::File,
        .timeouts = {.total = limits_.request, .connect = limits_.connect, .stall = limits_.stall},
        .write_buffer = kWriteBuffer,
        .stop = run_->stop.get_token(),
    };

    // The file length last passed to account(). Progress arrives as a running total while
    // account() wants increments: from a base of 100, reports of 150 and 230 give 50 and 80.
    uint64_t taken = 0;
    common::TransferEvents events;
    // The handlers capture locals by reference; they are used by the transfer call at the end of
    // this function, while those locals are still alive.
    events.on_start = [&](const http::DownloadResponse& r, const common::TransferProgress& progress) {
      appending_ = r.appending;
      if (r.appending) {
        kLog.info("Server supports resume, remaining: {} bytes", r.content_length.value_or(0));
      } else if (from != 0) {
        kLog.warn("Server doesn't support resume for {}, starting fresh download", file_name);
        // The server sends the file from its beginning, so the bytes counted for the old part must
        // go, or they would be counted twice.
        discard(from, transfer.pinned_size);
      }
      transfer_target_ = progress.total;
      file_bytes_ = progress.base;
      taken = progress.base;
      // Each path is recorded once, so a retry does not replace the length found before the first
      // write. The exception is a response that starts from 0: the earlier content is then lost,
      // and an entry of 40 becomes 0 so that roll_back removes the file.
      auto seen = std::find_if(written_.begin(), written_.end(), [&](const auto& w) { return w.first == path; });
      if (seen == written_.end()) {
        written_.emplace_back(path, progress.base);
      } else if (progress.base == 0) {
        seen->second = 0;
      }
      return true;
    };
    events.on_progress = [&](const common::TransferProgress& progress) {
      // Bytes are counted before the cancel is looked at, so the counters include the chunk just
      // received.
      account(progress.downloaded - taken, index, count);
      taken = progress.downloaded;
      if (cancel_requested()) {
        // Set before the transfer is told to end, so that cancelled() recognises the resulting
        // error.
        cancel_seen_ = true;
        return false;
      }
      return true;
    };
    return common::transfer_model_file(client_, transfer, events).result;
  }

  // Adds n new bytes to the counters, then reports progress if a report is due. It runs for each
  // progress event, so the reports are throttled.
  void account(uint64_t n, std::size_t index, std::size_t count) {
    file_bytes_ += n;
    overall_bytes_ += n;
    window_bytes_ += n;
    // Without the manifest's total the percentage counts files, the running
    // one by its share of its declared length.
    const uint8_t percent =
        total_bytes_ != 0
            ? common::percent_of(overall_bytes_, total_bytes_, 99)
            : clamp_percent((static_cast<double>(index) + static_cast<double>(file_bytes_) /
                                                              static_cast<double>(std::max<uint64_t>(transfer_target_, 1))) /
                            static_cast<double>(count) * 100.0);
    const double since_report = seconds_since(last_report_time_);
    // A report is due after half a second, when the percentage rises, or when the file reaches its
    // target length. Without the last condition the final chunk of a small file could go
    // unreported.
    if (!(since_report >= 0.5 || percent > last_percent_ || file_bytes_ >= transfer_target_)) return;

    double speed = 0;
    // Short intervals give jumpy figures, so the recent speed is used from 0.1 seconds on: 5 MiB
    // in 0.5 seconds is 10. Below that the average of the call stands in.
    if (since_report >= 0.1) {
      speed = window_bytes_ / kMiB / since_report;
    } else if (const double elapsed = seconds_since(start_time_); elapsed > 0) {
      speed = (overall_bytes_ - already_bytes_) / kMiB / elapsed;
    }
    last_percent_ = percent;
    last_report_time_ = Clock::now();
    // Reset together with last_report_time_, so that bytes and time cover the same interval.
    window_bytes_ = 0;
    // Called before the lock on the models is taken, so a slow callback does not hold up their
    // readers.
    if (on_progress_) {
      ParakeetDownloadProgress p;
      p.downloaded_bytes = overall_bytes_;
      p.total_bytes = total_bytes_;
      p.downloaded_mb = overall_bytes_ / kMiB;
      p.total_mb = total_bytes_ / kMiB;
      p.speed_mbps = speed;
      // The callback can see 100 once the last byte is counted, while the cached status is held at
      // 99 when the total is known, until download_model marks the model available.
      p.progress = common::percent_of(overall_bytes_, total_bytes_, 100);
      on_progress_(p);
    }
    // A cancel requests the stop before it marks the model Missing, so
    // looking at the stop under the lock keeps a late report from undoing it.
    auto models = engine_.available_models_->write();
    if (auto it = models->find(name_); it != models->end() && !run_->stop.stop_requested()) {
      it->second.status = ModelStatus::downloading(percent);
    }
  }

  ParakeetEngine& engine_;
  std::string name_;
  const DownloadProgressCallback& on_progress_;
  std::shared_ptr<DownloadRun> run_;
  DownloadLimits limits_;
  http::Client client_{http::Client::Options{.user_agent = ""}};

  fs::path folder_;
  bool created_folder_ = false;
  // Files this call opened for writing, with their length before it wrote (0: created or emptied).
  std::vector<std::pair<fs::path, uint64_t>> written_;
  // Whether the latest response was appended; failed_transfer picks its wording for an open error
  // by it.
  bool appending_ = false;
  bool cancel_seen_ = false;

  uint64_t total_bytes_ = 0;
  uint64_t already_bytes_ = 0;
  // Bytes present at the start plus those received, less what discard() took off.
  uint64_t overall_bytes_ = 0;
  // Bytes received since the last report.
  uint64_t window_bytes_ = 0;
  // The current file's length so far, including the part it was resumed from.
  uint64_t file_bytes_ = 0;
  // The length the current file should reach, taken from the transfer's start event.
  uint64_t transfer_target_ = 0;
  uint8_t last_percent_ = 0;
  Clock::time_point start_time_;
  Clock::time_point last_report_time_;
};

// Registers the run, waits for the model's folder, downloads, and publishes the result in the
// cached models. runs_mu_ and the lock of active_downloads_ are taken one after the other and not
// nested, which leaves no lock order to keep.
Status ParakeetEngine::download_model(const std::string& model_name, const DownloadProgressCallback& on_progress) {
  kLog.info("Starting download for Parakeet model: {}", log::untrusted(model_name));

  auto run = std::make_shared<DownloadRun>();
  DownloadLimits limits;
  {
    std::lock_guard lock(runs_mu_);
    run->id = next_run_id_++;
    limits = limits_;
  }
  {
    // The test and the insertion share one write lock, so two callers cannot both be admitted. A
    // refused call returns before Finish exists and so leaves the running download's entries
    // untouched.
    auto active = active_downloads_->write();
    if (active->contains(model_name)) {
      kLog.warn("Download already in progress for Parakeet model: {}", log::untrusted(model_name));
      return std::unexpected(Error(fmt::format("Download already in progress for model: {}", model_name)));
    }
    active->emplace(model_name, run->id);
  }
  {
    std::lock_guard lock(runs_mu_);
    runs_[model_name] = run;
  }
  // However the call ends: the name leaves the set (unless a later download
  // holds it now), the run is forgotten, and a waiting cancel is released.
  struct Finish {
    ParakeetEngine& engine;
    const std::string& name;
    const std::shared_ptr<DownloadRun>& run;
    // Finish is declared before the folder guard and the Download, so it is destroyed after them.
    // A waiting cancel is therefore released when the roll-back is over and the folder is
    // unlocked.
    ~Finish() {
      {
        auto active = engine.active_downloads_->write();
        // A cancel erases the name early, so run 8 may hold it while run 7 is still ending. The id
        // comparison keeps run 7 from erasing the entry of run 8.
        if (auto it = active->find(name); it != active->end() && it->second == run->id) active->erase(it);
      }
      {
        std::lock_guard lock(engine.runs_mu_);
        if (auto it = engine.runs_.find(name); it != engine.runs_.end() && it->second == run) engine.runs_.erase(it);
      }
      // Comes last, so that a released cancel finds this run already gone from both maps.
      run->done.set_value();
    }
  } finish{*this, model_name, run};

  *cancel_download_flag_->write() = std::nullopt;

  auto record = cached_model(model_name);
  if (!record) return std::unexpected(Error(fmt::format("Model {} not found", model_name), ErrorKind::NotFound));
  // Set before waiting for the folder, so the model shows as downloading at 0 percent during the
  // wait.
  set_status(model_name, ModelStatus::downloading(0));

  // A download of this model that was cancelled may still be taking back its
  // files: this one starts in the folder when that one has left it.
  auto folder = folder_lock(model_name);
  std::unique_lock folder_guard(*folder);

  Download download(*this, model_name, on_progress, run, limits);
  auto outcome = download.run(*record);
  if (!outcome) {
    // Runs while the folder is still locked, so the next download of this model does not see files
    // half taken back.
    if (outcome.error().cancelled) download.roll_back();
    if (outcome.error().mark_missing) set_status(model_name, ModelStatus::missing());
    return std::unexpected(Error(outcome.error().message));
  }

  {
    auto models = available_models_->write();
    if (auto it = models->find(model_name); it != models->end()) {
      it->second.status = ModelStatus::available();
      it->second.path = record->path;
    }
  }
  {
    auto active = active_downloads_->write();
    // The name is freed here on success; Finish then finds no entry with this id and does nothing
    // more to the set.
    if (auto it = active->find(model_name); it != active->end() && it->second == run->id) active->erase(it);
  }
  {
    auto flag = cancel_download_flag_->write();
    // Clears the flag only if it names this model, so a cancel meant for another one stays
    // pending.
    if (*flag == model_name) *flag = std::nullopt;
  }
  kLog.info("Download completed for Parakeet model: {}", model_name);
  return {};
}

// Signals the run and blocks until it has ended and taken back its files. It must not be called
// for the same model from the progress callback, because the download cannot end before that
// callback returns.
void ParakeetEngine::cancel_download(const std::string& model_name) {
  kLog.info("Cancelling download for Parakeet model: {}", log::untrusted(model_name));
  *cancel_download_flag_->write() = model_name;
  auto run = find_run(model_name);
  if (run) run->stop.request_stop();
  // The name is free from here on, so a new download can be admitted while the old one still
  // cleans up; the folder lock makes it wait.
  active_downloads_->write()->erase(model_name);
  set_status(model_name, ModelStatus::missing());
  // With no registered run there is nothing to wait for, and the call has just set the flag and
  // the status.
  if (run) run->finished.wait();
}

}  // namespace pelko::parakeet_engine
