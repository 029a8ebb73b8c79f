#pragma once
// Reads the reply of an Ollama pull: JSON objects, one per line, arriving in
// chunks that may cut a line anywhere. Each line is read once, as soon as its
// line feed has arrived; only the unfinished last line is kept, and a line
// longer than kMaxLineBytes ends the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::ollama::detail {

class PullStream {
 public:
  // Called with each whole-number percentage that differs from the last one
  // reported (starting from 0, so 0 itself is never reported).
  using OnProgress = std::function<void(int percentage)>;

  static constexpr std::size_t kMaxLineBytes = 1u << 20;

  explicit PullStream(OnProgress on_progress) : on_progress_(std::move(on_progress)) {}

  // Reads every line the chunk completes. Stops at a line whose `error` is
  // text, or once the unfinished line is longer than kMaxLineBytes, and
  // returns false; nothing after it is read.
  bool feed(std::string_view chunk);
  // The stream ended: a last line without a line feed is read like any other.
  // False when it reported an error or a line was too long.
  bool finish();

  bool reported_error() const { return error_; }
  bool line_too_long() const { return line_too_long_; }
  // The last `status` text of the stream was "success".
  bool succeeded() const { return last_status_ && *last_status_ == "success"; }

 private:
  void read_line(std::string_view line);

  OnProgress on_progress_;
  std::string buffer_;
  int last_percentage_ = 0;
  std::optional<std::string> last_status_;
  bool error_ = false;
  bool line_too_long_ = false;
};

}  // namespace pelko::ollama::detail
