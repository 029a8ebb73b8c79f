/*
 * Answers the page's two update commands. A check tries the configured feeds in order until one
 * can be read and keeps a newer release in a map under a number; an install takes that number
 * back, downloads the package beside the installation, verifies its signature and hands it to
 * install_package(). Both run as blocking tasks that share one State, so a mutex guards the map
 * and its counter, and an atomic flag keeps two installs from overlapping. The configuration is
 * read without a lock and must be complete before the first command.
 */
#include "platform/framework/plugins/updater_plugin.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/framework/plugins/minisign.hpp"
#include "platform/framework/plugins/release_feed.hpp"
#include "platform/framework/plugins/update_install.hpp"
#include "platform/http/client.hpp"
#include "platform/http/download.hpp"
#include "platform/http/url.hpp"

namespace pelko::framework::plugins {
namespace {

namespace fs = std::filesystem;
const log::Logger logger("app_lib::platform::framework::updater");

// A feed is a small document; a larger answer is not one.
constexpr std::size_t kFeedMaxBytes = 1 << 20;
constexpr std::chrono::milliseconds kFeedTimeLimit{30'000};
// A download has no limit on its total time, so a large package on a slow line can still finish
// while data keeps coming.
constexpr std::chrono::milliseconds kDownloadStallLimit{60'000};

// Updates travel over https only, on every redirect hop as on the first
// address; plain http reaches nothing but a server of this user's own on this
// machine (the client checks its owner), which stands in for the host in tests.
constexpr http::Protocols kUpdateProtocols = http::Protocols::HttpsOrLoopbackHttp;

// Asks the kernel for the running executable, so the answer depends neither on the working
// directory nor on how the program was called. Empty when the link cannot be read.
fs::path program_folder() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// An absent value becomes null, so the member is still present in the answer the page gets.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Held by shared pointer and captured by the tasks, so it outlives the plugin while a check or an
// install is still running.
struct UpdaterPlugin::State {
  UpdaterOptions options;
  std::vector<std::string> endpoints;
  std::string pubkey;

  // Guards `next_rid` and `releases`, not the configuration above.
  std::mutex mu;
  std::int64_t next_rid = 1;
  // An entry leaves the map only after its install succeeded, so the page can retry a failed one
  // with the same `rid`.
  std::map<std::int64_t, Release> releases;
  std::atomic<bool> installing{false};

  fs::path installation() const {
    return options.installation.empty() ? program_folder() : options.installation;
  }
  files::FileOperations& ops() const {
    return options.file_operations != nullptr ? *options.file_operations : files::posix_file_operations();
  }

  struct Installed {
    fs::path folder;
    std::string version;  // of the package installed there
  };

  // The installation, when it came from a release package.
  Result<Installed> installed() const {
    const auto folder = installation();
    // Two levels of result: an error means the release file could not be read, an empty optional
    // that the folder has none.
    auto release = installed_release(folder);
    if (!release) return std::unexpected(release.error());
    if (!*release) {
      return fail("This copy of Pelko runs from its source folder: updates come from the source, not from releases",
                  ErrorKind::Unavailable);
    }
    // Tested here, not just before verifying, so that a check offers nothing that could not be
    // installed afterwards.
    if (pubkey.empty()) return fail("This build has no key to verify updates with", ErrorKind::Unavailable);
    return Installed{folder, **release};
  }

  Result<Release> read_feed(const std::string& endpoint) const {
    auto request = http::Request::get(endpoint);
    request.redirects = http::RedirectPolicy::follow(5);
    request.protocols = kUpdateProtocols;
    request.timeouts.total = kFeedTimeLimit;
    request.max_response_bytes = kFeedMaxBytes;
    auto response = http::Client().send(request);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) {
      return failf(ErrorKind::Unavailable, "the release feed answered {}", http::status_text(response->status));
    }
    // With exceptions turned off, a malformed body comes back as a discarded value instead of
    // throwing.
    const auto feed = nlohmann::json::parse(response->body, nullptr, false);
    if (feed.is_discarded()) return fail("the release feed is not JSON", ErrorKind::InvalidData);
    return read_release_feed(feed);
  }

  // The first feed that can be read decides, even when it has nothing newer; the later ones are
  // asked only after a failure. When all fail, the error of the last one is returned.
  Result<Json> check(const AppHandle& app) {
    auto copy = installed();
    if (!copy) return std::unexpected(copy.error());
    if (endpoints.empty()) return fail("No release feed is configured", ErrorKind::Unavailable);
    Error last("no release feed answered", ErrorKind::Unavailable);
    for (const auto& endpoint : endpoints) {
      auto release = read_feed(endpoint);
      if (!release) {
        last = Error::wrap(std::move(release.error()), "Could not read the release feed");
        logger.warn("{}", last.long_form());
        continue;
      }
      // Offered when newer than the running version and than a version
      // installed since this one started (it runs at the next start).
      const auto& current = app->info().version;
      const auto order = compare_versions(release->version, current);
      if (!order) return failf(ErrorKind::InvalidData, "the running version {} is not a version", current);
      // An installed version that cannot be compared counts as older, leaving the decision to the
      // running version. For example, with 1.2.0 running, 1.3.0 in the folder and 1.3.0 in the
      // feed, the first comparison is positive but the second is 0, so nothing is offered.
      if (*order <= 0 || compare_versions(release->version, copy->version).value_or(1) <= 0) return Json(nullptr);
      Json out = Json::object();
      {
        // Taking the number and storing the release under one lock gives two simultaneous checks
        // different handles.
        std::lock_guard lock(mu);
        out["rid"] = next_rid;
        releases.emplace(next_rid++, *release);
      }
      out["available"] = true;
      out["currentVersion"] = current;
      out["version"] = release->version;
      out["date"] = optional_json(release->date);
      out["body"] = optional_json(release->notes);
      return out;
    }
    return std::unexpected(std::move(last));
  }

  Status download(const AppHandle& app, const Release& release, const fs::path& file) const {
    const std::uint64_t cap = options.max_package_bytes;
    if (release.size && *release.size > cap) {
      return failf(ErrorKind::InvalidData, "Could not download the update: the feed gives its size as {} bytes, more "
                   "than the {} bytes a package may have", *release.size, cap);
    }
    // The feed's size, when given, is the tighter bound: a package announced as 50,000,000 bytes
    // may bring no more than that, while one without a size may use the whole cap.
    const std::uint64_t limit = release.size.value_or(cap);
    http::FileDownload job;
    job.request = http::Request::get(release.url);
    job.request.redirects = http::RedirectPolicy::follow(5);
    job.request.protocols = kUpdateProtocols;
    job.request.timeouts.stall = kDownloadStallLimit;
    job.request.max_response_bytes = static_cast<std::size_t>(limit);
    job.max_file_bytes = limit;
    job.file = file;
    std::uint64_t reported = 0;
    http::DownloadCallbacks callbacks;
    callbacks.on_response = [&app](const http::DownloadResponse& r) {
      // Error answers are not announced as a start; they are reported from the outcome below.
      if (r.status >= 200 && r.status < 300) {
        Json data = Json::object();
        data["contentLength"] = r.content_length ? Json(*r.content_length) : Json(nullptr);
        app->emit(kUpdateProgressEvent, Json{{"event", "Started"}, {"data", data}});
      }
      return true;
    };
    // The callback receives a running total, while the page expects the size of the piece: totals
    // of 65536 and then 100000 are sent as 65536 and 34464.
    callbacks.on_chunk = [&app, &reported](std::uint64_t so_far) {
      Json data = Json::object();
      data["chunkLength"] = so_far - reported;
      reported = so_far;
      app->emit(kUpdateProgressEvent, Json{{"event", "Progress"}, {"data", data}});
      return true;
    };
    auto outcome = http::download_to_file(http::Client(), job, callbacks);
    if (!outcome) return fail(Error::wrap(std::move(outcome.error().error), "Could not download the update"));
    if (!outcome->ok()) {
      return failf(ErrorKind::Unavailable, "Could not download the update: the server answered {}",
                   http::status_text(outcome->response.status));
    }
    // The limit above stops a package that is too long; this catches one that is too short.
    if (release.size && outcome->bytes_written != *release.size) {
      return failf(ErrorKind::InvalidData, "Could not download the update: {} bytes arrived, the feed gives {}",
                   outcome->bytes_written, *release.size);
    }
    // Tells the page that the bytes have arrived; the signature check and the install are still to
    // come.
    app->emit(kUpdateProgressEvent, Json{{"event", "Finished"}, {"data", nullptr}});
    return {};
  }

  // Looks at the installation again instead of relying on the earlier check, and parses key and
  // signature first, so that an unusable one costs no download.
  Status download_and_install(const AppHandle& app, const Release& release) {
    auto copy = installed();
    if (!copy) return std::unexpected(copy.error());
    const fs::path& folder = copy->folder;
    auto key = minisign::parse_public_key(pubkey);
    if (!key) return fail(Error::wrap(std::move(key.error()), "The configured update key is not usable"));
    auto signature = minisign::parse_signature(release.signature);
    if (!signature) return fail(Error::wrap(std::move(signature.error()), "The update's signature is not usable"));

    // The package is downloaded beside the installation, under the name the
    // installer clears when an update was cut short.
    std::string pattern =
        (folder.parent_path() / ("." + folder.filename().string() + "-update-XXXXXX.tar.gz")).string();
    // 7 is the length of ".tar.gz", which mkstemps leaves in place while it rewrites the six X
    // before it inside `pattern`. The file is created at once, so the name is taken; the
    // descriptor is not needed, as the download opens the file by path.
    const int fd = ::mkstemps(pattern.data(), 7);
    if (fd < 0) return fail(Error::wrap(Error::from_errno(errno), "Could not make room for the update"));
    ::close(fd);
    const fs::path package(pattern);
    // Wrapped in a lambda so that every return inside it still passes the removal of the package
    // below.
    const Status outcome = [&]() -> Status {
      if (auto s = download(app, release, package); !s) return s;
      // Has to stay between the download and the install: nothing may be unpacked before the
      // signature matches.
      if (auto s = minisign::verify(*key, *signature, package); !s) {
        return fail(Error::wrap(std::move(s.error()), "The update's signature does not verify; nothing was installed"));
      }
      if (auto s = install_package(package, folder, release.version, ops(), options.max_unpacked_bytes); !s) {
        return fail(Error::wrap(std::move(s.error()), "The update could not be installed; the installed version is unchanged"));
      }
      return {};
    }();
    std::error_code ec;
    // Failing to remove the package does not change the outcome already reached, so `ec` is
    // ignored.
    fs::remove(package, ec);
    return outcome;
  }
};

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

// Members of the wrong type are skipped without an error. What is then missing shows when a
// command runs, as "No release feed is configured" or as the missing key.
Status UpdaterPlugin::on_configure(const nlohmann::json& config) {
  if (!config.is_object()) return {};
  if (auto it = config.find("endpoints"); it != config.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) state_->endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = config.find("pubkey"); it != config.end() && it->is_string()) state_->pubkey = it->get<std::string>();
  return {};
}

// True means that the command was taken, even if it was rejected; false that it is not one of this
// plugin's.
bool UpdaterPlugin::on_command(const AppHandle& app, const std::string& command, const Json& args,
                               const std::shared_ptr<Responder>& responder) {
  auto state = state_;
  if (command == "check") {
    app->runtime().spawn_blocking([state, app, responder] {
      // The page keeps a failed check to itself; the log says how each one ended.
      auto r = state->check(app);
      if (r) {
        logger.info("Update check: {}", r->is_null() ? std::string("this is the newest version")
                                                     : fmt::format("version {} is available",
                                                                   r->value("version", std::string("?"))));
        responder->resolve(*r);
      } else {
        logger.info("Update check failed: {}", r.error().long_form());
        responder->reject(r.error().long_form());
      }
    });
    return true;
  }
  if (command == "download_and_install") {
    // contains() must come before the subscript, because operator[] on a const object is undefined
    // for a missing key.
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
      responder->reject("missing update handle 'rid'");
      return true;
    }
    const auto rid = args["rid"].get<std::int64_t>();
    std::optional<Release> release;
    {
      // The release is copied out, so the lock is not held during a long download.
      std::lock_guard lock(state->mu);
      if (auto it = state->releases.find(rid); it != state->releases.end()) release = it->second;
    }
    if (!release) {
      responder->reject(fmt::format("update handle {} is not known", rid));
      return true;
    }
    // Exchange tests and sets the flag in one step. It comes after the other rejections, because
    // from here on only the task clears the flag.
    if (state->installing.exchange(true)) {
      responder->reject("An update is already being installed");
      return true;
    }
    app->runtime().spawn_blocking([state, app, responder, rid, release = *release] {
      auto r = state->download_and_install(app, release);
      // Cleared before the page is answered, so a retry sent on the rejection is not refused as
      // already running.
      state->installing = false;
      if (r) {
        {
          std::lock_guard lock(state->mu);
          state->releases.erase(rid);
        }
        responder->resolve(nullptr);
      } else {
        logger.warn("{}", r.error().long_form());
        responder->reject(r.error().long_form());
      }
    });
    return true;
  }
  return false;
}

}  // namespace pelko::framework::plugins
