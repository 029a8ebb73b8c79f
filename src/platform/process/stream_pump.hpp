#pragma once
// Internal to the process module: one thread per child that writes the input
// bytes and drains captured stdout and stderr together with poll(), so that a
// program blocked on a full pipe never deadlocks against us.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/process/command.hpp"
#include "platform/process/fd_util.hpp"

namespace pelko::process::detail {

struct PumpStream {
  UniqueFd fd;      // our end of the pipe; invalid when the stream is not captured
  OutputSink sink;  // when set, chunks go here instead of the buffer
  StreamEnd end;    // told once when the stream ends or reading stops
};

class StreamPump {
 public:
  // Takes the descriptors and starts the thread. `input` is the write end of
  // the program's stdin (invalid when we write nothing), `input_bytes` what to
  // write to it before closing it.
  static Result<std::unique_ptr<StreamPump>> start(UniqueFd input, std::string input_bytes,
                                                   PumpStream out, PumpStream err);
  ~StreamPump();
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // Waits until both captured streams reach end of file (every process that
  // holds them has closed them), for at most `limit` when given. True when
  // they did.
  bool wait_closed(std::optional<std::chrono::milliseconds> limit);
  // Stops the thread at once, closing whatever is still open. Idempotent.
  void stop();

  std::string take_stdout();
  std::string take_stderr();

 private:
  StreamPump(UniqueFd input, std::string input_bytes, PumpStream out, PumpStream err, UniqueFd wake);
  void loop();
  void write_input();
  // Returns false when the stream reached its end or failed.
  bool read_from(PumpStream& stream, std::string& buffer);
  // Closes the stream and tells its end, once.
  static void finish(PumpStream& stream);

  UniqueFd input_;
  std::string input_bytes_;
  std::size_t input_done_ = 0;
  PumpStream out_;
  PumpStream err_;
  UniqueFd wake_;
  std::vector<char> chunk_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool outputs_closed_ = false;
  bool finished_ = false;
  std::string out_buffer_;
  std::string err_buffer_;

  std::thread thread_;
};

}  // namespace pelko::process::detail
