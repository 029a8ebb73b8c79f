#include "builtin_ai/helper_connection.hpp"

#include <utility>

#include "platform/base/log.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::sidecar");

// A reply holds at most a few thousand tokens; a line beyond this is not one
// of ours, and keeping it would only grow memory.
constexpr std::size_t kMaxLine = 64u << 20;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

// What the reading thread, the writer thread and the waiting callers share.
struct HelperConnection::Routing {
  struct Slot {
    std::optional<std::string> reply;
    std::optional<Error> write_failure;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::map<RequestId, Slot> waiting;
  std::string partial;
  bool overlong = false;  // dropping the rest of a line that grew past kMaxLine
  bool closed = false;
  std::function<void()> gone;

  void take(std::string_view chunk) {
    std::lock_guard lock(mu);
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      const auto piece = chunk.substr(0, end);
      if (!overlong) {
        if (partial.size() + piece.size() > kMaxLine) {
          kLog.warn("Dropped a line from llama-helper longer than {} bytes", kMaxLine);
          partial.clear();
          overlong = true;
        } else {
          partial.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      if (!overlong) route(trim(partial));
      partial.clear();
      overlong = false;
      chunk.remove_prefix(end + 1);
    }
  }

  void route(std::string_view line) {
    const auto id = line_id(line);
    if (id) {
      auto it = waiting.find(*id);
      if (it != waiting.end() && !it->second.reply) {
        it->second.reply = std::string(line);
        cv.notify_all();
        return;
      }
    }
    // A late reply to an abandoned request, or a line that answers nothing.
    kLog.warn("Discarded a line from llama-helper that answers no waiting request ({} bytes)", line.size());
  }

  void end() {
    std::function<void()> told;
    {
      std::lock_guard lock(mu);
      told = std::move(gone);
      gone = nullptr;
    }
    // Told before any waiter wakes: a caller that sees its request fail
    // already finds the helper marked gone.
    if (told) told();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

Result<std::unique_ptr<HelperConnection>> HelperConnection::start(process::Command command,
                                                                    std::function<void()> gone) {
  auto routing = std::make_shared<Routing>();
  routing->gone = std::move(gone);
  command.stdin_pipe().stdout_to([routing](std::string_view chunk) { routing->take(chunk); },
                                 [routing] { routing->end(); });
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<HelperConnection> connection(new HelperConnection(std::move(routing)));
  connection->child_.emplace(std::move(*child));
  connection->writer_ = std::thread([c = connection.get()] { c->write_loop(); });
  return connection;
}

HelperConnection::HelperConnection(std::shared_ptr<Routing> routing) : routing_(std::move(routing)) {}

HelperConnection::~HelperConnection() {
  // A write blocked on a helper that stopped reading ends when the helper
  // does; the kill comes first so that joining the writer cannot hang.
  if (child_) (void)child_->kill();
  {
    std::lock_guard lock(queue_mu_);
    stop_writer_ = true;
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Reaps the helper and stops reading its output, which ends every wait.
  child_.reset();
  routing_->end();
}

void HelperConnection::write_loop() {
  for (;;) {
    Outgoing next;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stop_writer_ || !queue_.empty(); });
      if (stop_writer_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next.line.push_back('\n');
    auto written = child_->write_stdin(next.line);
    if (written || !next.id) continue;
    std::lock_guard lock(routing_->mu);
    if (auto it = routing_->waiting.find(*next.id); it != routing_->waiting.end()) {
      it->second.write_failure = Error::wrap(written.error(), "Failed to write request to stdin", ErrorKind::Io);
      routing_->cv.notify_all();
    }
  }
}

void HelperConnection::post(std::string line) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back({std::nullopt, std::move(line)});
  }
  queue_cv_.notify_all();
}

Result<std::string> HelperConnection::exchange(RequestId id, std::string line,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::stop_token cancel) {
  send(id, std::move(line));
  return await_reply(id, deadline, std::move(cancel));
}

void HelperConnection::send(RequestId id, std::string line) {
  {
    std::lock_guard lock(routing_->mu);
    routing_->waiting[id] = {};
  }
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back({id, std::move(line)});
  }
  queue_cv_.notify_all();
}

Result<std::string> HelperConnection::await_reply(RequestId id, std::chrono::steady_clock::time_point deadline,
                                                  std::stop_token cancel) {
  Routing& r = *routing_;
  // Wakes the wait below; the lock keeps the wake-up from falling between a
  // check and the wait.
  std::stop_callback wake(cancel, [&r] {
    std::lock_guard lock(r.mu);
    r.cv.notify_all();
  });
  std::unique_lock lock(r.mu);
  auto& slot = r.waiting[id];
  Result<std::string> out = fail("Request timed out", ErrorKind::Timeout);
  for (;;) {
    if (slot.reply) {
      out = std::move(*slot.reply);
      break;
    }
    if (slot.write_failure) {
      out = std::unexpected(std::move(*slot.write_failure));
      break;
    }
    if (r.closed) {
      out = fail("Sidecar closed stdout (process may have crashed)", ErrorKind::Unavailable);
      break;
    }
    if (cancel.stop_requested()) {
      out = fail("Request cancelled", ErrorKind::Cancelled);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    r.cv.wait_until(lock, deadline);
  }
  // From here on a reply for this id finds nobody waiting and is dropped.
  r.waiting.erase(id);
  return out;
}

bool HelperConnection::output_closed() const {
  std::lock_guard lock(routing_->mu);
  return routing_->closed;
}

int HelperConnection::pid() const { return child_->pid(); }

std::optional<process::ExitStatus> HelperConnection::wait_for_exit(std::chrono::milliseconds limit) {
  return child_->wait_for(limit);
}

process::ExitStatus HelperConnection::kill_and_wait() {
  (void)child_->kill();
  return child_->wait();
}

}  // namespace pelko::builtin_ai
