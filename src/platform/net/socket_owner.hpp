#pragma once
// Who owns a TCP server on this machine. A port on a loopback address is open
// to every local user: whoever listens there first receives what is sent, so
// text meant for the user's own server is sent only when the listening socket
// belongs to the user (or to root, who could read it anyway). The owners come
// from the kernel's socket tables (`tcp` and `tcp6` under /proc/net).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::net {

struct TcpListener {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The sockets in LISTEN state that a connection to `ip`:`port` can reach:
// those bound to `ip` itself or to the wildcard address of its family, and
// (for an IPv4 address) IPv6 sockets bound to the wildcard or to `ip` in its
// IPv4-mapped form. Empty when there are none. Fails with InvalidData when
// `ip` is no numeric IPv4 or IPv6 address, with Io when the tables cannot be
// read. `proc_net` is the folder holding the tables.
Result<std::vector<TcpListener>> tcp_listeners(std::string_view ip, std::uint16_t port,
                                               const std::string& proc_net = "/proc/net");

// Succeeds when at least one socket listens on `ip`:`port` and every one of
// them belongs to the effective user of this process or to root. Otherwise an
// error of kind Unavailable with the os error EACCES (the server is not one
// this user may use) whose message says whose server it is, or that none
// listens.
Status check_listener_is_ours(std::string_view ip, std::uint16_t port, const std::string& proc_net = "/proc/net");

// The owner of the socket at the other end of the TCP connection `fd`, which
// this process accepted on a loopback address: the entry of the kernel's
// tables whose local address is the connection's peer and whose remote
// address is the connection's own (in either table: the client may have
// connected from an IPv6 socket). Fails with Io when the tables cannot be
// read or the descriptor is no TCP connection, with Unavailable when no such
// socket is found (the client is gone, or is not on this machine).
Result<std::uint32_t> tcp_peer_owner(int fd, const std::string& proc_net = "/proc/net");

// Succeeds when the socket at the other end of the accepted connection `fd`
// belongs to the effective user of this process or to root. Otherwise an
// error of kind Unavailable with the os error EACCES whose message says whose
// socket it is, or that it could not be found.
Status check_peer_is_ours(int fd, const std::string& proc_net = "/proc/net");

// Whether `ip` is a numeric loopback address: 127.0.0.0/8, ::1, or
// ::ffff:127.0.0.0/104.
bool is_loopback_ip(std::string_view ip);

}  // namespace pelko::net
