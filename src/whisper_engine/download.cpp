// Downloading a catalogue model, and stopping a download that runs.
//
// The file is fetched as "<file>.part" beside its final name, checked against
// the pinned manifest and only then renamed into place: an installed model is
// replaced by a verified one or not at all. Each download carries its own stop
// request, which interrupts a wait for data at once; a stall limit ends a
// transfer that stops sending.

#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/http/client.hpp"
#include "platform/http/download.hpp"
#include "platform/http/response.hpp"
#include "common/download.hpp"
#include "common/model_transfer.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::whisper_engine::download");

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / common::kBytesPerMiB; }

// The failure text the interface shows for a transfer that did not finish.
std::string transfer_failure_text(const http::DownloadFailure& f, uint64_t expected_size,
                                  std::chrono::milliseconds stall) {
  const Error& e = f.error;
  if (e.kind() == ErrorKind::Cancelled) return "Download cancelled by user";
  // Only the bound on the body's size raises this kind.
  if (e.kind() == ErrorKind::InvalidData) {
    return fmt::format("Downloaded model failed integrity verification: the download is larger than the expected {} bytes",
                       expected_size);
  }
  switch (f.stage) {
    case http::DownloadStage::Request: return "Failed to start download: " + e.long_form();
    case http::DownloadStage::Open: return "Failed to create file: " + e.long_form();
    case http::DownloadStage::Body:
      if (e.kind() == ErrorKind::Timeout) {
        return fmt::format("Download stalled: no data received for {} seconds", stall.count() / 1000.0);
      }
      return "Failed to read chunk: " + e.long_form();
    case http::DownloadStage::Write: return "Failed to write chunk to file: " + e.long_form();
    case http::DownloadStage::Flush: return "Failed to flush file: " + e.long_form();
  }
  return e.long_form();
}

}  // namespace

std::set<std::string> WhisperEngine::active_downloads() const {
  std::set<std::string> names;
  for (const auto& [name, ticket] : *active_downloads_->read()) names.insert(name);
  return names;
}

