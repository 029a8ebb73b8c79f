/*
 * Streams one GET response into a file through a write buffer and sorts the ways it can fail into
 * stages. download_to_file adjusts a copy of the request, then gives send_streaming two lambdas:
 * on_response opens the file after a 2xx head, on_chunk checks size and pace and buffers each
 * piece. A lambda that returns false makes the client report Cancelled, so the real cause is left
 * in ours, not_success or refused_head, which are read before the client's own result.
 */
#include "platform/http/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/unique_fd.hpp"

namespace pelko::http {
namespace {

// Accepts only a whole decimal number between optional blanks: "1024" gives 1024, while "12, 12",
// "-1" or a value past 64 bits gives nullopt and counts as no declared length.
std::optional<std::uint64_t> parse_length(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// The START of "bytes START-END/TOTAL".
std::optional<std::uint64_t> parse_range_start(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
  return start;
}

// Writes all of `bytes`, repeating short writes; a write that takes nothing
// is a failure rather than a loop.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail(Error("the file accepted no bytes", ErrorKind::Io));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The open file behind a write buffer.
class BufferedFile {
 public:
  explicit BufferedFile(std::size_t capacity) : capacity_(capacity) {}

  Status open(const std::filesystem::path& path, bool append) {
    // Appending leaves out O_CREAT: if the partial file has vanished, opening fails instead of
    // starting a new file that lacks its beginning.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : (O_CREAT | O_TRUNC));
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail(Error::from_errno(errno));
    fd_.reset(fd);
    buffer_.reserve(capacity_);
    return {};
  }
  bool is_open() const { return fd_.valid(); }

  Status write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= capacity_) {
      buffer_.append(bytes);
      return {};
    }
    // With a capacity of 10 and 8 bytes held, a 5-byte piece drains the 8 and is then buffered; a
    // 12-byte piece is written directly after them. Draining first keeps the bytes in order.
    if (auto flushed = drain(); !flushed) return flushed;
    if (bytes.size() >= capacity_) return write_all(fd_.get(), bytes);
    buffer_.append(bytes);
    return {};
  }

  // Writes what is buffered.
  Status drain() {
    if (buffer_.empty()) return {};
    auto written = write_all(fd_.get(), buffer_);
    // Cleared even after a failure: part of the buffer may already be in the file, and a later
    // close() would write that part twice.
    buffer_.clear();
    return written;
  }

  // Closes the descriptor even when the drain failed, and reports the drain's error ahead of its
  // own. On Linux the descriptor is gone even if close gives EINTR, so that counts as closed.
  Status close() {
    auto drained = drain();
    const int fd = fd_.release();
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (!drained) return drained;
    if (!closed) return fail(Error::from_errno(errno));
    return {};
  }

