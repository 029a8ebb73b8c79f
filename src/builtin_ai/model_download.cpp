// Downloading a built-in model, resuming its partial file, and stopping a
// download that runs.
//
// The file is fetched as "<gguf_file>.part" beside its final name (the pieces
// every model download shares: transfer_model_file, install_verified_download,
// ProgressThrottle). How much of it is there decides the request: less than
// the pinned size is resumed, exactly the pinned size is checked, more is
// thrown away. Each download carries its own stop request.

#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/http/client.hpp"
#include "platform/http/download.hpp"
#include "platform/http/response.hpp"
#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/model_manager.hpp"
#include "common/download.hpp"
#include "common/model_transfer.hpp"
#include "common/verify.hpp"

namespace pelko::builtin_ai {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const log::Logger kLog("app_lib::summary::builtin_ai::download");

constexpr double kMiB = common::kBytesPerMiB;
constexpr std::size_t kWriteBuffer = std::size_t{8} << 20;
constexpr const char* kCancelledText = "CANCELLED: Download cancelled by user";

// A length that cannot be read counts as 0, which makes a partial file start again from its first
// byte.
std::uint64_t length_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Works in double so that multiplying by 100 cannot overflow, and answers 0 for a total of 0 to
// avoid the division. The cast rounds down: 199 of 200 is 99.5 and gives 99, so 100 appears only
// when everything is there. The limit must stay within 255, the most the result type holds.
std::uint8_t percent(std::uint64_t done, std::uint64_t total, unsigned limit) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min<double>(static_cast<double>(done) * 100.0 / static_cast<double>(total), limit));
}

// The limit of 255 lets the percentage pass 100 when more than the total has arrived: 110 of 100
// bytes reads 110.
BuiltinDownloadProgress progress_of(std::uint64_t downloaded, std::uint64_t total, double speed) {
  return {downloaded, total, downloaded / kMiB, total / kMiB, speed, percent(downloaded, total, 255)};
}

// The file's checks beyond size and digest: a GGUF (or GGML) magic.
Status verify_model_file(const fs::path& path, const BuiltinModelSpec& spec) {
  if (auto verified = common::verify_downloaded_artifact(path, {spec.size_bytes, spec.sha256}); !verified) {
    return verified;
  }
  return check_gguf_magic(path);
}

}  // namespace

