/*
 * Lets one launch of an application own a local socket and makes later launches pass their
 * arguments to it and end. on_build takes a file lock, then tries to connect: a connection leads
 * to hand_over and the exit function, while a dead or absent socket leads to binding a new one and
 * starting a Listener. In the running instance, Listener::serve checks the sender, reads one JSON
 * line, passes the callback to run_on_main and then answers. stop ends the listening, from on_exit
 * or the destructor, whichever comes first.
 */
#include "platform/framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/framework/plugins/instance_folder.hpp"
#include "platform/framework/plugins/local_socket.hpp"
#include "platform/net/connection_server.hpp"

namespace pelko::framework::plugins {
namespace {

using nlohmann::json;

const log::Logger logger("app_lib::platform::framework::single_instance");

// 1,048,576 bytes. It bounds both directions: the launch description read by serve and the answer
// read by hand_over.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Another attempt follows only when the socket turns out to be in use at bind time; other failures
// end on_build at once.
constexpr int kConnectAttempts = 3;
// Connections served at once; more are closed at once. Each lasts at most the
// I/O time-out, so a few slow or silent clients cannot keep a launch waiting.
constexpr std::size_t kMaxConnections = 16;

std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL byte. For app, NUL, --x, NUL (8 bytes) the loop cuts
  // at 3 and 7; start then reaches 8 and the loop ends without an empty extra argument. Two NULs
  // in a row keep an empty argument. An unreadable file yields an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string current_folder() {
  // A folder that cannot be read, such as a deleted one, becomes empty text, so the message still
  // has the string `cwd` that serve requires.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

void default_exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Holds an exclusive lock on <folder>/instance.lock while it lives, so that
// two launches at the same moment decide one after the other.
Result<detail::Fd> lock_folder(const std::filesystem::path& folder) {
  auto path = folder / "instance.lock";
  detail::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(detail::os_error(fmt::format("open {}", path.string()), errno));
  // Blocks until the other holder is done; a signal can interrupt the wait, which then starts
  // again. Closing the returned descriptor releases the lock, and the file itself stays.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(detail::os_error(fmt::format("lock {}", path.string()), errno));
  }
  return fd;
}

}  // namespace

// State of a listening instance. Several connections may be in serve at the same time without a
// lock, so the fields it reads are filled before the server starts and must not change afterwards.
struct SingleInstancePlugin::Listener {
  App* app = nullptr;
  // When the application is owned by a shared_ptr, messages that arrive
  // after it is gone are dropped instead of reaching a dead object.
  std::weak_ptr<App> weak_app;
  bool app_is_shared = false;
  Callback callback;
  std::chrono::milliseconds io_timeout{};
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::unique_ptr<net::ConnectionServer> server;

  void serve(int fd) {
    auto uid = detail::peer_uid(fd);
    if (!uid) {
      logger.warn("Dropped a single-instance connection: {}", uid.error().long_form());
      return;
    }
    if (*uid != ::geteuid()) {
      logger.log(log::Level::Warn, "Dropped a single-instance connection from another user", {{"uid", *uid}});
      return;
    }
    auto line = detail::read_line(fd, io_timeout, kMaxMessageBytes);
    if (!line) {
      logger.warn("Dropped a single-instance connection: {}", line.error().long_form());
      return;
    }
    // With exceptions off, malformed JSON comes back as a discarded value. The checks that follow
    // guarantee the types read further down.
    json msg = json::parse(*line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("args") || !msg["args"].is_array() ||
        !msg.contains("cwd") || !msg["cwd"].is_string()) {
      logger.warn("Dropped a single-instance message that is not a launch description");
      return;
    }
    std::vector<std::string> args;
    for (const auto& a : msg["args"]) {
      if (!a.is_string()) {
        logger.warn("Dropped a single-instance message with a non-text argument");
        return;
      }
      args.push_back(a.get<std::string>());
    }
    std::string cwd = msg["cwd"].get<std::string>();
    logger.log(log::Level::Info, "Another launch handed over to this instance", {{"args", args.size()}});

    std::shared_ptr<App> strong;
    App* target = app;
    if (app_is_shared) {
      strong = weak_app.lock();
      if (!strong) {
        logger.warn("Second-instance message dropped: the application is gone");
        return;
      }
      target = strong.get();
    }
    // The task carries a weak pointer because the application may end between queuing and running,
    // and a strong one would prolong its life.
    std::weak_ptr<App> weak = target->weak_from_this();
    target->run_on_main([cb = callback, weak, args = std::move(args), cwd = std::move(cwd)] {
      auto handle = weak.lock();
      if (!handle) {
        logger.warn("Second-instance callback skipped: the application is gone");
        return;
      }
      if (cb) cb(handle, args, cwd);
    });
    // Sent after the hand-over to run_on_main, so a launch dropped above gets no ok and reports a
    // failure. A failed send is only logged, as the callback has already been passed on.
    if (auto sent = detail::send_all(fd, "{\"ok\":true}\n"); !sent) {
      logger.warn("Could not answer the other launch: {}", sent.error().long_form());
    }
  }
};