Status WhisperEngine::download_model(const std::string& model_name, const ProgressReporter& reporter) {
  kLog.info("Starting download for model: {}", log::untrusted(model_name));

  // Registration: the test and the insertion are one step, so of two requests
  // for one model only one goes on.
  auto ticket = std::make_shared<DownloadTicket>();
  {
    auto active = active_downloads_->write();
    if (active->contains(model_name)) {
      const std::string text = fmt::format("Download already in progress for model: {}", model_name);
      kLog.warn("Download already in progress for model: {}", log::untrusted(model_name));
      return fail(text);
    }
    active->emplace(model_name, ticket);
  }

  // From here on every way out ends the registration and wakes a waiting
  // cancel; a failure also removes the partial file and puts the cached status
  // back as it was before the download.
  std::optional<fs::path> part;
  std::optional<ModelStatus> status_before;
  bool status_touched = false;
  auto finish = [&](Status result) -> Status {
    if (!result) {
      if (part) {
        std::error_code ec;
        fs::remove(*part, ec);
        if (ec) kLog.warn("Failed to remove partial download {}: {}", part->string(), ec.message());
      }
      if (status_touched) {
        auto models = available_models_->write();
        if (auto it = models->find(model_name); it != models->end() && status_before) it->second.status = *status_before;
      }
    }
    {
      auto active = active_downloads_->write();
      if (auto it = active->find(model_name); it != active->end() && it->second == ticket) active->erase(it);
    }
    ticket->end();
    return result;
  };
  auto failed = [&](std::string text) {
    kLog.warn("Download of {} failed: {}", log::untrusted(model_name), text);
    return finish(fail(std::move(text)));
  };

  const auto trusted = trusted_whisper_model(model_name, manifest_);
  if (!trusted) return failed(fmt::format("Unsupported model: {}", model_name));
  const DownloadLimits limits = *download_limits_.lock();

  kLog.info("Model URL for {}: {}", model_name, trusted->url);
  const fs::path target = models_dir_ / fmt::format("ggml-{}.bin", model_name);
  part = common::partial_download_path(target);
  kLog.info("Downloading to file path: {} (fetched as {})", target.string(), part->string());

  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return failed(fmt::format("Failed to create models directory: {}", ec.message()));
  }

  auto set_status = [&](ModelStatus status) {
    auto models = available_models_->write();
    auto it = models->find(model_name);
    if (it == models->end()) return;
    if (!status_touched) {
      status_before = it->second.status;
      status_touched = true;
    }
    it->second.status = std::move(status);
  };
  set_status(ModelStatus::downloading(0));

  uint64_t total_bytes = 0;
  uint64_t downloaded_bytes = 0;
  common::ProgressThrottle throttle(limits.progress_interval);
  auto report = [&](uint8_t p) {
    set_status(ModelStatus::downloading(p));
    if (reporter) reporter(p);
  };

  // A body can never be longer than the pinned file; a server that goes on is stopped there.
  const common::ModelFileTransfer transfer{
      .url = trusted->url,
      .file = *part,
      .pinned_size = trusted->size,
      .bound = common::PinBound::File,
      .timeouts = {.stall = limits.stall},
      .stop = ticket->stop.get_token(),
  };

  common::TransferEvents events;
  events.on_head = [](const http::DownloadResponse& r) {
    kLog.info("Received response with status: {}", http::status_text(r.status));
  };
  events.on_start = [&](const http::DownloadResponse&, const common::TransferProgress& progress) {
    total_bytes = progress.total;
    kLog.info("Response successful, content length: {} bytes ({:.1} MB)", total_bytes, megabytes(total_bytes));
    if (total_bytes == 0) kLog.warn("Content length is 0 or unknown - download may not show accurate progress");
    kLog.info("Starting streaming download...");
    kLog.info("Expected size: {:.1} MB", megabytes(total_bytes));
    throttle.restart(0);
    report(0);
    return true;
  };
  events.on_progress = [&](const common::TransferProgress& progress) {
    downloaded_bytes = progress.downloaded;
    const uint8_t p = common::percent_of(downloaded_bytes, total_bytes);
    if (throttle.due(p, p == 100)) {
      kLog.info("Download progress: {}% ({:.1} MB / {:.1} MB)", p, megabytes(downloaded_bytes), megabytes(total_bytes));
      report(p);
    }
    return true;
  };

  kLog.info("Sending GET request to: {}", trusted->url);
  auto fetched = common::transfer_model_file(http::Client(), transfer, events).result;
  if (!fetched) {
    if (fetched.error().error.kind() == ErrorKind::Cancelled) kLog.info("Download cancelled for {}", model_name);
    return failed(transfer_failure_text(fetched.error(), trusted->size, limits.stall));
  }
  if (!fetched->ok()) {
    return failed(fmt::format("Download failed with status: {}", http::status_text(fetched->response.status)));
  }

  kLog.info("Streaming download completed: {} bytes", downloaded_bytes);
  report(100);

  auto installed = common::install_verified_download(*part, target, {trusted->size, trusted->sha256},
                                                    ticket->stop.get_token());
  if (!installed) {
    const Error& e = installed.error().error;
    switch (installed.error().step) {
      case common::InstallStep::Verify:
        return failed("Downloaded model failed integrity verification: " + e.message());
      case common::InstallStep::Cancelled:
        kLog.info("Download cancelled for {}", model_name);
        return failed("Download cancelled by user");
      case common::InstallStep::Install: break;
    }
    return failed("Failed to install the downloaded model: " + e.long_form());
  }

  kLog.info("Download completed for model: {}", model_name);
  {
    auto models = available_models_->write();
    if (auto it = models->find(model_name); it != models->end()) {
      it->second.status = ModelStatus::available();
      it->second.path = target;
    }
  }
  return finish({});
}

void WhisperEngine::cancel_download(const std::string& model_name) {
  kLog.info("Cancelling download for model: {}", log::untrusted(model_name));
  std::shared_ptr<DownloadTicket> ticket;
  {
    auto active = active_downloads_->read();
    if (auto it = active->find(model_name); it != active->end()) ticket = it->second;
  }
  if (!ticket) {
    kLog.info("No download of {} is running; nothing to cancel", log::untrusted(model_name));
    return;
  }
  ticket->stop.request_stop();
  // The download removes its own partial file on the way out; once it has
  // ended, a new download of the model may start.
  ticket->wait_for_end();
  kLog.info("Download of {} cancelled and its partial file removed", model_name);
}

}  // namespace pelko::whisper_engine
