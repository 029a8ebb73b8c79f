/*
 * Runs WebKitWebDriver as a child process and turns each browser action into one HTTP request with
 * a JSON reply. start() spawns the driver, polls until it is ready and opens a session; the
 * element and page methods then go through command(), which adds the session's path, and
 * Driver::request(), which sorts replies into values and errors. The waiting methods repeat those
 * calls until a scaled deadline. An empty session_ means there is no session to delete, and the
 * destructor ends the application before the driver, because the application is found as the
 * driver's child.
 */
#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/process/child.hpp"
#include "support/http_server.hpp"  // httplib with the feature macros of Debian's build
#include "support/test_time.hpp"

namespace pelko::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The W3C name of an element reference in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A port on 127.0.0.1 that nothing listens on right now.
Result<int> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket() failed", ErrorKind::Io);
  // sin_port stays 0 here, which asks the kernel to choose a port at bind(); getsockname() then
  // reads back the number it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return fail("cannot find a free port on 127.0.0.1", ErrorKind::Io);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<std::string> base64_decode(const std::string& text) {
  // Every 4 characters decode to 3 bytes; the extra 3 leave room when the length is not a multiple
  // of 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("the screenshot is not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
  // '='. "TQ==" decodes to 3 bytes and is cut to 1, the letter M.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

// Holds what belongs to the driver process. The output callbacks keep a raw pointer to this
// object, so it lives on the heap and keeps its address while its ownership moves into the
// session.
struct WebDriverSession::Driver {
  std::optional<process::Child> child;
  std::unique_ptr<httplib::Client> http;
  // Guards output, which both stream callbacks append to and driver_output() copies.
  mutable std::mutex mu;
  std::string output;

  void add_output(std::string_view chunk) {
    std::lock_guard lock(mu);
    output.append(chunk);
  }

  // Gives the "value" member of the reply. No answer, a body that is not a JSON object and a
  // status other than 200 each become an Io error with its own text. The body is sent for POST
  // only; GET and DELETE ignore it.
  Result<json> request(const std::string& method, const std::string& path, const json& body) {
    httplib::Result r = method == "GET"      ? http->Get(path)
                        : method == "DELETE" ? http->Delete(path)
                                             : http->Post(path, body.dump(), "application/json");
    if (!r) {
      return failf(ErrorKind::Io, "WebDriver {} {}: no answer from the driver ({})", method, path,
                   httplib::to_string(r.error()));
    }
    // The false turns off parse exceptions: bad JSON comes back as a discarded value, tested next.
    json reply = json::parse(r->body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
      return failf(ErrorKind::Io, "WebDriver {} {}: HTTP {} with a body that is not JSON: {}", method, path, r->status,
                   r->body.substr(0, 200));
    }
    // A reply without "value" counts as null, so commands that return nothing still succeed.
    json value = reply.value("value", json());
    if (r->status != 200) {
      // A WebDriver error puts its code and message in an object under "value"; any other shape is
      // printed whole as the message.
      std::string error = value.is_object() ? value.value("error", "") : "";
      std::string message = value.is_object() ? value.value("message", "") : value.dump();
      return failf(ErrorKind::Io, "WebDriver {} {}: HTTP {}: {}: {}", method, path, r->status, error, message);
    }
    return value;
  }
};

WebDriverSession::WebDriverSession(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

namespace {

// The processes the driver started (the application), each held by a pidfd so
// that no signal can reach another process that later takes its number.
std::vector<int> application_pidfds(int driver_pid) {
  std::vector<int> out;
  // The kernel lists children per thread; for driver 4321 this reads
  // /proc/4321/task/4321/children, those of its main thread.
  std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", driver_pid));
  for (int pid; in >> pid;) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // A process that can no longer be opened is left out.
    if (fd >= 0) out.push_back(fd);
  }
  return out;
}

// A pidfd becomes readable when its process ends. A limit of 0 only asks whether it has ended
// already; a timeout or a poll error gives false.
bool exits_within(int pidfd, int milliseconds) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

}  // namespace

