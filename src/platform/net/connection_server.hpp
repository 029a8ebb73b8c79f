#pragma once
// Serves the connections of a listening stream socket: a thread of its own
// accepts them and each is served on a thread of its own, at most
// `max_connections` at once (one more is closed at once, with a log line).
// The server owns the listening socket; stop() (or the destructor) stops
// accepting, shuts down every connection still being served and joins every
// thread, so a serve function that blocks on its socket returns.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace pelko::net {

class ConnectionServer {
 public:
  // Serves one accepted connection; the descriptor is closed after it returns.
  using Serve = std::function<void(int fd)>;

  // `what` names the server in log lines ("single-instance", "media").
  static Result<std::unique_ptr<ConnectionServer>> start(UniqueFd listening, Serve serve, std::string what,
                                                         std::size_t max_connections = 16);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // The listening socket (to learn its address).
  int listening_fd() const;
  void stop();

 private:
  struct State;
  explicit ConnectionServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelko::net
