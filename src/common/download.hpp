#pragma once
// Pieces every model download shares: the name a file is fetched under until
// it has been checked, the step that checks it and moves it into place, and
// the rule for how often progress is reported.
//
// A download writes `partial_download_path(target)`, never `target` itself, so
// a failed, cancelled or corrupt download leaves an installed model untouched.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/base/result.hpp"
#include "platform/files/file_operations.hpp"
#include "common/verify.hpp"

namespace pelko::common {

// `target` with ".part" added to its file name, in the same folder (so the
// final rename stays within one file system).
std::filesystem::path partial_download_path(const std::filesystem::path& target);

enum class InstallStep {
  Verify,     // the file failed verify_downloaded_artifact (error: its message and cause)
  Cancelled,  // the stop was requested before the file was moved into place
  Install,    // the verified file could not be synced or renamed
};

struct InstallFailure {
  InstallStep step = InstallStep::Verify;
  Error error;
};

// Checks `part` against `expected`, flushes it to the disk, renames it over
// `target` and flushes the folder, so that after a crash `target` holds either
// the old file or the whole new one. On every failure `part` is removed (a
// failed removal is ignored) and `target` is as it was. `stop` is looked at
// once, after the check and before the rename. Blocks on file I/O.
std::expected<void, InstallFailure> install_verified_download(
    const std::filesystem::path& part, const std::filesystem::path& target, const ArtifactManifestEntry& expected,
    std::stop_token stop = {}, files::FileOperations& ops = files::posix_file_operations());

// When a long transfer reports progress: whenever the whole percentage rises,
// and otherwise once per `interval` while it stands still (always so when the
// total is unknown and the percentage stays 0).
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ProgressThrottle(std::chrono::milliseconds interval, Now now = Clock::now);

  // Records `percent` as reported now (the report at the start of a transfer).
  void restart(unsigned percent = 0);
  // True when a report of `percent` is due: it is above the last reported
  // value, `interval` has passed since the last report, or `force` is set.
  // A due report is recorded as made.
  bool due(unsigned percent, bool force = false);

 private:
  std::chrono::milliseconds interval_;
  Now now_;
  unsigned last_percent_ = 0;
  Clock::time_point last_time_;
};

// One running download's cancellation, and a way to wait until its worker
// has let go of the files (a cancel or a delete waits for that).
struct DownloadTicket {
  std::stop_source stop;

  // Called once by the worker when it has finished with the download.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  void wait_for_end() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace pelko::common
