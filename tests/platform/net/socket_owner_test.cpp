// The owner of a server on this machine, read from the kernel's tables with
// real sockets: the user's own, another user's, and none.

#include "platform/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/foreign_listener.hpp"

namespace pelko::net {
namespace {

using ::testing::HasSubstr;

// A listening socket of this process on `ip` (port chosen by the kernel).
struct OwnListener {
  int fd = -1;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;  // the socket's, as the kernel's tables name it
  explicit OwnListener(const std::string& ip) {
    const bool v6 = ip.find(':') != std::string::npos;
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    socklen_t bound_length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &bound_length);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    inode = st.st_ino;
  }
  ~OwnListener() { close(fd); }
};

TEST(SocketOwner, TheUsersOwnServerIsOursOnEveryAddressThatReachesIt) {
  const struct {
    const char* bound;
    const char* asked;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"0.0.0.0", "127.0.0.2"},
      {"::1", "::1"},             {"::", "::1"},             {"::", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " asked as " + c.asked);
    OwnListener own(c.bound);
    auto listeners = tcp_listeners(c.asked, own.port);
    ASSERT_TRUE(listeners) << listeners.error().long_form();
    // Other programs of this user may listen on the same port of another
    // address that also reaches it (the wildcard of the other family, say);
    // ours must be among them, with this user's id.
    const auto ours = std::find_if(listeners->begin(), listeners->end(),
                                   [&](const TcpListener& l) { return l.inode == own.inode; });
    ASSERT_NE(ours, listeners->end());
    EXPECT_EQ(ours->uid, geteuid());
    EXPECT_TRUE(check_listener_is_ours(c.asked, own.port));
  }
}

TEST(SocketOwner, AnotherUsersServerIsRefusedByName) {
  if (!testing::ForeignListener::available()) GTEST_SKIP() << "only root can own a socket as another user";
  for (const char* ip : {"127.0.0.1", "::1"}) {
    testing::ForeignListener foreign(ip);
    auto checked = check_listener_is_ours(ip, foreign.port());
    ASSERT_FALSE(checked) << ip;
    EXPECT_EQ(checked.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(checked.error().os_error(), EACCES);
    EXPECT_THAT(checked.error().message(), HasSubstr("belongs to another user (uid 65534)"));
  }
}

TEST(SocketOwner, NoServerIsNoServerOfOurs) {
  std::uint16_t port;
  {
    OwnListener gone("127.0.0.1");
    port = gone.port;
  }
  auto checked = check_listener_is_ours("127.0.0.1", port);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(checked.error().os_error(), EACCES);
  EXPECT_EQ(checked.error().message(), "No server listens on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(tcp_listeners("localhost", port).error().kind(), ErrorKind::InvalidData);
}

// The client end of a connection accepted here: found in the kernel's
// tables whichever family the client's socket is of (an IPv6 socket reaches
// an IPv4 server through the IPv4-mapped address).
TEST(SocketOwner, TheOwnerOfAConnectingSocketIsFound) {
  const struct {
    const char* server;
    const char* client;  // the address the client connects to
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "::ffff:127.0.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " to a server on " + c.server);
    OwnListener server(c.server);
    const bool v6 = std::string(c.client).find(':') != std::string::npos;
    const int client = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage to{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.client, &a->sin6_addr);
      a->sin6_port = htons(server.port);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, c.client, &a->sin_addr);
      a->sin_port = htons(server.port);
      length = sizeof *a;
    }
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), length), 0) << errno;
    const int accepted = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    auto owner = tcp_peer_owner(accepted);
    ASSERT_TRUE(owner) << owner.error().long_form();
    EXPECT_EQ(*owner, geteuid());
    EXPECT_TRUE(check_peer_is_ours(accepted));
    close(accepted);
    close(client);
  }
}

TEST(SocketOwner, LoopbackAddresses) {
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_ip(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "128.0.0.1", "::2", "::", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(is_loopback_ip(ip)) << ip;
  }
}

}  // namespace
}  // namespace pelko::net
