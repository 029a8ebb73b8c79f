#pragma once
// Serves the connections of a listening stream socket: a thread of its own
// accepts them and each is served on a thread of its own, at most
// `max_connections` at once (one more is closed at once; such drops are
// logged at most once every few seconds, with their count).
// The server owns the listening socket; stop() (or the destructor) stops
// accepting, shuts down every connection still being served and joins every
// thread, so a serve function that blocks on its socket returns.
//
// With an Admission, a new connection first waits, holding neither a slot nor
// a thread, until its first bytes show it belongs (a token, say): the
// accepting thread reads them and asks `judge`. A connection that has not
// been admitted within `deadline` is closed, and when `max_waiting` wait
// already the oldest of them is closed for the newcomer, so clients that
// connect and say nothing can keep no one else out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace pelko::net {

struct Admission {
  enum class Verdict {
    Wait,    // not enough bytes yet to tell
    Admit,   // serve it (when a slot is free)
    Refuse,  // send `refusal` (without waiting) and close
  };
  std::function<Verdict(std::string_view received)> judge;
  std::string refusal;
  std::chrono::milliseconds deadline{2000};
  std::size_t max_waiting = 64;
  // A connection still undecided after this many bytes is refused.
  std::size_t max_bytes = 4096;
};

class ConnectionServer {
 public:
  // Serves one accepted connection; the descriptor is closed after it returns.
  using Serve = std::function<void(int fd)>;
  // The same for an admitted connection, with the bytes it was admitted on.
  using AdmittedServe = std::function<void(int fd, std::string received)>;

  // `what` names the server in log lines ("single-instance", "media").
  static Result<std::unique_ptr<ConnectionServer>> start(UniqueFd listening, Serve serve, std::string what,
                                                         std::size_t max_connections = 16);
  static Result<std::unique_ptr<ConnectionServer>> start(UniqueFd listening, AdmittedServe serve, std::string what,
                                                         std::size_t max_connections, Admission admission);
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
