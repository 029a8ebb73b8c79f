#pragma once
// One started `llama-helper` and its two pipes: request lines go out through
// a writer thread of their own, reply lines come in on the process module's
// reading thread and are handed to the exchange waiting for their id.
//
// Neither side of an exchange can block the other: a caller never waits on a
// pipe (only for its reply, its deadline or its cancellation), and a reply
// that nobody waits for any more (its caller gave up, or the line is not a
// reply at all) is dropped, never handed to the next caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/base/result.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "builtin_ai/protocol.hpp"

namespace pelko::builtin_ai {

class HelperConnection {
 public:
  // Starts `command` with its input piped and its output read here; `gone`
  // is told once, on the reading thread, when the helper's output ends (it
  // exited or crashed, or the connection is being released).
  static Result<std::unique_ptr<HelperConnection>> start(process::Command command, std::function<void()> gone);

  // Kills the helper if it still runs, then releases the pipes; exchanges
  // still waiting end with the closed-output failure.
  ~HelperConnection();
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // Sends `line` (a request carrying `id`) and waits for the reply line that
  // carries the same id: send, then await_reply.
  Result<std::string> exchange(RequestId id, std::string line, std::chrono::steady_clock::time_point deadline,
                               std::stop_token cancel = {});
  // Queues `line` (a request carrying `id`) behind the lines queued before
  // it; the reply to `id` is kept from now on until await_reply takes it.
  void send(RequestId id, std::string line);
  // Waits for the reply to a sent `id` until `deadline` or until `cancel`
  // fires. Returns the reply with white space trimmed at both ends, or:
  //   "Sidecar closed stdout (process may have crashed)"  (Unavailable) the output ended
  //   "Failed to write request to stdin"                  (Io) with the pipe's failure as cause
  //   "Request timed out"                                 (Timeout)
  //   "Request cancelled"                                 (Cancelled)
  // Afterwards a reply to `id` is dropped when it comes.
  Result<std::string> await_reply(RequestId id, std::chrono::steady_clock::time_point deadline,
                                  std::stop_token cancel = {});

  // Queues a line that gets no reply (the stop request); never blocks.
  void post(std::string line);

  // True once the helper's output has ended.
  bool output_closed() const;

  int pid() const;
  std::optional<process::ExitStatus> wait_for_exit(std::chrono::milliseconds limit);
  // Kills the helper and reaps it.
  process::ExitStatus kill_and_wait();

 private:
  struct Routing;
  HelperConnection(std::shared_ptr<Routing> routing);
  void write_loop();

  std::shared_ptr<Routing> routing_;
  std::optional<process::Child> child_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  struct Outgoing {
    std::optional<RequestId> id;
    std::string line;
  };
  std::deque<Outgoing> queue_;
  bool stop_writer_ = false;
  std::thread writer_;
};

}  // namespace pelko::builtin_ai
