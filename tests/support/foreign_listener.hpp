#pragma once
// A TCP server on a loopback address that belongs to another local user: a
// child process that takes on `uid` before it listens. It accepts one
// connection, reads it to its end and reports how many bytes arrived. Only
// root can own a socket as another user, so `available()` says whether the
// test can run.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelko::testing {

class ForeignListener {
 public:
  static bool available();

  // `ip` is "127.0.0.1" or "::1"; the port is chosen by the kernel.
  explicit ForeignListener(std::string ip = "127.0.0.1", uid_t uid = 65534);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }
  uid_t uid() const { return uid_; }
  // "http://127.0.0.1:<port>" or "http://[::1]:<port>".
  std::string url() const;
  // The bytes the one connection carried, once the client has closed it;
  // none when nothing connected within a few seconds.
  std::optional<std::size_t> bytes_received();

 private:
  std::string ip_;
  uid_t uid_;
  pid_t child_ = -1;
  int report_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pelko::testing