// Runs the whole download on the calling thread: register a ticket, accept an installed file that
// verifies, else fetch the partial file, check it and move it into place. Once the ticket is
// registered, each return goes through finish; a return that skipped it would leave the name
// marked active and a cancel waiting for good. The progress callback is called outside the locked
// blocks here.
Status ModelManager::download_model(std::string_view name, const BuiltinProgressCallback& on_progress) {
  kLog.info("Starting download for model: {}", name);
  const std::string model(name);
  auto ticket = std::make_shared<Ticket>();
  std::optional<BuiltinModelSpec> spec;
  {
    // The test and the registration share one lock, so two callers cannot both start the same
    // model. The refusals return before anything is registered and so have nothing to undo.
    std::lock_guard lock(mu_);
    if (active_.contains(name)) {
      kLog.warn("Download already in progress for model: {}", name);
      return fail("Download already in progress");
    }
    spec = spec_of(name);
    if (!spec) return failf(ErrorKind::NotFound, "Unknown model: {}", name);
    active_.emplace(model, ticket);
    if (auto it = models_.find(name); it != models_.end()) it->second.status = BuiltinModelStatus::downloading(0);
  }

  // Every way out leaves the model's record as the outcome says, ends the
  // registration and releases a waiting cancel.
  auto finish = [&](Status outcome, BuiltinModelStatus status) -> Status {
    {
      std::lock_guard lock(mu_);
      if (auto it = models_.find(name); it != models_.end()) it->second.status = std::move(status);
      if (auto it = active_.find(name); it != active_.end() && it->second == ticket) active_.erase(it);
    }
    // Comes after the record is settled and the registration erased, so a caller released from
    // cancel_download can start the same model again at once.
    ticket->end();
    return outcome;
  };
  auto failed = [&](std::string text) {
    kLog.warn("Download of {} failed: {}", model, text);
    return finish(fail(text), BuiltinModelStatus::error(text));
  };
  auto cancelled = [&] {
    kLog.info("Download cancelled for model: {}", model);
    return finish(fail(kCancelledText, ErrorKind::Cancelled), BuiltinModelStatus::not_downloaded());
  };
  // Called before finish, so the record already has its path when its status turns to available.
  auto installed = [&](const fs::path& path) {
    std::lock_guard lock(mu_);
    if (auto it = models_.find(name); it != models_.end()) it->second.path = path;
  };

  const fs::path target = models_dir_ / spec->gguf_file;
  const fs::path part = common::partial_download_path(target);
  const std::uint64_t expected = spec->size_bytes;

  // An installed file that matches needs no request; one that does not is
  // never left for generation to load.
  if (path_exists(target)) {
    if (verify_model_file(target, *spec)) {
      const std::uint64_t length = length_of(target);
      kLog.info("Model '{}' already exists and is valid ({} MB), skipping download", model, length >> 20);
      if (on_progress) {
        auto done = progress_of(length, length, 0);
        done.progress = length == 0 ? 0 : 100;
        on_progress(done);
      }
      installed(target);
      return finish({}, BuiltinModelStatus::available());
    }
    kLog.warn("Existing model failed its SHA-256 manifest check; deleting before retry");
    std::error_code ec;
    // remove also returns false, with no error set, when the file is already gone; only a real
    // error stops the download.
    if (!fs::remove(target, ec) && ec) return failed("Failed to remove an invalid model artifact");
  }

  std::error_code ec;
  if (!path_exists(models_dir_)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return failed(fmt::format("Failed to create models directory: {}", ec.message()));
  }

  // The partial file's length decides where the transfer starts.
  std::uint64_t resume_from = path_exists(part) ? length_of(part) : 0;
  // With 1000 bytes expected, a partial file of 1200 is deleted and fetched from 0, one of 400 is
  // resumed at byte 400, and one of 1000 goes straight to the checks.
  if (resume_from > expected) {
    kLog.warn("Partial download of '{}' is longer than the model ({} of {} bytes), deleting and re-downloading", model,
              resume_from, expected);
    fs::remove(part, ec);
    resume_from = 0;
  } else if (resume_from > 0 && resume_from < expected) {
    kLog.info("Model '{}' is incomplete ({} of {} bytes), will resume download", model, resume_from, expected);
  }

  // The test for expected above 0 matters because otherwise a size of 0 with no partial file would
  // compare equal and skip the transfer.
  const bool already_whole = expected > 0 && resume_from == expected;
  if (!already_whole) {
    kLog.info("Downloading from: {}", spec->download_url);
    kLog.info("Saving to: {}", target.string());
    std::uint64_t total = 0;
    std::uint64_t base = 0;  // bytes already in the file when the body starts
    std::uint64_t downloaded = 0;
    Clock::time_point last_report = Clock::now();
    Clock::time_point last_data = Clock::now();
    // Bytes received since the last report that was let through; it is reset together with
    // last_report, as the speed is computed from the pair.
    std::uint64_t since_report = 0;
    common::ProgressThrottle throttle(limits_.progress_interval);
    // Tells on_start's own refusal of a resume apart from a real transfer failure, since only the
    // refusal earns a second attempt.
    bool wrong_resume = false;

    // Makes one attempt starting at the given byte. It may run twice, which works because on_start
    // sets the shared counters and clocks anew once it accepts a response.
    auto transfer = [&](std::uint64_t from) {
      // No body is ever longer than the whole pinned file.
      const common::ModelFileTransfer request{
          .url = spec->download_url,
          .file = part,
          .resume_from = from,
          .pinned_size = expected,
          .bound = common::PinBound::Body,
          .timeouts = {.total = limits_.total, .connect = limits_.connect, .stall = limits_.stall},
          .write_buffer = kWriteBuffer,
          .stop = ticket->stop.get_token(),
      };
      if (from > 0) kLog.info("Resuming download from byte {} ({:.1f} MB)", from, from / kMiB);

      common::TransferEvents events;
      events.on_start = [&](const http::DownloadResponse& r, const common::TransferProgress& progress) {
        if (r.appending) {
          // Appending anywhere but at the file's end would corrupt it.
          if (r.range_start != from) {
            kLog.warn("Server resumed '{}' at another position than byte {}, starting over", model, from);
            wrong_resume = true;
            return false;
          }
          kLog.info("Server supports resume, {} MB remaining", r.content_length.value_or(0) >> 20);
        } else if (from > 0) {
          kLog.warn("Server doesn't support resume, starting fresh download");
        }
        total = progress.total;
        base = progress.base;
        kLog.info("Total size: {} MB", total >> 20);
        downloaded = base;
        // The clocks start with the response, so time spent connecting does not lower the first
        // speed figure.
        last_report = last_data = Clock::now();
        throttle.restart(percent(downloaded, total, 100));
        if (on_progress) on_progress(progress_of(downloaded, total, 0));
        return true;
      };
      events.on_progress = [&](const common::TransferProgress& progress) {
        // progress.downloaded is a running count, so the difference from the previous one is the
        // new data; this has to be taken before downloaded is overwritten.
        since_report += progress.downloaded - downloaded;
        downloaded = progress.downloaded;
        last_data = Clock::now();
        const bool complete = downloaded >= total;
        const std::uint8_t shown = percent(downloaded, total, 100);
        // last_data is already updated by now, so a report held back here still counts as received
        // data for the stall test, and its bytes stay in since_report for the next speed.
        if (!throttle.due(shown, complete)) return true;
        const double seconds = std::chrono::duration<double>(last_data - last_report).count();
        // Averages over the time since the last report: 6 MiB in 0.5 s gives 12. Two readings of
        // the clock may be equal, hence the guard against dividing by 0.
        const double speed = seconds > 0 ? since_report / kMiB / seconds : 0;
        kLog.info("Downloaded {:.1f} / {:.1f} MB ({:.2f} MB/s)", downloaded / kMiB, total / kMiB, speed);
        // percent gives 0 for an unknown total of 0, so the complete flag is what brings the
        // record to 100 in that case.
        set_status(name, BuiltinModelStatus::downloading(complete ? 100 : shown));
        if (on_progress) on_progress(progress_of(downloaded, total, speed));
        last_report = last_data;
        since_report = 0;
        return true;
      };
      return common::transfer_model_file(http::Client(), request, events).result;
    };

    auto fetched = transfer(resume_from);
    // The partial file goes first, so the second attempt starts from nothing and asks for the
    // whole model. There is no third attempt.
    if (!fetched && wrong_resume) {
      fs::remove(part, ec);
      wrong_resume = false;
      fetched = transfer(0);
    }
    if (!fetched) {
      const Error& e = fetched.error().error;
      // Tested before the error is examined, because a stop can surface as a failure of whatever
      // stage it interrupted and would otherwise be reported as a fault. The partial file is kept.
      if (ticket->stop.stop_requested()) return cancelled();
      switch (fetched.error().stage) {
        case http::DownloadStage::Open:
          return failed(base > 0 ? fmt::format("Failed to open file for append: {}", e.root().message())
                                 : fmt::format("Failed to create file: {}", e.root().message()));
        case http::DownloadStage::Write:
        case http::DownloadStage::Flush:
          return failed(fmt::format("Error writing to file: {}", e.root().message()));
        case http::DownloadStage::Request:
        case http::DownloadStage::Body:
          break;
      }
      // The partial file is deleted only when the failure came in the body stage; after a refusal
      // at the request stage the bytes from an earlier run stay.
      if (e.kind() == ErrorKind::InvalidData) {
        // The body went on past the pinned size (or announced it would): it
        // is not the model, and what it wrote is no part of the model either.
        if (fetched.error().stage == http::DownloadStage::Body) fs::remove(part, ec);
        return failed(fmt::format("File validation failed: the download is larger than the expected {} bytes", expected));
      }
      // A timeout in the body can also come from the limit on the whole transfer, and the age of
      // the last data tells the two apart. With a stall limit of 30 s, a timeout 2 s after the
      // last bytes is not a stall and gets the general connection text.
      const bool stalled = fetched.error().stage == http::DownloadStage::Body && e.kind() == ErrorKind::Timeout &&
                           Clock::now() - last_data >= limits_.stall;
      if (stalled) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count();
        kLog.warn("Download timeout for {}: no data received for {} seconds", model, seconds);
        return failed(fmt::format("Download timeout - No data received for {} seconds", seconds));
      }
      kLog.error("Download error for {}: {}", model, e.long_form());
      return failed(common::connection_failure_text(e, fetched.error().stage == http::DownloadStage::Body));
    }
    // A transfer can end without error and still carry a failing HTTP status, so this is tested
    // before the file is treated as a model.
    if (!fetched->ok()) {
      return failed(fmt::format("Download failed with status: {}", http::status_text(fetched->response.status)));
    }
    kLog.info("Download completed for model: {}", model);
    set_status(name, BuiltinModelStatus::downloading(100));
    if (on_progress) {
      // Reports the full total whatever the throttle let through before. At this point 100 means
      // only that the bytes have arrived; the checks below can still fail.
      auto done = progress_of(total, total, 0);
      done.progress = total == 0 ? 0 : 100;
      on_progress(done);
    }
  }

  // The whole file, from this transfer or an earlier one: checked, then
  // moved into place; a file that fails is deleted, never resumed.
  auto validation_failed = [&](const Error& e) {
    kLog.error("Downloaded file failed validation: {}", e.message());
    const std::string text = fmt::format("File validation failed: {}", e.message());
    kLog.warn("Download of {} failed: {}", model, text);
    // Does not go through failed because the two texts differ: the caller gets "File validation
    // failed: ..." while the record keeps "Validation failed: ...".
    return finish(fail(text), BuiltinModelStatus::error(fmt::format("Validation failed: {}", e.message())));
  };
  // Checked on the partial file, so one with the wrong magic never reaches the final name.
  if (auto magic = check_gguf_magic(part); !magic) {
    fs::remove(part, ec);
    return validation_failed(magic.error());
  }
  // The stop token goes along so that a cancel can also end this step, not just the transfer.
  auto moved = common::install_verified_download(part, target, {expected, spec->sha256}, ticket->stop.get_token());
  if (!moved) {
    switch (moved.error().step) {
      case common::InstallStep::Verify: return validation_failed(moved.error().error);
      case common::InstallStep::Cancelled: return cancelled();
      case common::InstallStep::Install:
        return failed("Failed to install the downloaded model: " + moved.error().error.long_form());
    }
  }
  installed(target);
  kLog.info("Model '{}' installed at {}", model, target.string());
  return finish({}, BuiltinModelStatus::available());
}

// Blocks until the download has ended, so it must not be called from that download's progress
// callback: the callback runs on the downloading thread, which would then wait for itself.
void ModelManager::cancel_download(std::string_view name) {
  kLog.info("Cancelling download for model: {}", name);
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard lock(mu_);
    // The shared pointer is copied so that the ticket outlives its removal from active_. The wait
    // happens without mu_, because finish needs that lock before it can release the waiter.
    if (auto it = active_.find(name); it != active_.end()) ticket = it->second;
  }
  if (!ticket) {
    kLog.info("No download of {} is running; nothing to cancel", name);
    return;
  }
  // Only a request: a download whose file is already in place still finishes as available.
  ticket->stop.request_stop();
  // The download keeps its partial file for a later resume and leaves the
  // record "not_downloaded" on its way out.
  ticket->wait_for_end();
}

}  // namespace pelko::builtin_ai