 private:
  std::size_t capacity_;
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace

std::expected<DownloadOutcome, DownloadFailure> download_to_file(const Client& client, const FileDownload& download,
                                                                 const DownloadCallbacks& callbacks) {
  Request request = download.request;
  request.method = Method::Get;
  if (download.resume_from > 0) request.headers.set("Range", fmt::format("bytes={}-", download.resume_from));
  if (const auto& max = download.max_file_bytes) {
    const auto bound = static_cast<std::size_t>(*max);
    if (!request.max_response_bytes || *request.max_response_bytes > bound) request.max_response_bytes = bound;
  }

  DownloadOutcome outcome;
  BufferedFile file(download.write_buffer);
  std::optional<DownloadFailure> ours;  // a failure of the file, which stopped the transfer
  bool head_seen = false;
  bool refused_head = false;    // on_response said stop
  bool not_success = false;     // a status outside 2xx: the body is not read

  auto on_response = [&](int status, const Headers& headers) {
    head_seen = true;
    outcome.response.status = status;
    outcome.response.content_length = parse_length(headers.get("Content-Length"));
    // A server may ignore Range and answer 200 with the whole body; appending then stays false and
    // open() truncates the file.
    outcome.response.appending = download.resume_from > 0 && status == 206;
    if (status == 206) outcome.response.range_start = parse_range_start(headers.get("Content-Range"));
    // Asked before the status test, so the callback also sees a 404, and its refusal turns even
    // that into a Cancelled failure.
    if (callbacks.on_response && !callbacks.on_response(outcome.response)) {
      refused_head = true;
      return false;
    }
    if (status < 200 || status >= 300) {
      not_success = true;
      return false;
    }
    // Opened here rather than at the first piece, so a 2xx answer with an empty body still creates
    // or truncates the file.
    if (auto opened = file.open(download.file, outcome.response.appending); !opened) {
      const std::string what = outcome.response.appending ? "open the file for appending" : "create the file";
      ours = DownloadFailure{DownloadStage::Open, Error::wrap(std::move(opened.error()), "could not " + what)};
      return false;
    }
    return true;
  };

  // The body's pace, measured over consecutive spans of min_rate.over from
  // the first body byte's arrival.
  using Clock = std::chrono::steady_clock;
  const auto& rate = download.min_rate;
  std::optional<Clock::time_point> span_start;
  std::uint64_t span_bytes = 0;
  auto too_slow = [&](std::size_t arrived) {
    if (rate.over.count() <= 0) return false;
    const auto now = Clock::now();
    if (!span_start) span_start = now;
    span_bytes += arrived;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *span_start);
    if (elapsed < rate.over) return false;
    // Multiplying avoids a rounding division: at 1024 bytes a second, a span of 60,000 ms needs
    // 61,440 bytes, which makes both sides 61,440,000.
    const bool slow = span_bytes * 1000 < rate.bytes_per_second * static_cast<std::uint64_t>(elapsed.count());
    if (slow) {
      ours = DownloadFailure{
          DownloadStage::Body,
          Error(fmt::format("the download is too slow: {} bytes in the last {} seconds, below the {} bytes a second "
                            "it needs",
                            span_bytes, elapsed.count() / 1000, rate.bytes_per_second),
                ErrorKind::Io)};
    }
    span_start = now;
    span_bytes = 0;
    return slow;
  };

  auto on_chunk = [&](std::string_view chunk) {
    if (const auto& max = download.max_file_bytes) {
      // With resume_from 600 and a limit of 1000, a 206 body may add 400 bytes, and the piece that
      // would pass that is dropped whole. A 200 body counts from 0.
      const std::uint64_t before = outcome.response.appending ? download.resume_from : 0;
      if (before + outcome.bytes_written + chunk.size() > *max) {
        ours = DownloadFailure{DownloadStage::Body,
                               Error(fmt::format("the file would grow past its limit of {} bytes", *max),
                                     ErrorKind::InvalidData)};
        return false;
      }
    }
    if (auto written = file.write(chunk); !written) {
      ours = DownloadFailure{DownloadStage::Write, Error::wrap(std::move(written.error()), "could not write to the file")};
      return false;
    }
    outcome.bytes_written += chunk.size();
    if (too_slow(chunk.size())) return false;
    return !callbacks.on_chunk || callbacks.on_chunk(outcome.bytes_written);
  };

  auto sent = client.send_streaming(request, on_response, on_chunk);
  if (ours) {
    // A body given up as too slow keeps what arrived, as any ended transfer does.
    if (ours->stage == DownloadStage::Body && file.is_open()) (void)file.close();
    return std::unexpected(std::move(*ours));
  }
  if (not_success) return outcome;
  if (refused_head) {
    return std::unexpected(
        DownloadFailure{DownloadStage::Request, Error("download stopped when its response arrived", ErrorKind::Cancelled)});
  }
  if (!sent) {
    // What arrived stays in the file (a resumable download continues from it).
    if (file.is_open()) (void)file.close();
    // The client tests a declared length against the limit before it calls on_response, so that
    // failure still counts as stage Request.
    return std::unexpected(DownloadFailure{head_seen ? DownloadStage::Body : DownloadStage::Request, std::move(sent.error())});
  }
  if (file.is_open()) {
    // The last buffered bytes are written here, so a full disk may show only now, after on_chunk
    // has counted them.
    if (auto closed = file.close(); !closed) {
      return std::unexpected(
          DownloadFailure{DownloadStage::Flush, Error::wrap(std::move(closed.error()), "could not finish the file")});
    }
  }
  return outcome;
}

}  // namespace pelko::http
