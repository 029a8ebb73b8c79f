#pragma once
// The transfer every model download makes: one GET of a pinned file, written
// straight into a file on disk, resumed where the caller asks, never longer
// than the pin, ended by the download's own stop request, with its bytes
// counted as the whole file sees them.
//
// What each download does around it stays its own and is given here as
// data and callbacks: the address and the pin of its manifest entry, its
// limits, what it reports as the bytes come (its status, its events), and
// the texts it makes of a failure. The file it fetches into is then checked
// and moved into place with `install_verified_download` (common/download.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/http/client.hpp"
#include "platform/http/download.hpp"
#include "platform/http/request.hpp"

namespace pelko::common {

inline constexpr double kBytesPerMiB = 1048576.0;

// `done` as a whole percentage of `total` (the share times 100, truncated and
// held at `limit`, so a server that sends more than it declared shows up to
// 255); 0 without a total.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total, double limit = 255);

// Which length the pinned size bounds.
enum class PinBound {
  // The file (http::FileDownload::max_file_bytes): a resumed body may only
  // fill the file up to the pin.
  File,
  // The response body (http::Request::max_response_bytes), however much the
  // file already holds.
  Body,
};

// What to fetch, and how.
struct ModelFileTransfer {
  std::string url;
  std::filesystem::path file;
  // Bytes already in `file` to resume after (see http::FileDownload).
  std::uint64_t resume_from = 0;
  // The manifest entry's size: nothing longer is ever written.
  std::uint64_t pinned_size = 0;
  PinBound bound = PinBound::File;
  http::Timeouts timeouts;
  // Bytes gathered before each write; none: download_to_file's own.
  std::optional<std::size_t> write_buffer;
  std::stop_token stop;
};

// The file as the transfer sees it.
struct TransferProgress {
  // Bytes in the file when the body started: the resumed length on a 206
  // answer, else 0.
  std::uint64_t base = 0;
  // `base` and the declared body length (0 when the answer declares none and
  // nothing is resumed).
  std::uint64_t total = 0;
  // `base` and the body bytes taken so far.
  std::uint64_t downloaded = 0;
  // The body continues the file (a 206 answer to a resumed request).
  bool appending = false;
};

struct TransferEvents {
  // Every final response's head, before anything else looks at it.
  std::function<void(const http::DownloadResponse&)> on_head;
  // A 2xx head: `progress` holds its base and total, and `downloaded` is
  // `base`. False stops the transfer (stage Request, kind Cancelled).
  std::function<bool(const http::DownloadResponse&, const TransferProgress&)> on_start;
  // After each piece has been handed to the file. False stops the transfer
  // (stage Body, kind Cancelled).
  std::function<bool(const TransferProgress&)> on_progress;
};

struct TransferOutcome {
  // As http::download_to_file gives it: a status outside 2xx is an outcome.
  std::expected<http::DownloadOutcome, http::DownloadFailure> result;
  // As far as the transfer came (all zero when no 2xx head arrived).
  TransferProgress progress;
};

// Runs the transfer on `client` with redirects followed (at most ten).
// Blocks until it has ended; see http::download_to_file for the file's state
// after each failure.
TransferOutcome transfer_model_file(const http::Client& client, const ModelFileTransfer& transfer,
                                    const TransferEvents& events = {});

// The text a model download shows for a transfer that failed on the way:
// the error's own message after a word on what went wrong ("Connection
// timeout - Check your internet", "Connection failed - Check your internet",
// "Stream interrupted - Network unstable" when `interrupted`, else
// "Download error").
std::string connection_failure_text(const Error& error, bool interrupted);

}  // namespace pelko::common
