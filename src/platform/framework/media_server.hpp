#pragma once
// Recordings for the page's audio and video elements, over HTTP on the
// loopback address. WebKitGTK's media player cannot read a custom URI scheme,
// so the meeting player loads its recording from here instead of the asset
// protocol, under exactly the asset protocol's rules (asset_protocol.hpp):
// the same scope and roots, the same refusals, the same capped byte ranges.
//
// The server listens on 127.0.0.1 on a port the system picks, and serves
// only requests whose path begins with this run's token (128 random bits,
// compared in constant time) and whose Host is the server's own address, so
// neither another local program nor a web page that guesses the port (or
// rebinds a name to the loopback address) reads a recording. Nor does a
// program of another local user that learnt the token: a connection is served
// only when the socket it comes from belongs to this user (or to root), as the
// kernel's socket tables tell (net::check_peer_is_ours). A connection
// takes one of the serving slots only once its request line has shown the
// token, so clients that connect and wait keep no player out. Only GET and
// HEAD are answered; each connection carries one request and is closed. Only
// audio and video are served, typed by their content, never sniffed, and
// under a sandbox policy.
//
//   GET /<token>/<percent-encoded absolute path>   (Range: bytes=...)
//     403  a wrong or missing token, another Host, a client of another user,
//          a path the asset protocol
//          refuses, or a file that is no audio or video; 404, 200, 206, 416
//          and 500 as the asset protocol answers them; 405 another method;
//          400 a malformed request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.hpp"
#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/context.hpp"

namespace pelko::framework {

struct MediaServerOptions {
  // How long a connection may take to show the token; until it has, it holds
  // none of the `max_connections` slots (see net::Admission).
  std::chrono::milliseconds token_timeout{std::chrono::seconds(2)};
  // How long a connection may take to send its request head.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // How long one write of the answer may wait for a reader that stopped
  // reading (a paused player); the connection is then closed and the player
  // asks again with a range when it resumes.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  std::size_t max_connections = 16;
  std::uint64_t max_range = kMaxRangeBytes;
};

class MediaServer {
 public:
  static Result<std::unique_ptr<MediaServer>> start(AssetProtocolScope scope, ScopeRoots roots,
                                                    MediaServerOptions options = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>", the origin the pages' media-src allows.
  const std::string& origin() const { return origin_; }
  // The origin, the token and a slash: a recording's address is this
  // followed by its percent-encoded absolute path.
  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const { return port_; }

  // Stops accepting and ends the connections being served.
  void stop();

 private:
  struct Shared;
  MediaServer() = default;
  std::shared_ptr<Shared> shared_;
  std::string origin_;
  std::string base_url_;
  std::uint16_t port_ = 0;
};

}  // namespace pelko::framework