WebDriverSession::~WebDriverSession() {
  // The pidfds are taken before the session is deleted and the driver stopped, since a process
  // whose parent has ended no longer appears in the parent's list of children.
  const auto applications = driver_->child ? application_pidfds(driver_->child->pid()) : std::vector<int>{};
  if (!session_.empty()) (void)driver_->request("DELETE", "/session/" + session_, json::object());
  // Closing the window only hides it to the tray, so the application outlives
  // the session: it is asked to quit (as the tray's quit item does) and then
  // waited for, so that a later start on the same profile is a new instance.
  for (const int fd : applications) {
    if (!exits_within(fd, 0)) {
      (void)::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
      // SIGKILL is the last resort after the scaled limit: with a factor of 3 the application gets
      // 60 seconds to leave by itself.
      if (!exits_within(fd, static_cast<int>(scaled(20s).count()))) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
  }
  if (driver_->child) {
    (void)driver_->child->terminate();
    if (!driver_->child->wait_for(scaled(10s))) (void)driver_->child->kill();
  }
}

Result<std::unique_ptr<WebDriverSession>> WebDriverSession::start(const UserProfile& profile,
                                                                  const WebDriverOptions& options) {
  auto port = free_port();
  if (!port) return std::unexpected(port.error());
  auto driver = std::make_unique<Driver>();
  // Stays valid after driver is moved into the session below, because only the ownership moves.
  Driver* d = driver.get();

  process::Command command("WebKitWebDriver");
  command.arg(fmt::format("--port={}", *port)).arg("--host=127.0.0.1").stdin_null().new_process_group();
  profile.apply(command);
  for (const auto& [name, value] : options.env) {
    // The options are applied after the profile, so a test can override or remove a variable that
    // apply() set.
    if (value.empty()) command.env_remove(name);
    else command.env(name, value);
  }
  command.stdout_to([d](std::string_view chunk) { d->add_output(chunk); });
  command.stderr_to([d](std::string_view chunk) { d->add_output(chunk); });
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(Error::wrap(std::move(child.error()), "WebKitWebDriver did not start "
                                                                           "(scripts/setup installs webkit2gtk-driver)"));
  driver->child.emplace(std::move(*child));
  driver->http = std::make_unique<httplib::Client>("127.0.0.1", *port);
  driver->http->set_connection_timeout(2s);
  const auto start_limit = scaled(options.start_limit);
  // Set once and kept for every later request of the session. The cast drops fractions: a limit of
  // 1500 ms gives 1 second.
  driver->http->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(start_limit));

  // From here on the session owns the driver, so each early return below also stops the process
  // through the destructor.
  std::unique_ptr<WebDriverSession> session(new WebDriverSession(std::move(driver)));
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (true) {
    // Failed requests are expected until the driver listens, so they only lead to another round.
    auto status = session->driver_->request("GET", "/status", json::object());
    if (status && status->value("ready", false)) break;
    // A driver that has exited will not become ready, so the wait ends at once instead of using up
    // the limit.
    if (session->driver_->child->try_wait() || std::chrono::steady_clock::now() > deadline) {
      return failf(ErrorKind::Unavailable, "WebKitWebDriver is not ready on port {}:\n{}", *port,
                   session->driver_output());
    }
    std::this_thread::sleep_for(50ms);
  }

  const std::string binary = options.binary.value_or(built_program("pelko")).string();
  // The brace depth matters: nlohmann::json makes an object from a list only if every element is a
  // pair that starts with a string, otherwise an array.
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", options.args}}}}}}}};
  auto created = session->driver_->request("POST", "/session", capabilities);
  if (!created) {
    return std::unexpected(Error::wrap(std::move(created.error()),
                                       "no WebDriver session with " + binary + "\n" + session->driver_output()));
  }
  session->session_ = created->value("sessionId", "");
  if (session->session_.empty()) return failf(ErrorKind::Io, "the new session has no id: {}", created->dump());
  return session;
}

std::string WebDriverSession::driver_output() const {
  std::lock_guard lock(driver_->mu);
  return driver_->output;
}

Result<json> WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
  // "/url" becomes "/session/<id>/url", while "/session/<id>/url" and "/status" go out unchanged.
  // A bare "/session" would get the prefix, so start() calls request() directly.
  const std::string full = path.starts_with("/session/") || path == "/status" ? path
                                                                              : "/session/" + session_ + path;
  return driver_->request(method, full, body);
}

Result<WebDriverSession::Element> WebDriverSession::find(const std::string& css) {
  auto found = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  // A driver reports a missing element as an HTTP error, which arrives here as kind Io; NotFound
  // below is for a successful reply without an element key.
  if (!found) return std::unexpected(found.error());
  if (!found->is_object() || !found->contains(kElementKey)) return failf(ErrorKind::NotFound, "no element {}", css);
  return (*found)[kElementKey].get<std::string>();
}

Result<std::vector<WebDriverSession::Element>> WebDriverSession::find_all(const std::string& css) {
  auto found = command("POST", "/elements", {{"using", "css selector"}, {"value", css}});
  if (!found) return std::unexpected(found.error());
  // No match is not an error here: the result is then an empty list.
  std::vector<Element> elements;
  for (const auto& e : *found) {
    if (e.is_object() && e.contains(kElementKey)) elements.push_back(e[kElementKey].get<std::string>());
  }
  return elements;
}

