/*
 * Runs one accepting thread that polls the listening socket, a wake pipe and the connections still
 * waiting for admission, and passes accepted or admitted ones to start_serving(), which gives each
 * a thread. Admission is judged on the accepting thread alone, so the waiting queue needs no lock,
 * while the list of served connections is shared with the serving threads under `mu`. stop() ends
 * the accepting thread first, so that no connection can be added while it shuts down and joins the
 * rest.
 */
#include "platform/net/connection_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/net/stream_socket.hpp"

namespace pelko::net {
namespace {
const log::Logger logger("app_lib::platform::net");

using Clock = std::chrono::steady_clock;

// A warning that a flood of connections would repeat hundreds of times a
// second: written at most once per interval, with how many it stands for.
class RateLimitedWarning {
 public:
  // The first drop is logged at once, and later ones within 10 seconds are only counted. Drops at
  // 0, 3, 5 and 12 seconds give two lines, with counts 1 and 3. A remainder is logged only when
  // another drop comes.
  void note(std::string_view what) {
    ++count_;
    const auto now = Clock::now();
    if (written_ && now - *written_ < std::chrono::seconds(10)) return;
    logger.warn("Dropped {} {} connection(s): too many at once", count_, what);
    written_ = now;
    count_ = 0;
  }

 private:
  std::optional<Clock::time_point> written_;
  std::size_t count_ = 0;
};

void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
}  // namespace

struct ConnectionServer::State {
  AdmittedServe serve;
  std::string what;
  std::size_t max_connections = 16;
  std::optional<Admission> admission;
  RateLimitedWarning too_many;

  // Connections not yet admitted, oldest first; only the accepting thread
  // touches them.
  struct Waiting {
    UniqueFd fd;
    std::string received;
    Clock::time_point since;
  };
  std::deque<Waiting> waiting;
  UniqueFd listening;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread thread;

  // The serving thread keeps a reference to its entry, so entries live in a std::list, where
  // adding, splicing or erasing others does not move them. `fd` is -1 once the connection is
  // closed.
  struct Served {
    int fd;
    std::thread thread;
    bool done = false;
  };
  std::mutex mu;
  std::list<Served> served;
  bool stopping = false;

