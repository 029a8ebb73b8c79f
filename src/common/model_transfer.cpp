/*
 * Turns a pinned model file's description into an HTTP download and keeps a running count of the
 * file's bytes. The response head sets the base and total, each chunk then moves the count, and
 * the caller's events can stop the transfer at either point.
 */
#include "common/model_transfer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelko::common {

std::uint8_t percent_of(std::uint64_t done, std::uint64_t total, double limit) {
  if (total == 0) return 0;
  const double p = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // `limit` must not exceed 255, or the cast could not hold the result. 2 of 3 bytes gives 66, not
  // 67.
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, limit));
}

TransferOutcome transfer_model_file(const http::Client& client, const ModelFileTransfer& transfer,
                                    const TransferEvents& events) {
  http::FileDownload download;
  download.request = http::Request::get(transfer.url);
  download.request.redirects = http::RedirectPolicy::follow(10);
  download.request.timeouts = transfer.timeouts;
  download.request.stop = transfer.stop;
  switch (transfer.bound) {
    case PinBound::File: download.max_file_bytes = transfer.pinned_size; break;
    case PinBound::Body: download.request.max_response_bytes = static_cast<std::size_t>(transfer.pinned_size); break;
  }
  download.file = transfer.file;
  download.resume_from = transfer.resume_from;
  if (transfer.write_buffer) download.write_buffer = *transfer.write_buffer;

  TransferOutcome outcome;
  TransferProgress& progress = outcome.progress;
  http::DownloadCallbacks callbacks;
  callbacks.on_response = [&](const http::DownloadResponse& r) {
    if (events.on_head) events.on_head(r);
    // Going on here leaves `progress` at zero and never calls `on_start`, so an error page is not
    // counted as model data.
    if (r.status < 200 || r.status >= 300) return true;  // the outcome carries it
    const std::uint64_t declared = r.content_length.value_or(0);
    progress.appending = r.appending;
    progress.base = r.appending ? transfer.resume_from : 0;
    // Resuming at 600 with 400 declared gives a total of 1000.
    progress.total = progress.base + declared;
    progress.downloaded = progress.base;
    return !events.on_start || events.on_start(r, progress);
  };
  callbacks.on_chunk = [&](std::uint64_t so_far) {
    // `so_far` counts this body alone, so the resumed length is added back.
    progress.downloaded = progress.base + so_far;
    return !events.on_progress || events.on_progress(progress);
  };
  outcome.result = http::download_to_file(client, download, callbacks);
  return outcome;
}

std::string connection_failure_text(const Error& error, bool interrupted) {
  std::string_view category = "Download error";
  // The error's kind wins over `interrupted`: a timeout in mid-stream still reads as a timeout.
  if (error.kind() == ErrorKind::Timeout) {
    category = "Connection timeout - Check your internet";
  } else if (error.kind() == ErrorKind::Unavailable) {
    category = "Connection failed - Check your internet";
  } else if (interrupted) {
    category = "Stream interrupted - Network unstable";
  }
  return fmt::format("{}: {}", category, error.message());
}

}  // namespace pelko::common
