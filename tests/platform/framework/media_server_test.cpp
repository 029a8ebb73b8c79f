// The loopback media server the meeting player reads recordings from: real
// HTTP on 127.0.0.1 against real files, spoken byte for byte so that every
// header of the request is the test's own.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/media_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes, parsed.
Reply read_reply(int fd) {
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
  }
  r.body = raw.substr(end + 4);
  return r;
}

Reply exchange(std::uint16_t port, const std::string& request) {
  UniqueFd fd = connect_to(port);
  if (!fd) return {};
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  return read_reply(fd.get());
}

// The address of a file as the page makes it: the whole path percent-encoded.
std::string encoded(const fs::path& p) {
  std::string out;
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = {dir_.path() / "Music", dir_.path() / "Videos", dir_.path() / "Documents"};
    fs::create_directories(recording().parent_path());
    fs::create_directories(dir_.path() / "Downloads");
    std::ofstream(recording(), std::ios::binary) << content_;
    std::ofstream(dir_.path() / "Downloads" / "audio.mp4", std::ios::binary) << "outside";
    restart({.request_timeout = 2s, .send_timeout = 2s, .max_connections = 16});
  }

  // A new server in place of the running one.
  void restart(MediaServerOptions options) {
    server_.reset();
    auto started = MediaServer::start(generate_app_context({}).asset_scope, roots_, options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    token_ = server_->base_url().substr(server_->origin().size() + 1, 32);
  }

  fs::path recording() const { return roots_.audio / "pelko-recordings" / "Meeting 1" / "audio.mp4"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // A request for `target` with the server's own Host and any extra header lines.
  Reply get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    return exchange(server_->port(), method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
  }
  std::string path_of(const fs::path& p) const { return "/" + token_ + "/" + encoded(p); }

  testing::TempDir dir_;
  ScopeRoots roots_;
  std::unique_ptr<MediaServer> server_;
  std::string token_;
  // The first 20 bytes of an MP4 file: its "ftyp" box.
  const std::string content_ = std::string("\0\0\0\x14" "ftypisom\0\0\x02\0" "mp41", 20);
};

TEST_F(MediaServerTest, ListensOnTheLoopbackAddressWithATokenOfThisRun) {
  EXPECT_TRUE(std::regex_match(server_->base_url(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/)")))
      << server_->base_url();
  EXPECT_EQ(server_->origin(), "http://" + host());
  auto other = MediaServer::start(generate_app_context({}).asset_scope, roots_);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*other)->base_url().substr((*other)->origin().size()), server_->base_url().substr(server_->origin().size()));
  EXPECT_NE((*other)->port(), server_->port());
}

// Only the token of this run opens the door, and only under the server's own
// host name (a name rebound to 127.0.0.1 by a web page is refused).
TEST_F(MediaServerTest, RefusesRequestsWithoutTheTokenOrFromAnotherHost) {
  const std::string file = "/" + encoded(recording());
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"right token", "GET /" + token_ + file + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200},
      {"no token", "GET " + file + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"one digit changed", "GET /" + wrong + file + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"token cut short", "GET /" + token_.substr(0, 31) + file + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"token with more", "GET /" + token_ + "0" + file + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"token as the only segment", "GET /" + token_ + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 403},
      {"rebound name", "GET /" + token_ + file + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(server_->port()) + "\r\n\r\n", 403},
      {"localhost", "GET /" + token_ + file + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n\r\n", 403},
      {"no host", "GET /" + token_ + file + " HTTP/1.1\r\n\r\n", 403},
      {"two hosts", "GET /" + token_ + file + " HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n\r\n", 400},
      {"post", "POST /" + token_ + file + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 405},
      {"not http", "GET /" + token_ + file + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Reply r = exchange(server_->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) EXPECT_EQ(r.body, content_) << c.name;
    else EXPECT_EQ(r.body.find(content_), std::string::npos) << c.name;
  }
}

// The raw answer to `request` sent from a child process that has taken on
// `uid` first, as a program of another local user would.
std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& request) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (::write(pipe_fds[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return raw;
}

// A port on the loopback address is open to every local user: one who holds
// the token is still refused unless the connecting socket is the user's own.
TEST_F(MediaServerTest, ServesOnlyTheUsersOwnPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  const std::string request = "GET " + path_of(recording()) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const struct {
    const char* name;
    uid_t uid;
    const char* status_line;
  } cases[] = {
      {"the user's own program", ::geteuid(), "HTTP/1.1 200 OK\r\n"},
      {"another user's program", 65534, "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = exchange_as(c.uid, server_->port(), request);
    EXPECT_TRUE(raw.starts_with(c.status_line)) << raw.substr(0, 200);
    EXPECT_EQ(raw.find(content_) == std::string::npos, c.uid != ::geteuid());
  }
}

// The asset protocol's rules, through the server: the same refusals.
TEST_F(MediaServerTest, ServesOnlyRecordingsBeneathTheRecordingsRoots) {
  const fs::path folder = recording().parent_path();
  fs::create_symlink(dir_.path() / "Downloads" / "audio.mp4", folder / "linked.mp4");
  fs::create_symlink(dir_.path() / "Downloads", folder / "linked-folder");
  const struct {
    const char* name;
    std::string path;  // after the token
    int status;
  } cases[] = {
      {"recording", encoded(recording()), 200},
      {"outside the roots", encoded(dir_.path() / "Downloads" / "audio.mp4"), 403},
      {"parent step out", encoded(folder) + "%2F..%2F..%2F..%2FDownloads%2Faudio.mp4", 403},
      {"parent step that stays inside", encoded(folder) + "%2F..%2FMeeting%201%2Faudio.mp4", 403},
      {"plain parent step", encoded(folder) + "/../Meeting%201/audio.mp4", 403},
      {"link out", encoded(folder / "linked.mp4"), 403},
      {"through a linked folder", encoded(folder / "linked-folder" / "audio.mp4"), 403},
      {"missing", encoded(folder / "missing.mp4"), 404},
      {"videos folder", encoded(roots_.video / "pelko-recordings" / "x.mp4"), 403},
  };
  for (const auto& c : cases) {
    Reply r = get("/" + token_ + "/" + c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body == "outside", false) << c.name;
  }
}

TEST_F(MediaServerTest, AnswersByteRangesAsThePlayerSeeks) {
  Reply whole = get(path_of(recording()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content_);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], "20");
  EXPECT_EQ(whole.headers["cache-control"], "no-store");

  const struct {
    const char* range;
    int status;
    std::string body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, content_.substr(0, 4), "bytes 0-3/20"},
      {"bytes=10-", 206, content_.substr(10), "bytes 10-19/20"},
      {"bytes=18-100", 206, content_.substr(18), "bytes 18-19/20"},
      {"bytes=-4", 206, content_.substr(16), "bytes 16-19/20"},
      {"bytes=20-", 416, "Range Not Satisfiable", "bytes */20"},
  };
  for (const auto& c : cases) {
    Reply r = get(path_of(recording()), std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size())) << c.range;
  }

  // HEAD tells the length and sends nothing.
  Reply head = get(path_of(recording()), "Range: bytes=0-3\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-length"], "4");
  EXPECT_EQ(head.body, "");
}

