/*
 * Finds which user owns a TCP socket on this machine by reading the kernel's tcp and tcp6 tables
 * under `proc_net`. One lookup finds the client's end of an accepted connection, the other the
 * listeners that a connection to an address could reach; the two check functions compare the uids
 * found with the process's effective uid and root. Addresses from text, socket calls and table
 * lines are brought into the same Words form, so that they compare word by word. Because an IPv6
 * socket can carry IPv4 traffic, the lookups also consider IPv4-mapped addresses.
 */
#include "platform/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace pelko::net {
namespace {

// An address as the kernel's tables print it: the 32-bit words of the
// address in the machine's byte order, one for IPv4 and four for IPv6.
using Words = std::array<std::uint32_t, 4>;

// An IPv4 address uses only words[0]; the others stay zero, so that whole arrays can be compared.
struct Address {
  bool v6 = false;
  Words words{};
};

std::optional<Address> parse_ip(std::string_view text) {
  std::string copy(text);
  if (copy.size() > 2 && copy.front() == '[' && copy.back() == ']') copy = copy.substr(1, copy.size() - 2);
  Address out;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    std::memcpy(&out.words[0], &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    out.v6 = true;
    std::memcpy(out.words.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// Wants exactly eight hex digits per word, so an address of the other family fails on its length.
// Words beyond `count` are left alone, which is why callers pass a zeroed array; after a failure
// some words may already be written.
bool parse_hex_words(std::string_view hex, std::size_t count, Words& words) {
  if (hex.size() != count * 8) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t value = 0;
    for (char c : hex.substr(i * 8, 8)) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    words[i] = value;
  }
  return true;
}

// Builds ::ffff:a.b.c.d. The marker goes through htonl because the words hold network-order bytes;
// `v4` already has that form.
Words v4_mapped(std::uint32_t v4) {
  Words w{};
  const std::uint32_t ffff = htonl(0xffff);
  w[2] = ffff;
  w[3] = v4;
  return w;
}

// Reads one table and keeps the LISTEN sockets on `port` whose address
// `accepts` says a connection to the target can reach.
template <class Accepts>
Status read_table(const std::string& path, bool v6, std::uint16_t port, Accepts&& accepts,
                  std::vector<TcpListener>& out) {
  std::ifstream in(path);
  if (!in) {
    // A kernel without IPv6 has no tcp6 table; the IPv4 one always exists.
    if (v6) return {};
    return std::unexpected(Error(fmt::format("cannot read {}", path), ErrorKind::Io));
  }
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    std::string timeout;
    std::uint64_t inode = 0;
    // The columns are read in order to reach uid and inode; a line that is too short or does not
    // parse is skipped rather than failing the whole read.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    Words words{};
    if (!parse_hex_words(std::string_view(local).substr(0, colon), v6 ? 4 : 1, words)) continue;
    // The port is in hex, with its digits in ordinary order, unlike the address: "1F90" is 8080.
    unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (local_port != port) continue;
    if (accepts(words)) out.push_back({uid, inode});
  }
  return {};
}

// An address and port as a table line prints them ("0100007F:1F90").
bool parse_endpoint(std::string_view text, bool v6, Words& words, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (!parse_hex_words(text.substr(0, colon), v6 ? 4 : 1, words)) return false;
  port = static_cast<std::uint16_t>(std::strtoul(std::string(text.substr(colon + 1)).c_str(), nullptr, 16));
  return true;
}

// The port is in host byte order, both from a table line and from endpoint_of(), while the words
// keep network-order bytes.
struct Endpoint {
  Words words{};
  std::uint16_t port = 0;
};

// The uid of the socket whose local end is `local` and remote end `remote`,
// in one table; nullopt when the table has none.
Result<std::optional<std::uint32_t>> find_connection(const std::string& path, bool v6, const Endpoint& local,
                                                     const Endpoint& remote) {
  // A missing tcp6 table counts as no match, but a missing tcp table is an error, so the caller
  // can tell "not found" from "could not look".
  std::ifstream in(path);
  if (!in) {
    if (v6) return std::optional<std::uint32_t>();
    return std::unexpected(Error(fmt::format("cannot read {}", path), ErrorKind::Io));
  }
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state == "0A" || state == "06") continue;  // a listener, or a TIME_WAIT entry that names no owner
    Endpoint l, r;
    if (!parse_endpoint(local_text, v6, l.words, l.port) || !parse_endpoint(remote_text, v6, r.words, r.port)) continue;
    // Both ends must match, because many connections can share a server's address and port, and
    // only the client's end tells them apart.
    if (l.port == local.port && r.port == remote.port && l.words == local.words && r.words == remote.words) {
      return std::optional<std::uint32_t>(uid);
    }
  }
  return std::optional<std::uint32_t>();
}