  // Joins the threads of connections that were served.
  void reap() {
    // Finished entries are moved out under the lock and joined after it is released. `done` is a
    // thread's last write, so these joins wait only for the thread to exit.
    std::list<Served> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = served.begin(); it != served.end();) {
        if (it->done) finished.splice(finished.end(), served, it++);
        else ++it;
      }
    }
    for (auto& f : finished) f.thread.join();
  }

  void start_serving(UniqueFd conn, std::string received = {}) {
    // Frees the slots of finished connections before the count below, and runs before the lock is
    // taken because reap() locks `mu` itself.
    reap();
    std::lock_guard lock(mu);
    if (stopping) return;
    if (served.size() >= max_connections) {
      too_many.note(what);
      return;
    }
    auto& entry = served.emplace_back(Served{conn.get(), {}, false});
    // The thread starts while `mu` is held and needs `mu` to mark itself done, so nobody can see
    // `done` before `entry.thread` has been assigned. The descriptor passes from `conn` to the
    // thread's `own`.
    entry.thread = std::thread([this, &entry, fd = conn.release(), received = std::move(received)]() mutable {
      UniqueFd own(fd);
      serve(own.get(), std::move(received));
      std::lock_guard inner(mu);
      // Marked under the lock, so stop() never shuts down a number that was
      // closed and handed out again.
      entry.fd = -1;
      own.reset();
      entry.done = true;
    });
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{listening.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      for (const auto& w : waiting) fds.push_back({w.fd.get(), POLLIN, 0});
      int timeout = -1;
      if (!waiting.empty()) {
        // Sleeps until the earliest deadline. Rounding up turns 0.4 ms into 1 ms, where rounding
        // down would spin on zero time-outs until the deadline; the floor of 0 keeps an overdue
        // one from becoming negative, which poll takes as no limit.
        const auto first_due = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                                 return a.since < b.since;
                               })->since + admission->deadline;
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(first_due - Clock::now()).count()));
      }
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        logger.error("The {} listener stopped: poll failed: {}", what, std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      // Must come before the accept below, which changes `waiting` and would break the match
      // between its positions and those in `fds`. It also runs after a time-out, which is how late
      // connections get closed.
      if (admission) judge_waiting(fds);
      if ((fds[0].revents & POLLIN) == 0) continue;
      // Non-blocking with an admission, so that a recv for one waiting client cannot hold up the
      // accepting thread.
      UniqueFd conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | (admission ? SOCK_NONBLOCK : 0)));
      if (!conn.valid()) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
          logger.warn("A {} accept failed: {}", what, std::strerror(errno));
        }
        continue;
      }
      if (!admission) {
        start_serving(std::move(conn));
        continue;
      }
      // The newcomer may be the one that matters; the longest waiting one
      // has had its chance.
      if (waiting.size() >= admission->max_waiting) waiting.pop_front();
      waiting.push_back({std::move(conn), {}, Clock::now()});
    }
  }

  // Reads what the waiting connections sent, hands the admitted ones to a
  // slot, and closes the refused, the closed and the late ones. `fds` are
  // the poll entries of the last wait, the waiting ones from index 2 on.
  void judge_waiting(const std::vector<pollfd>& fds) {
    const auto now = Clock::now();
    std::deque<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      const bool polled = i + 2 < fds.size() && fds[i + 2].fd == w.fd.get();
      Admission::Verdict verdict = Admission::Verdict::Wait;
      bool gone = false;
      if (polled && fds[i + 2].revents != 0) {
        char buf[1024];
        // Allows one byte beyond the limit, so that too much input can be noticed. With max_bytes
        // 4096 and 4000 received, room is 97, and filling it gives 4097, which is refused. Room is
        // at least 1, so a recv result of 0 means the peer closed its end.
        const std::size_t room = admission->max_bytes + 1 - std::min(w.received.size(), admission->max_bytes);
        const ssize_t n = ::recv(w.fd.get(), buf, std::min(sizeof buf, room), 0);
        if (n > 0) {
          w.received.append(buf, static_cast<std::size_t>(n));
          verdict = w.received.size() > admission->max_bytes ? Admission::Verdict::Refuse
                                                              : admission->judge(w.received);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          gone = true;
        }
      }
      if (gone) continue;
      // The verdict is tested before the deadline, so a connection whose deciding bytes are read
      // in this round is admitted even if it is just overdue.
      if (verdict == Admission::Verdict::Admit) {
        set_blocking(w.fd.get());
        start_serving(std::move(w.fd), std::move(w.received));
      } else if (verdict == Admission::Verdict::Refuse) {
        if (!admission->refusal.empty()) {
          (void)::send(w.fd.get(), admission->refusal.data(), admission->refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      } else if (now - w.since < admission->deadline) {
        still.push_back(std::move(w));
      }
    }
    // Whatever was not moved into `still` or to a serving thread is closed here, as the old queue
    // is destroyed.
    waiting = std::move(still);
  }

  // Can be called again: the thread is then no longer joinable and the lists are empty.
  void stop() {
    if (thread.joinable()) {
      char byte = 1;
      while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& s : served) {
        // Shut down rather than closed, because the serving thread still owns the descriptor; this
        // wakes a read blocked on it.
        if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
      }
    }
    // Joined without `mu`, since each serving thread needs it to finish and holding it here would
    // deadlock.
    for (auto& s : served) s.thread.join();
    served.clear();
    waiting.clear();
    listening.reset();
  }
};

ConnectionServer::ConnectionServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConnectionServer::~ConnectionServer() { stop(); }

Result<std::unique_ptr<ConnectionServer>> ConnectionServer::start(UniqueFd listening, Serve serve, std::string what,
                                                                  std::size_t max_connections) {
  return start(
      std::move(listening), [serve = std::move(serve)](int fd, std::string) { serve(fd); }, std::move(what),
      max_connections, Admission{});
}

Result<std::unique_ptr<ConnectionServer>> ConnectionServer::start(UniqueFd listening, AdmittedServe serve,
                                                                  std::string what, std::size_t max_connections,
                                                                  Admission admission) {
  auto state = std::make_unique<State>();
  state->serve = std::move(serve);
  // Without a judge `admission` stays empty, and run() then serves connections straight after
  // accept. The simpler start() relies on this by passing a default Admission.
  if (admission.judge) state->admission = std::move(admission);
  state->what = std::move(what);
  state->max_connections = max_connections;
  state->listening = std::move(listening);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error("pipe", errno));
  state->wake_read.reset(pipe_fds[0]);
  state->wake_write.reset(pipe_fds[1]);
  // Started last, when the fields it reads are set. The raw pointer stays valid when the
  // unique_ptr is moved, as the State itself does not move.
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::unique_ptr<ConnectionServer>(new ConnectionServer(std::move(state)));
}

int ConnectionServer::listening_fd() const { return state_ ? state_->listening.get() : -1; }

void ConnectionServer::stop() {
  if (state_) state_->stop();
}

}  // namespace pelko::net