Result<WebDriverSession::Element> WebDriverSession::wait_for_element(const std::string& css, WaitOptions options) {
  // The options are a copy, so stretching the limit stays local, and the timeout message shows the
  // stretched value: 30 s with a factor of 2 reads 60000 ms.
  options.limit = scaled(options.limit);
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::string last = "not found";
  while (true) {
    // The element is looked up afresh in each round, so one that the page has replaced meanwhile
    // is not asked for its state again.
    auto element = find(css);
    if (element) {
      if (!options.displayed) return element;
      auto shown = displayed(*element);
      if (shown && *shown) return element;
      last = shown ? "not displayed" : shown.error().long_form();
    } else {
      last = element.error().long_form();
    }
    // The deadline is checked after an attempt, so even a limit of zero tries once.
    if (std::chrono::steady_clock::now() > deadline) {
      return failf(ErrorKind::Timeout, "no element {} within {} ms (last: {})", css, options.limit.count(), last);
    }
    std::this_thread::sleep_for(100ms);
  }
}

Status WebDriverSession::click(const Element& element) {
  auto r = command("POST", "/element/" + element + "/click", json::object());
  if (!r) return std::unexpected(r.error());
  return {};
}

Status WebDriverSession::type(const Element& element, const std::string& text) {
  auto r = command("POST", "/element/" + element + "/value", {{"text", text}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> WebDriverSession::text(const Element& element) {
  auto r = command("GET", "/element/" + element + "/text");
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

Result<bool> WebDriverSession::displayed(const Element& element) {
  auto r = command("GET", "/element/" + element + "/displayed");
  if (!r) return std::unexpected(r.error());
  return r->is_boolean() && r->get<bool>();
}

Result<std::optional<std::string>> WebDriverSession::attribute(const Element& element, const std::string& name) {
  auto r = command("GET", "/element/" + element + "/attribute/" + name);
  if (!r) return std::unexpected(r.error());
  // Null means the element has no such attribute, which is kept apart from an attribute with an
  // empty value.
  if (r->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(r->is_string() ? r->get<std::string>() : r->dump());
}

Status WebDriverSession::wait_for_text(const std::string& css, const std::string& needle, WaitOptions options) {
  options.limit = scaled(options.limit);
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::string last = "(no element)";
  while (true) {
    // A missing element or a failed read is not final: the loop goes on, and last keeps the latest
    // text that could be read.
    if (auto element = find(css)) {
      if (auto t = text(*element)) {
        if (t->find(needle) != std::string::npos) return {};
        last = '"' + *t + '"';
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return failf(ErrorKind::Timeout, "{} did not say \"{}\" within {} ms; it said {}", css, needle,
                   options.limit.count(), last);
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<json> WebDriverSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Result<std::string> WebDriverSession::title() {
  auto r = command("GET", "/title");
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

Result<std::string> WebDriverSession::url() {
  auto r = command("GET", "/url");
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

Status WebDriverSession::navigate(const std::string& target) {
  std::string full = target;
  if (target.starts_with("/")) {
    auto current = url();
    if (!current) return std::unexpected(current.error());
    const auto scheme_end = current->find("://");
    const auto origin_end = scheme_end == std::string::npos ? std::string::npos : current->find('/', scheme_end + 3);
    full = current->substr(0, origin_end) + target;
  }
  auto r = command("POST", "/url", {{"url", full}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<int> WebDriverSession::application_pid() const {
  if (!driver_->child) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", driver_->child->pid()));
  int pid = 0;
  // Only the first child is reported, as a plain number that does not hold on to the process the
  // way a pidfd does.
  if (in >> pid) return pid;
  return std::nullopt;
}

Status WebDriverSession::kill_application(int signal) {
  const auto applications = driver_->child ? application_pidfds(driver_->child->pid()) : std::vector<int>{};
  if (applications.empty()) return fail("the driver runs no application to kill", ErrorKind::NotFound);
  // SIGKILL cannot be handled, so a short limit will do; other signals leave time for the exit
  // clean-up.
  const auto limit = scaled(signal == SIGKILL ? 20s : 120s);
  bool gone = true;
  for (const int fd : applications) {
    (void)::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
    // exits_within() stands before the && so that each application is waited for, even after an
    // earlier one has timed out.
    gone = exits_within(fd, static_cast<int>(limit.count())) && gone;
    ::close(fd);
  }
  // On a timeout session_ is kept, so the destructor still deletes the session and ends what is
  // running.
  if (!gone) return failf(ErrorKind::Timeout, "the application outlived signal {} for {} ms", signal, limit.count());
  // The session's browser is gone: nothing is left for the destructor to end.
  session_.clear();
  return {};
}

// The driver answers only once the script has called its last argument, so this call blocks until
// then.
Result<json> WebDriverSession::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

Result<std::string> WebDriverSession::screenshot_png() {
  // The picture is the last frame drawn: let a change just made reach the screen.
  auto painted = execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  // Two nested frame callbacks are needed: the first runs before its frame is painted, the second
  // in the frame after it.
  if (!painted) return std::unexpected(painted.error());
  auto r = command("GET", "/screenshot");
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return fail("the driver sent no screenshot");
  return base64_decode(r->get<std::string>());
}

}  // namespace pelko::test
