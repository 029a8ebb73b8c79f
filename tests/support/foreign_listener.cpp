/*
 * Runs a TCP listener in a forked child under another user id. Parent and child share one pipe:
 * the child writes the port first and later the byte count of a single connection, and the parent
 * reads them in that order. The constructor waits for the port, so url() is complete once it
 * returns, and the destructor kills and reaps the child.
 */
#include "support/foreign_listener.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pelko::testing {

// Root is needed because the child changes its groups and user id.
bool ForeignListener::available() { return geteuid() == 0; }

ForeignListener::ForeignListener(std::string ip, uid_t uid) : ip_(std::move(ip)), uid_(uid) {
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("pipe failed");
  const bool v6 = ip_.find(':') != std::string::npos;
  // The port stays zero, so the system picks a free one, which the child reads back with
  // getsockname.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip_.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip_.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  child_ = fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    // Only system calls from here on: the parent may have other threads.
    close(report[0]);
    // Groups go first, because setuid to an ordinary user gives up the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) _exit(3);
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Sent after listen, so a client that knows the port can already connect.
    if (write(report[1], &port, sizeof port) != sizeof port) _exit(4);
    int connection = accept(fd, nullptr, nullptr);
    std::size_t total = 0;
    char buffer[4096];
    // Reads until the peer closes its sending side, so the total is reported only then.
    for (ssize_t n; connection >= 0 && (n = read(connection, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    if (write(report[1], &total, sizeof total) != sizeof total) _exit(5);
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read below return 0
  // instead of blocking.
  close(report[1]);
  report_fd_ = report[0];
  if (read(report_fd_, &port_, sizeof port_) != sizeof port_) throw std::runtime_error("the listener did not start");
}

ForeignListener::~ForeignListener() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (report_fd_ >= 0) close(report_fd_);
}

std::string ForeignListener::url() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

std::optional<std::size_t> ForeignListener::bytes_received() {
  // Waits up to 5 seconds. The count is sent once, so a call after a successful one returns
  // nothing.
  pollfd p{report_fd_, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return std::nullopt;
  std::size_t total = 0;
  if (read(report_fd_, &total, sizeof total) != sizeof total) return std::nullopt;
  return total;
}

}  // namespace pelko::testing
