#pragma once
// Fetches one response body straight into a file: each piece is written as it
// arrives, so memory does not grow with the file. Model downloads build on it
// (their progress, verification and install steps are their own).
//
// The caller's Request carries the address, the limits (a stall limit ends a
// transfer that stops sending), the redirects to follow and the stop token
// (which interrupts any wait at once).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/base/result.hpp"
#include "platform/http/client.hpp"
#include "platform/http/request.hpp"

namespace pelko::http {

// A download that brings less than this for a minute is given up.
inline constexpr std::uint64_t kDownloadMinBytesPerSecond = 1024;
inline constexpr std::chrono::milliseconds kDownloadRateSpan{60'000};

// Where a download failed, for callers whose messages tell these apart.
enum class DownloadStage {
  Request,  // no response arrived (the error's kind says why: Timeout, Unavailable, Cancelled, ...),
            // or its declared length passed Request::max_response_bytes (InvalidData)
  Open,     // the file could not be created or opened for appending
  Body,     // the transfer ended early: a transfer error, a time-out, the stop
            // token, a body past Request::max_response_bytes, or on_chunk said stop
  Write,    // a piece could not be written to the file
  Flush,    // the last bytes could not be written, or the file not closed
};

struct DownloadFailure {
  DownloadStage stage = DownloadStage::Request;
  Error error;
};

struct FileDownload {
  Request request;
  std::filesystem::path file;
  // Bytes already in `file`. Above 0, the request asks for the rest
  // ("Range: bytes=N-"): a 206 answer is appended to the file, any other 2xx
  // answer replaces its content.
  std::uint64_t resume_from = 0;
  // The longest the file may become (a pinned model file's size). The body is
  // bounded by it (as by Request::max_response_bytes, which it lowers), and a
  // 206 answer stops before the bytes it appends would pass it: stage Body,
  // kind InvalidData, the message naming the limit. The file then holds what
  // was written up to the limit.
  std::optional<std::uint64_t> max_file_bytes;
  // Bytes gathered before each write to the file.
  std::size_t write_buffer = std::size_t{1} << 20;
  // The slowest body a download keeps taking: one that brings fewer than
  // `bytes_per_second` on average over a span of `over` ends (stage Body,
  // kind Io, "the download is too slow: ..."), so that a server that drips a
  // byte now and then, which the stall limit never catches, cannot hold a
  // download open for hours. A zero `over` turns the check off.
  struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds over{0};
  };
  MinimumRate min_rate{kDownloadMinBytesPerSecond, kDownloadRateSpan};
};

// The final response as the callbacks see it.
struct DownloadResponse {
  int status = 0;
  // The declared body length (Content-Length), when there is one.
  std::optional<std::uint64_t> content_length;
  // Where a 206 answer's body starts in the whole file (the first number of
  // "Content-Range: bytes START-END/TOTAL"), when the header says so. A
  // caller that resumes checks it against the length it asked from.
  std::optional<std::uint64_t> range_start;
  // True for a 206 answer to a resumed request: the body continues the file.
  bool appending = false;
};

struct DownloadCallbacks {
  // Called once the final response's head has arrived, before the file is
  // touched; false stops the transfer (stage Request, kind Cancelled).
  std::function<bool(const DownloadResponse&)> on_response;
  // Called after each piece has been handed to the file, with the number of
  // body bytes this call has taken so far; false stops the transfer (stage
  // Body, kind Cancelled).
  std::function<bool(std::uint64_t bytes_so_far)> on_chunk;
};

struct DownloadOutcome {
  DownloadResponse response;
  // Body bytes written to the file by this call (0 for a status outside 2xx).
  std::uint64_t bytes_written = 0;

  bool ok() const { return response.status >= 200 && response.status < 300; }
};

// Runs a GET and writes a 2xx body into `download.file`: created with mode
// 0600 (never through a symbolic link) or truncated, or appended to on a 206
// answer to a resumed request. A status outside 2xx is an outcome, not a
// failure: the file is neither created nor changed, the body is not read, and
// the caller reads the status. After a failure at stage Body, Write or Flush
// the file holds what was written so far; the caller decides whether to keep
// it. Nothing is synced to the disk: a caller that installs the file does that.
std::expected<DownloadOutcome, DownloadFailure> download_to_file(const Client& client, const FileDownload& download,
                                                                 const DownloadCallbacks& callbacks = {});

}  // namespace pelko::http