// Sets `v6` only when it returns an endpoint; for a family other than IPv4 and IPv6, such as a
// Unix socket, it returns nullopt.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address, bool& v6) {
  Endpoint out;
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    v6 = false;
    std::memcpy(&out.words[0], &a->sin_addr, 4);
    out.port = ntohs(a->sin_port);
    return out;
  }
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    v6 = true;
    std::memcpy(out.words.data(), &a->sin6_addr, 16);
    out.port = ntohs(a->sin6_port);
    return out;
  }
  return std::nullopt;
}

// The same end in the other family's table: IPv4 as IPv4-mapped IPv6, and
// back. nullopt for an IPv6 address that maps none.
std::optional<Endpoint> other_family(const Endpoint& e, bool v6) {
  Endpoint out = e;
  if (!v6) {
    out.words = v4_mapped(e.words[0]);
    return out;
  }
  if (e.words[0] != 0 || e.words[1] != 0 || e.words[2] != htonl(0xffff)) return std::nullopt;
  out.words = Words{e.words[3], 0, 0, 0};
  return out;
}

}  // namespace

// `fd` is the server's end of a connected socket. The client's entry is looked for first in the
// table of the server's family, then in the other one.
Result<std::uint32_t> tcp_peer_owner(int fd, const std::string& proc_net) {
  sockaddr_storage own{}, peer{};
  socklen_t own_length = sizeof own, peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return std::unexpected(Error::wrap(Error::from_errno(errno), "cannot read the connection's addresses"));
  }
  bool own_v6 = false, peer_v6 = false;
  auto local = endpoint_of(own, own_v6);
  auto remote = endpoint_of(peer, peer_v6);
  if (!local || !remote || own_v6 != peer_v6) {
    return std::unexpected(Error("the connection is not a TCP connection", ErrorKind::Io));
  }
  const bool v6 = own_v6;
  // The client's socket has our peer as its local end and us as its remote one.
  auto found = find_connection(proc_net + (v6 ? "/tcp6" : "/tcp"), v6, *remote, *local);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    auto mapped_remote = other_family(*remote, v6);
    auto mapped_local = other_family(*local, v6);
    if (mapped_remote && mapped_local) {
      found = find_connection(proc_net + (v6 ? "/tcp" : "/tcp6"), !v6, *mapped_remote, *mapped_local);
      if (!found) return std::unexpected(std::move(found.error()));
    }
  }
  if (!*found) return std::unexpected(Error("the client's socket is not on this machine's tables", ErrorKind::Unavailable));
  return **found;
}

// Passes only for a peer owned by this process's effective user or by root. An owner that cannot
// be found is refused too, and both refusals carry EACCES, so a caller can treat them alike.
Status check_peer_is_ours(int fd, const std::string& proc_net) {
  auto owner = tcp_peer_owner(fd, proc_net);
  if (!owner) {
    Error why = Error::wrap(std::move(owner.error()), "The owner of the connecting socket could not be checked",
                            ErrorKind::Unavailable);
    why.with_os_error(EACCES);
    return std::unexpected(std::move(why));
  }
  const auto self = static_cast<std::uint32_t>(geteuid());
  if (*owner != self && *owner != 0) {
    return std::unexpected(
        Error(fmt::format("The connecting socket belongs to another user (uid {})", *owner), ErrorKind::Unavailable)
            .with_os_error(EACCES));
  }
  return {};
}