// A whole recording larger than one write goes out complete.
TEST_F(MediaServerTest, SendsAWholeLargeRecordingIntact) {
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  big.replace(0, content_.size(), content_);
  std::ofstream(recording(), std::ios::binary | std::ios::trunc) << big;
  Reply r = get(path_of(recording()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], std::to_string(big.size()));
  EXPECT_TRUE(r.body == big) << r.body.size() << " bytes";
}

bool still_open(const UniqueFd& connection) {
  char byte = 0;
  return ::recv(connection.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Clients that send nothing, or too much, hold no one else up: with a request
// time longer than any test, the player is answered while they still wait.
TEST_F(MediaServerTest, SilentAndOversizedRequestsDoNotBlockThePlayer) {
  restart({.request_timeout = 1h, .send_timeout = 2s, .max_connections = 16});
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(connect_to(server_->port()));
    ::send(silent.back().get(), "GET /", 5, MSG_NOSIGNAL);
  }
  EXPECT_EQ(get(path_of(recording())).status, 200);
  for (const auto& s : silent) EXPECT_TRUE(still_open(s));

  Reply huge = get(path_of(recording()), "X-Filler: " + std::string(10000, 'x') + "\r\n");
  EXPECT_EQ(huge.status, 400);
}

// Connections that never show the token hold none of the serving slots, and
// a flood of connections beyond the slots is logged as one line, not one
// line each.
TEST_F(MediaServerTest, ConnectionsWithoutTheTokenHoldNoSlot) {
  restart({.token_timeout = 1h, .request_timeout = 1h, .send_timeout = 2s, .max_connections = 2});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connect_to(server_->port()));
    if (i % 2 == 0) ::send(idle.back().get(), "GET /", 5, MSG_NOSIGNAL);
  }
  EXPECT_EQ(get(path_of(recording())).status, 200);

  // Two that showed the token and then stall take both slots; the rest is
  // turned away, and said so once.
  log::Capture capture;
  std::vector<UniqueFd> stalled;
  const std::string opening = "GET /" + token_ + "/";
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connect_to(server_->port()));
    ::send(stalled.back().get(), opening.data(), opening.size(), MSG_NOSIGNAL);
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(get(path_of(recording())).status, 0) << i;
  std::size_t dropped = 0;
  for (const auto& line : capture.lines()) dropped += line.find("Dropped") != std::string::npos;
  EXPECT_EQ(dropped, 1u);
}

