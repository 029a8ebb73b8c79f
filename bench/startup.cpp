// Start-up: the time from starting `pelko` to its window being mapped on the
// display, against a bare WebKitGTK window (bench_startup_bare_window: a GTK
// window holding a web view of a blank page) started the same way in the same
// run, interleaved. Runs inside scripts/with-test-services (a display of its
// own, the test keyring); each Pelko start has a fresh profile whose database
// was created beforehand, as after a first launch. The window is seen through
// the X server: a MapNotify of a top-level window whose _NET_WM_PID is the
// started program's. Pelko puts its window on the screen before it makes the
// web context and view that go into it, so its window figure is the window
// shown (empty for a moment); the time until the interface is in it is the
// second figure, the window's page loaded, which its log tells at debug
// level. The third is home usable: the back end has answered home's meeting
// list (its "Successfully got N meetings" line), which the page shows in the
// frame that follows (target: within 500 ms of exec). Prints medians and the
// ratio.
// Usage: bench_startup [--rounds N]

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child.hpp"
#include "support/invoke.hpp"
#include "support/user_profile.hpp"

// Last: Xlib defines Status as a macro, which would rewrite ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace pelko;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

long window_pid(Display* display, Window window) {
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (count == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

struct Start {
  double window = 0;                  // seconds from exec to the window mapped
  std::optional<double> page_loaded;  // seconds from exec to the page loaded
  std::optional<double> home_listed;  // seconds from exec to home's meeting list answered
};

// Starts the command and gives the seconds until a top-level window of its
// process is mapped and, with `watch_page`, until its log says the window's
// page has loaded; the program is then ended.
std::optional<Start> time_to_window(Display* display, process::Command command, bool watch_page) {
  while (XPending(display) > 0) {
    XEvent discard;
    XNextEvent(display, &discard);
  }
  // Nanoseconds from exec to each log line; 0 until it is seen.
  auto page_ns = std::make_shared<std::atomic<long long>>(0);
  auto list_ns = std::make_shared<std::atomic<long long>>(0);
  auto t0 = std::make_shared<Clock::time_point>();
  if (watch_page) {
    command.env("PELKO_LOG", "warn,app_lib::platform::framework::window=debug,app_lib::api::api=info");
    auto seen = std::make_shared<std::string>();
    command.stderr_to([page_ns, list_ns, t0, seen](std::string_view chunk) {
      if (page_ns->load() != 0 && list_ns->load() != 0) return;
      seen->append(chunk);
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *t0).count();
      if (page_ns->load() == 0 && seen->find("page loaded") != std::string::npos) page_ns->store(now);
      if (list_ns->load() == 0 && seen->find("Successfully got") != std::string::npos) list_ns->store(now);
      if (seen->size() > 8192) seen->erase(0, seen->size() - 128);
    });
  }
  *t0 = Clock::now();
  auto child = process::Child::spawn(command.stdin_null().new_process_group());
  if (!child) die("start failed: " + child.error().long_form());
  std::optional<Start> start;
  const int fd = ConnectionNumber(display);
  while (!start && Clock::now() - *t0 < std::chrono::seconds(60)) {
    if (XPending(display) == 0) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 100);
      if (child->try_wait()) break;
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    if (window_pid(display, event.xmap.window) == child->pid())
      start = Start{std::chrono::duration<double>(Clock::now() - *t0).count(), std::nullopt};
  }
  if (start && watch_page) {
    while ((page_ns->load() == 0 || list_ns->load() == 0) && Clock::now() - *t0 < std::chrono::seconds(60) &&
           !child->try_wait())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (const long long ns = page_ns->load(); ns != 0) start->page_loaded = static_cast<double>(ns) / 1e9;
    if (const long long ns = list_ns->load(); ns != 0) start->home_listed = static_cast<double>(ns) / 1e9;
  }
  (void)child->terminate();
  if (!child->wait_for(std::chrono::seconds(10))) {
    (void)child->kill();
    (void)child->wait();
  }
  return start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) die("no display: run inside scripts/with-test-services");
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const fs::path build(PELKO_BUILD_DIR);
  const fs::path pelko = build / "src" / "pelko";
  const fs::path bare = build / "bench" / "bench_startup_bare_window";
  std::vector<double> ours, theirs, pages, homes;
  for (int r = 0; r < rounds; ++r) {
    test::UserProfile profile;
    if (auto created = test::invoke(profile, {"check_first_launch", "initialize_fresh_database"}); created.status != 0)
      die("first launch failed: " + created.describe());
    process::Command start(pelko.string());
    profile.apply(start);
    start.stdout_to(process::OutputMode::Null);
    auto mine = time_to_window(display, start, true);
    process::Command plain(bare.string());
    profile.apply(plain);
    plain.stdout_to(process::OutputMode::Null).stderr_to(process::OutputMode::Null);
    auto other = time_to_window(display, plain, false);
    if (!mine || !other) die("a window did not appear");
    if (!mine->page_loaded) die("Pelko's page did not load");
    if (!mine->home_listed) die("home's meeting list was not answered");
    ours.push_back(mine->window);
    pages.push_back(*mine->page_loaded);
    homes.push_back(*mine->home_listed);
    theirs.push_back(other->window);
    std::printf("  round %d: pelko %.0f ms (page loaded at %.0f ms, home's list at %.0f ms), bare WebKitGTK window "
                "%.0f ms\n",
                r + 1, mine->window * 1e3, *mine->page_loaded * 1e3, *mine->home_listed * 1e3, other->window * 1e3);
  }
  const double o = median(ours), b = median(theirs);
  std::printf("exec to window mapped, median of %d: pelko %.0f ms, bare WebKitGTK window %.0f ms, ratio %.2f, "
              "difference %.0f ms\n",
              rounds, o * 1e3, b * 1e3, o / b, (o - b) * 1e3);
  std::printf("exec to Pelko's page loaded, median of %d: %.0f ms\n", rounds, median(pages) * 1e3);
  const double h = median(homes);
  std::printf("exec to home usable (its meeting list answered), median of %d: %.0f ms, %.2f x the bare window; "
              "target < 500 ms: %s\n",
              rounds, h * 1e3, h / b, h < 0.5 ? "met" : "NOT met");
  XCloseDisplay(display);
  return 0;
}