// An empty vector is a success and means that nothing listens there. Several entries are possible,
// for instance one bound to the exact address and one to the wildcard.
Result<std::vector<TcpListener>> tcp_listeners(std::string_view ip, std::uint16_t port, const std::string& proc_net) {
  auto target = parse_ip(ip);
  if (!target) return std::unexpected(Error("not a numeric IP address", ErrorKind::InvalidData));
  std::vector<TcpListener> out;
  const Words any{};
  if (!target->v6) {
    const std::uint32_t v4 = target->words[0];
    auto v4_accepts = [&](const Words& w) { return w[0] == v4 || w[0] == 0; };
    if (auto s = read_table(proc_net + "/tcp", false, port, v4_accepts, out); !s) return std::unexpected(s.error());
    const Words mapped = v4_mapped(v4);
    // A listener on :: may take IPv4 connections as well, and the columns read here do not say
    // whether it does, so it is counted as reachable.
    auto v6_accepts = [&](const Words& w) { return w == any || w == mapped; };
    if (auto s = read_table(proc_net + "/tcp6", true, port, v6_accepts, out); !s) return std::unexpected(s.error());
  } else {
    auto v6_accepts = [&](const Words& w) { return w == target->words || w == any; };
    if (auto s = read_table(proc_net + "/tcp6", true, port, v6_accepts, out); !s) return std::unexpected(s.error());
  }
  return out;
}

// No listener at all is an error here, unlike in tcp_listeners().
Status check_listener_is_ours(std::string_view ip, std::uint16_t port, const std::string& proc_net) {
  auto listeners = tcp_listeners(ip, port, proc_net);
  if (!listeners) return std::unexpected(std::move(listeners.error()));
  // An IPv6 address gets brackets so that the port stands apart: ::1 and 8080 give [::1]:8080. One
  // already bracketed is left as it is.
  const std::string where = ip.find(':') != std::string_view::npos && !ip.starts_with('[')
                                ? fmt::format("[{}]:{}", ip, port)
                                : fmt::format("{}:{}", ip, port);
  if (listeners->empty()) {
    return std::unexpected(
        Error(fmt::format("No server listens on {}", where), ErrorKind::Unavailable).with_os_error(EACCES));
  }
  const auto self = static_cast<std::uint32_t>(geteuid());
  // One foreign listener is enough to refuse, even beside one of ours, because the table does not
  // tell which of them would receive the connection.
  for (const TcpListener& l : *listeners) {
    if (l.uid != self && l.uid != 0) {
      return std::unexpected(
          Error(fmt::format("The server on {} belongs to another user (uid {}); nothing was sent to it", where, l.uid),
                ErrorKind::Unavailable)
              .with_os_error(EACCES));
    }
  }
  return {};
}

// A host name, "localhost" included, gives false, since parse_ip() does no lookup.
bool is_loopback_ip(std::string_view ip) {
  auto a = parse_ip(ip);
  if (!a) return false;
  // Reads the byte at the lowest address, which is the first octet on a machine of either byte
  // order because the words hold network-order bytes.
  auto first_octet = [](std::uint32_t word) { return reinterpret_cast<const unsigned char*>(&word)[0]; };
  if (!a->v6) return first_octet(a->words[0]) == 127;
  Words loopback{};
  loopback[3] = htonl(1);
  if (a->words == loopback) return true;
  return a->words[0] == 0 && a->words[1] == 0 && a->words[2] == htonl(0xffff) && first_octet(a->words[3]) == 127;
}

}  // namespace pelko::net
