/*
 * Serves recordings over HTTP on the loopback address to clients that know a per-run token.
 * start() binds the socket, fills the Shared state and starts a connection server, which asks
 * admit() about the first bytes of a connection and passes an admitted one to serve(). From there
 * a request goes through the peer check, parse_head() and answer(), and send_answer() writes the
 * result and streams a file body. The request methods only read Shared, so its token, host, scope
 * and options must be in place before the connection server starts.
 */
#include "platform/framework/media_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/framework/events.hpp"
#include "platform/net/connection_server.hpp"
#include "platform/net/socket_owner.hpp"
#include "platform/net/stream_socket.hpp"

namespace pelko::framework {
namespace {

const log::Logger kLog("app_lib::platform::framework::media");

// The same limit bounds the admission bytes and the whole request head, so what admit() accepts
// still fits the later read.
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::size_t kMaxMethodLength = 8;

// Every answer: nothing is cached, sniffed into another type, or run as a
// document with the server's origin.
constexpr std::string_view kCommonHeaders =
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n"
    "Connection: close\r\n\r\n";

// An absent Host or Range stays empty; answer() then refuses the empty Host, while an empty range
// is passed on.
struct Request {
  std::string method;
  std::string target;
  std::string host;
  std::string range;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and the headers the server reads; nothing for a head that
// is not HTTP/1.x.
std::optional<Request> parse_head(std::string_view head) {
  Request req;
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // For "GET /t/a HTTP/1.1" sp1 is 3 and sp2 is 8, so the target is the 4 characters from index 4,
  // "/t/a". A line with a single space gives sp1 == sp2 and is rejected.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || req.target.empty()) return std::nullopt;
  bool host_seen = false;
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view header = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) {
      // The blank line that ends a head is skipped, so the head may come with or without it; other
      // lines need a colon.
      if (header.empty()) continue;
      return std::nullopt;
    }
    const std::string_view name = header.substr(0, colon);
    const std::string_view value = trim(header.substr(colon + 1));
    if (iequals(name, "Host")) {
      // Two Host headers leave it unclear which one a proxy would believe.
      if (host_seen) return std::nullopt;
      host_seen = true;
      req.host = value;
    } else if (iequals(name, "Range")) {
      req.range = value;
    }
  }
  return req;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

HttpResponse plain(int status) {
  HttpResponse r;
  r.status = status;
  r.body = reason(status);
  return r;
}

// Sends the whole of an open regular file.
Status send_file(int socket, int file, std::uint64_t length) {
  // sendfile advances `offset` by what it sent, so a short write or an interrupted call resumes at
  // the right byte. A 2.5 MiB file takes at least three rounds of at most 1 MiB each.
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1u << 20));
    const ssize_t n = ::sendfile(socket, file, &offset, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(net::os_error("sendfile", errno));
    }
    // End of file before `length` bytes: without this check the loop would spin, since the offset
    // no longer moves.
    if (n == 0) return fail("the recording became shorter while it was sent", ErrorKind::Io);
  }
  return {};
}

}  // namespace

struct MediaServer::Shared {
  AssetProtocolScope scope;
  ScopeRoots roots;
  MediaServerOptions options;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  // Declared last and so destroyed first, while the fields its callbacks read through a raw
  // pointer still exist.
  std::unique_ptr<net::ConnectionServer> server;

