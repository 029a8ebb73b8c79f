// llama-helper: runs one GGUF model for the application, one JSON request a
// line on standard input, one JSON reply a line on standard output (the
// protocol is builtin_ai/protocol.hpp). Diagnostics go to standard error.
//
// Requests are read on a thread of their own, so that the application's
// writes never wait for a generation and a stop request is seen at once: it
// aborts what is running and the helper exits. Everything else is answered
// in order. The helper also exits when its input ends (the application is
// gone) and after LLAMA_IDLE_TIMEOUT seconds without a request.
//
// LLAMA_MODELS_DIR names the folder of the model files: no file elsewhere is
// opened. A request line longer than LLAMA_MAX_REQUEST_BYTES (64 MiB when
// unset) is not kept: it is answered with an error in its turn and its bytes
// are dropped up to its end.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <llama.h>

#include "builtin_ai/protocol.hpp"
#include "engine.hpp"

namespace {

using namespace pelko;

// Only what tells of a failure reaches the application's log.
void log_to_stderr(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

class Inbox {
 public:
  enum class End { None, Stop, InputClosed, Idle };

  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void finish(End why) {
    {
      std::lock_guard lock(mu_);
      if (end_ == End::None) end_ = why;
    }
    cv_.notify_one();
  }
  // The next line; none when the inbox ended (`why` says how) or nothing
  // came for `idle`.
  std::optional<std::string> next(std::chrono::seconds idle, End& why) {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait_for(lock, idle, [&] { return end_ != End::None || !lines_.empty(); });
    if (end_ != End::None) {
      why = end_;
      return std::nullopt;
    }
    if (!ready) {
      why = End::Idle;
      return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  End end_ = End::None;
};

std::atomic<bool> g_abort{false};

constexpr std::size_t kDefaultMaxRequestBytes = std::size_t{64} << 20;

std::size_t max_request_bytes() {
  const char* text = std::getenv("LLAMA_MAX_REQUEST_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultMaxRequestBytes;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0) return kDefaultMaxRequestBytes;
  return static_cast<std::size_t>(std::min<unsigned long long>(value, kDefaultMaxRequestBytes));
}

// Stands in the inbox for a line too long to keep, so that its error reply
// comes in the order of the requests. No request line starts with a control
// character.
constexpr std::string_view kOverlongMarker = "\x01overlong ";

void read_requests(Inbox& inbox) {
  const std::size_t max_line = max_request_bytes();
  // The line being read. Only the bytes of each read are searched for a line
  // end, so a long line costs one look at each of its bytes.
  std::string pending;
  bool overlong = false;  // dropping the rest of a line that grew past max_line
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (!overlong && pending.size() + piece.size() > max_line) {
        overlong = true;
        std::string().swap(pending);
      }
      if (!overlong) pending.append(piece);
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (overlong) {
        overlong = false;
        inbox.push(std::string(kOverlongMarker) + std::to_string(max_line));
        continue;
      }
      std::string line = std::move(pending);
      pending.clear();
      auto decoded = builtin_ai::decode_request(line);
      if (decoded && std::holds_alternative<builtin_ai::ShutdownRequest>(decoded->request)) {
        g_abort = true;
        inbox.finish(Inbox::End::Stop);
        return;
      }
      inbox.push(std::move(line));
    }
  }
  // Nobody is left to read a reply.
  g_abort = true;
  inbox.finish(Inbox::End::InputClosed);
}

bool write_line(const std::string& line) {
  std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string answer(llama_helper::Engine& engine, const std::string& line) {
  if (line.starts_with(kOverlongMarker)) {
    return builtin_ai::encode_reply(
        builtin_ai::ErrorReply{"The request line is longer than " + line.substr(kOverlongMarker.size()) +
                               " bytes; it was dropped"},
        std::nullopt);
  }
  auto decoded = builtin_ai::decode_request(line);
  if (!decoded) {
    return builtin_ai::encode_reply(builtin_ai::ErrorReply{decoded.error().message()}, builtin_ai::line_id(line));
  }
  if (std::holds_alternative<builtin_ai::PingRequest>(decoded->request)) {
    return builtin_ai::encode_reply(builtin_ai::PongReply{}, decoded->id);
  }
  const auto& generate = std::get<builtin_ai::GenerateRequest>(decoded->request);
  return builtin_ai::encode_reply(engine.generate(generate), decoded->id);
}

}  // namespace

int main() {
  // A closed output is a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const char* idle_text = std::getenv("LLAMA_IDLE_TIMEOUT");
  // At least a second: a helper must live long enough to read its first request.
  const std::uint64_t idle_seconds =
      builtin_ai::parse_idle_timeout(idle_text ? std::optional<std::string_view>(idle_text) : std::nullopt);
  const auto idle = std::chrono::seconds(std::clamp<std::uint64_t>(idle_seconds, 1, 1ull << 40));

  llama_log_set(log_to_stderr, nullptr);
  llama_backend_init();

  Inbox inbox;
  // Detached: at exit it may still be blocked in a read of our input.
  std::thread(read_requests, std::ref(inbox)).detach();

  int status = 0;
  {
    const char* models = std::getenv("LLAMA_MODELS_DIR");
    llama_helper::Engine engine(llama_helper::generation_threads(8), g_abort, models != nullptr ? models : "");
    for (;;) {
      Inbox::End why = Inbox::End::None;
      auto line = inbox.next(idle, why);
      if (!line) {
        if (why == Inbox::End::Idle) std::fprintf(stderr, "llama-helper: idle for %llds, exiting\n",
                                                  static_cast<long long>(idle.count()));
        break;
      }
      const std::string reply = answer(engine, *line);
      // A reply to a stop request's predecessor is not read any more.
      if (g_abort) break;
      if (!write_line(reply)) {
        status = 1;
        break;
      }
    }
  }
  llama_backend_free();
  std::fflush(stderr);
  // The reading thread may still hold the inbox.
  std::_Exit(status);
}
