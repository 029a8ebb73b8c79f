#include "platform/net/connection_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/net/stream_socket.hpp"

namespace pelko::net {
namespace {
const log::Logger logger("app_lib::platform::net");
}

struct ConnectionServer::State {
  Serve serve;
  std::string what;
  std::size_t max_connections = 16;
  UniqueFd listening;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread thread;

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

  void start_serving(UniqueFd conn) {
    reap();
    std::lock_guard lock(mu);
    if (stopping) return;
    if (served.size() >= max_connections) {
      logger.warn("Dropped a {} connection: too many at once", what);
      return;
    }
    auto& entry = served.emplace_back(Served{conn.get(), {}, false});
    entry.thread = std::thread([this, &entry, fd = conn.release()] {
      UniqueFd own(fd);
      serve(own.get());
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
      pollfd fds[2] = {{listening.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        logger.error("The {} listener stopped: poll failed: {}", what, std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
          logger.warn("A {} accept failed: {}", what, std::strerror(errno));
        }
        continue;
      }
      start_serving(std::move(conn));
    }
  }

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
        if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
      }
    }
    for (auto& s : served) s.thread.join();
    served.clear();
    listening.reset();
  }
};

ConnectionServer::ConnectionServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConnectionServer::~ConnectionServer() { stop(); }

Result<std::unique_ptr<ConnectionServer>> ConnectionServer::start(UniqueFd listening, Serve serve, std::string what,
                                                                  std::size_t max_connections) {
  auto state = std::make_unique<State>();
  state->serve = std::move(serve);
  state->what = std::move(what);
  state->max_connections = max_connections;
  state->listening = std::move(listening);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error("pipe", errno));
  state->wake_read.reset(pipe_fds[0]);
  state->wake_write.reset(pipe_fds[1]);
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::unique_ptr<ConnectionServer>(new ConnectionServer(std::move(state)));
}

int ConnectionServer::listening_fd() const { return state_ ? state_->listening.get() : -1; }

void ConnectionServer::stop() {
  if (state_) state_->stop();
}

}  // namespace pelko::net