  bool token_matches(std::string_view given) const {
    // The length is no secret (every token has the same); the bytes are
    // compared without an early exit.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  HttpResponse answer(const Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") {
      HttpResponse r = plain(405);
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    // An exact match with the port included, so "localhost:<port>" or a missing Host gets 403 as
    // well.
    if (req.host != host) return plain(403);
    std::string_view target = req.target;
    // A target "/T/home/a.ogg?x" loses "?x" and the first slash; the next slash, at index 1, then
    // splits it into the token "T" and the path "/home/a.ogg", which keeps its leading slash.
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with('/')) return plain(400);
    target.remove_prefix(1);
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos || !token_matches(target.substr(0, slash))) return plain(403);
    return serve_scoped_file(scope, roots, target.substr(slash), req.range, options.max_range, true);
  }

  // Whether the request line, as far as it has arrived, opens with a method
  // and this run's token ("GET /<token>/"): a connection takes a serving
  // slot only once it has shown the token.
  net::Admission::Verdict admit(std::string_view received) const {
    using Verdict = net::Admission::Verdict;
    // Wait means the bytes so far could still become valid; a finished line turns Wait into
    // Refuse. "GET" alone waits, but "GET" followed by a line end is refused. The method's name
    // and the Host are left to answer(), so "POST /<token>/" is admitted here and gets its 405
    // there.
    const std::size_t line_end = received.find("\r\n");
    const std::string_view line = received.substr(0, line_end);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return line_end != std::string_view::npos || line.size() > kMaxMethodLength ? Verdict::Refuse : Verdict::Wait;
    }
    const std::string_view rest = line.substr(space + 1);
    // Two more than the token's length: both slashes count, so the token must be a complete path
    // segment and not the prefix of a longer one.
    const std::size_t needed = 1 + token.size() + 1;  // "/<token>/"
    if (rest.size() < needed) return line_end != std::string_view::npos ? Verdict::Refuse : Verdict::Wait;
    const bool shown = rest[0] == '/' && token_matches(rest.substr(1, token.size())) && rest[needed - 1] == '/';
    return shown ? Verdict::Admit : Verdict::Refuse;
  }

  void serve(int fd, std::string received) const {
    HttpResponse r;
    std::optional<Request> req;
    // A port on the loopback address is open to every local user, and the
    // token may have leaked (a process list, a log): only the user's own
    // programs are served.
    if (auto ours = net::check_peer_is_ours(fd); !ours) {
      kLog.warn("refused a media request from another user's program: {}", ours.error().long_form());
      // What has already arrived is read first: closing on unread bytes would
      // reset the connection and the refusal could be lost on the way.
      char discard[kMaxHeadBytes];
      // At most 8 reads of 8192 bytes, 64 KiB, and none of them blocks, so a client that keeps
      // sending cannot hold the slot here.
      for (int i = 0; i < 8 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
      }
      send_answer(fd, plain(403), false);
      return;
    }
    // `received` holds bytes already taken off the socket by the admission step; they must seed
    // this read or the start of the request would be lost.
    auto head = net::read_until(fd, "\r\n\r\n", options.request_timeout, kMaxHeadBytes, std::move(received));
    if (!head) {
      // A client that sent nothing in time, or closed, gets no answer.
      if (head.error().kind() != ErrorKind::InvalidData) return;
      r = plain(400);
    } else if (req = parse_head(*head); !req) {
      r = plain(400);
    } else {
      r = answer(*req);
    }
    if (r.status >= 400 && r.status != 404 && r.status != 416) {
      kLog.log(log::Level::Debug, "refused a media request", {{"status", r.status}});
    }
    send_answer(fd, r, req && req->method == "HEAD");
  }

  static void send_answer(int fd, const HttpResponse& r, bool head_only) {
    // HEAD announces the same length as GET but stops after the headers. With an open file, r.body
    // is ignored.
    const std::uint64_t length = r.file ? r.file_length : r.body.size();
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", r.status,
                                  reason(r.status), r.mime, length);
    for (const auto& [name, value] : r.headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
    // These end with the blank line, so further headers have to be added before them.
    out += kCommonHeaders;
    if (!head_only && !r.file) out += r.body;
    Status sent = net::send_all(fd, out);
    if (sent && !head_only && r.file) sent = send_file(fd, r.file.get(), r.file_length);
    // The status line may already be out, so a failure can only be logged.
    if (!sent) kLog.log(log::Level::Debug, "a media answer was cut short", {{"error", sent.error().long_form()}});
  }
};

Result<std::unique_ptr<MediaServer>> MediaServer::start(AssetProtocolScope scope, ScopeRoots roots,
                                                        MediaServerOptions options) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(net::os_error("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system picks a free port
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(net::os_error("bind 127.0.0.1", errno));
  }
  if (::listen(fd.get(), 16) != 0) return fail(net::os_error("listen", errno));
  socklen_t len = sizeof addr;
  // Port 0 was bound, so the real port is known only after asking the socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(net::os_error("getsockname", errno));
  }

  std::unique_ptr<MediaServer> self(new MediaServer());
  self->port_ = ntohs(addr.sin_port);
  auto shared = std::make_shared<Shared>();
  shared->scope = std::move(scope);
  shared->roots = std::move(roots);
  shared->options = options;
  shared->token = new_page_key();
  shared->host = fmt::format("127.0.0.1:{}", self->port_);
  self->origin_ = "http://" + shared->host;
  self->base_url_ = fmt::format("{}/{}/", self->origin_, shared->token);

  const auto send_timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.send_timeout);
  net::Admission admission;
  // A raw pointer, because Shared owns the server that keeps this callback; a shared_ptr would
  // form a cycle that frees neither.
  admission.judge = [s = shared.get()](std::string_view received) { return s->admit(received); };
  // Content-Length 9 is the length of "Forbidden"; change them together.
  admission.refusal = fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n{}Forbidden",
                                  kCommonHeaders);
  admission.deadline = options.token_timeout;
  admission.max_bytes = kMaxHeadBytes;
  auto server = net::ConnectionServer::start(
      std::move(fd),
      [s = shared.get(), send_timeout](int conn, std::string received) {
        timeval tv{};
        // A timeout of 1500 ms is 1500000 microseconds and splits into 1 second and 500000
        // microseconds.
        tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(send_timeout.count() % 1000000);
        (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        s->serve(conn, std::move(received));
      },
      "media", options.max_connections, std::move(admission));
  if (!server) return fail(Error::wrap(server.error(), "Failed to start the media server"));
  shared->server = std::move(*server);
  self->shared_ = std::move(shared);
  kLog.log(log::Level::Info, "Serving recordings to the player on the loopback address", {{"port", self->port_}});
  return self;
}

MediaServer::~MediaServer() { stop(); }

void MediaServer::stop() {
  // `shared_` stays null when start() fails after creating the object, and the destructor still
  // comes through here.
  if (shared_ && shared_->server) shared_->server->stop();
}

}  // namespace pelko::framework