// Only audio and video leave, typed by what they hold, never sniffed into
// anything else and sandboxed should a browser open one as a document.
TEST_F(MediaServerTest, ServesOnlyAudioAndVideoByTheirContent) {
  const fs::path folder = recording().parent_path();
  const struct {
    const char* name;
    std::string bytes;
    std::string type;  // empty: refused
  } cases[] = {
      {"page.mp4", "<html><script>alert(1)</script></html>", ""},
      {"notes.wav", "just text", ""},
      {"audio.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "audio/wav"},
      {"audio.ogg", "OggS\0\x02rest", "audio/ogg"},
      {"audio.m4a", std::string("\0\0\0\x14" "ftypM4A \0\0\0\0", 16), "audio/mp4"},
      {"audio.webm", "\x1A\x45\xDF\xA3rest", "video/webm"},
      {"named.txt", content_, "video/mp4"},
  };
  for (const auto& c : cases) {
    std::ofstream(folder / c.name, std::ios::binary) << c.bytes;
    for (const char* range : {"", "Range: bytes=0-3\r\n"}) {
      Reply r = get(path_of(folder / c.name), range);
      EXPECT_EQ(r.status, c.type.empty() ? 403 : (*range ? 206 : 200)) << c.name << range;
      if (!c.type.empty()) { EXPECT_EQ(r.headers["content-type"], c.type) << c.name; }
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.name;
      EXPECT_EQ(r.headers["content-security-policy"], "sandbox") << c.name;
    }
  }
  Reply refused = get("/" + std::string(32, '0') + "/" + encoded(recording()));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers["content-security-policy"], "sandbox");
}

TEST_F(MediaServerTest, ASilentRequestIsClosedOnceTheRequestTimeRunsOut) {
  UniqueFd silent = connect_to(server_->port());
  ::send(silent.get(), "GET /", 5, MSG_NOSIGNAL);
  Reply closed = read_reply(silent.get());
  EXPECT_EQ(closed.status, 0);
}

// Stopping ends the connections still open without waiting for their request
// time (longer than any test) to run out.
TEST_F(MediaServerTest, StoppingEndsOpenConnections) {
  restart({.request_timeout = 1h, .send_timeout = 1h, .max_connections = 16});
  UniqueFd silent = connect_to(server_->port());
  ::send(silent.get(), "GET /", 5, MSG_NOSIGNAL);
  server_->stop();
  EXPECT_FALSE(still_open(silent));
  EXPECT_FALSE(connect_to(server_->port()));
}

}  // namespace
}  // namespace pelko::framework