SingleInstancePlugin::SingleInstancePlugin(Callback on_second_instance, SingleInstanceOptions options)
    : callback_(std::move(on_second_instance)), options_(std::move(options)) {
  if (!options_.exit) options_.exit = default_exit;
}

SingleInstancePlugin::~SingleInstancePlugin() { stop(); }

std::filesystem::path SingleInstancePlugin::socket_path() const {
  return listener_ ? listener_->path : std::filesystem::path();
}

Status SingleInstancePlugin::hand_over(int fd, const std::filesystem::path& socket) {
  auto server_uid = detail::peer_uid(fd);
  if (!server_uid) return std::unexpected(server_uid.error());
  if (*server_uid != ::geteuid()) {
    return failf(ErrorKind::InvalidData, "the process listening on {} belongs to uid {}", socket.string(),
                 *server_uid);
  }
  json msg = {{"args", options_.args ? *options_.args : own_arguments()}, {"cwd", current_folder()}};
  // Arguments and folder names may hold bytes that are not UTF-8: `replace` substitutes them where
  // the default handler would throw. dump escapes newlines inside strings, so the one added here
  // is the only line break and marks the end of the message.
  std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (auto sent = detail::send_all(fd, line); !sent) return sent;
  auto answer = detail::read_line(fd, options_.io_timeout, kMaxMessageBytes);
  if (!answer) return std::unexpected(answer.error());
  json reply = json::parse(*answer, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || reply.value("ok", false) != true) {
    return fail("the running instance gave an unexpected answer", ErrorKind::InvalidData);
  }
  return {};
}

Status SingleInstancePlugin::on_build(App& app) {
  if (listener_) return {};
  auto runtime_dir = options_.runtime_dir ? options_.runtime_dir : runtime_dir_from_env();
  auto folder = instance_folder(app.info().identifier, runtime_dir, ::geteuid());
  if (!folder) return std::unexpected(Error::wrap(folder.error(), "Single-instance socket folder refused"));
  // Held until on_build returns. Without it two launches could both find a dead socket, and the
  // slower one could unlink the socket the faster one had just bound.
  auto lock = lock_folder(*folder);
  if (!lock) return std::unexpected(Error::wrap(lock.error(), "Single-instance lock failed"));
  const auto socket = *folder / "instance.sock";

  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto conn = detail::connect_local(socket);
    if (!conn) return std::unexpected(Error::wrap(conn.error(), "Single-instance check failed"));
    if (conn->outcome == detail::ConnectOutcome::Connected) {
      if (auto sent = hand_over(conn->fd.get(), socket); !sent) {
        return std::unexpected(Error::wrap(sent.error(), "Failed to hand this launch to the running instance"));
      }
      logger.info("Another instance is running; it took over this launch");
      options_.exit(0);
      return fail("this launch was handed to the running instance", ErrorKind::Cancelled);
    }
    if (conn->outcome == detail::ConnectOutcome::Refused) {
      // Nobody listens on the file: an instance that died left it behind.
      logger.info("Removing a stale single-instance socket");
      if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(Error::wrap(detail::os_error("unlink stale socket", errno), "Single-instance check failed"));
      }
    }
    auto fd = detail::listen_local(socket);
    if (!fd) {
      if (fd.error().in_use) continue;  // another launch won the race: talk to it
      return std::unexpected(Error::wrap(fd.error().error, "Single-instance listen failed"));
    }

    auto l = std::make_unique<Listener>();
    l->app = &app;
    l->weak_app = app.weak_from_this();
    l->app_is_shared = !l->weak_app.expired();
    l->callback = callback_;
    l->io_timeout = options_.io_timeout;
    l->path = socket;
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0) {
      l->dev = st.st_dev;
      l->ino = st.st_ino;
    }
    // The Listener is on the heap, so raw stays valid when l moves into listener_. Connections can
    // arrive as soon as the server starts, hence the fields are set first.
    auto server = net::ConnectionServer::start(
        std::move(*fd), [raw = l.get()](int conn) { raw->serve(conn); }, "single-instance", kMaxConnections);
    if (!server) {
      ::unlink(socket.c_str());
      return std::unexpected(Error::wrap(server.error(), "Single-instance listen failed"));
    }
    l->server = std::move(*server);
    listener_ = std::move(l);
    logger.log(log::Level::Info, "Listening for other launches", {{"socket", socket.string()}});
    return {};
  }
  return failf(ErrorKind::Other, "Single-instance check failed: {} stayed busy", socket.string());
}

void SingleInstancePlugin::on_exit(const AppHandle&) { stop(); }

void SingleInstancePlugin::stop() {
  if (!listener_) return;
  // Taking the pointer first makes a repeated call return at once. The server must stop before the
  // Listener is freed at the end of this function, because its handler holds a raw pointer to it.
  auto l = std::move(listener_);
  l->server->stop();
  // Remove the socket only when it is still the one we bound.
  struct stat st {};
  // lstat looks at the path itself, so a link put there does not pass for the socket. A file with
  // another device or inode number is left alone.
  if (::lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino) {
    ::unlink(l->path.c_str());
  }
}

}  // namespace pelko::framework::plugins
