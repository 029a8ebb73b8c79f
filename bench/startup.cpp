// Start-up: the time from starting `pelko` to its window being mapped on the
// display, against a bare WebKitGTK window (bench_startup_bare_window: a GTK
// window holding a web view of a one-line page served through a URI scheme of
// its own, from a sandboxed web process as Pelko's pages are) started the same
// way in the same run, interleaved. Runs inside scripts/with-test-services (a
// display of its own, the test keyring). Each round has a fresh profile whose
// database was created and whose first-run guide was finished beforehand; it
// starts both programs twice: the first start on the profile (the caches of
// the web view, fonts and media are still empty) and a later one, as a person
// starts Pelko every day. The window is seen through the X server: a MapNotify
// of a top-level window whose _NET_WM_PID is the started program's. Pelko
// puts its window on the screen before it makes the web context and view that
// go into it, so its window figure is the window shown (empty for a moment);
// the time until the interface is in it is the second figure, the window's
// page loaded, which its log tells at debug level, beside the bare window's
// page loaded (the floor of any page in such a window on this machine). The
// third is home usable: the back end has answered home's meeting list (its
// "Successfully got N meetings" line), which the page shows in the frame that
// follows (target: within 500 ms of exec). Prints each start, the medians and
// the ratios. With --trace, each of Pelko's log lines (at debug level) is
// printed with the milliseconds since exec at which it arrived, to see where
// a start's time goes.
// Usage: bench_startup [--rounds N] [--trace]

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
#include <fstream>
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

// Which log lines of the started program tell its page loaded and home's list
// answered; empty: not watched.
struct Watch {
  std::string page_loaded;
  std::string home_listed;
  bool trace = false;
};

// Starts the command and gives the seconds until a top-level window of its
// process is mapped and until its standard error shows the lines `watch`
// names; the program is then ended.
std::optional<Start> time_to_window(Display* display, process::Command command, const Watch& watch) {
  while (XPending(display) > 0) {
    XEvent discard;
    XNextEvent(display, &discard);
  }
  // Nanoseconds from exec to each line; 0 until it is seen.
  auto page_ns = std::make_shared<std::atomic<long long>>(0);
  auto list_ns = std::make_shared<std::atomic<long long>>(0);
  auto t0 = std::make_shared<Clock::time_point>();
  const bool watch_page = !watch.page_loaded.empty(), watch_list = !watch.home_listed.empty();
  if (watch_page || watch_list || watch.trace) {
    auto seen = std::make_shared<std::string>();
    auto line = std::make_shared<std::string>();
    command.stderr_to([page_ns, list_ns, t0, seen, line, watch](std::string_view chunk) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *t0).count();
      if (watch.trace) {
        line->append(chunk);
        for (std::size_t end; (end = line->find('\n')) != std::string::npos; line->erase(0, end + 1))
          std::printf("    %6.1f ms  %.*s\n", static_cast<double>(now) / 1e6,
                      static_cast<int>(std::min<std::size_t>(end, 200)), line->data());
      }
      seen->append(chunk);
      if (page_ns->load() == 0 && !watch.page_loaded.empty() && seen->find(watch.page_loaded) != std::string::npos)
        page_ns->store(now);
      if (list_ns->load() == 0 && !watch.home_listed.empty() && seen->find(watch.home_listed) != std::string::npos)
        list_ns->store(now);
      if (seen->size() > 8192) seen->erase(0, seen->size() - 128);
    });
  } else {
    command.stderr_to(process::OutputMode::Null);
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
      start = Start{std::chrono::duration<double>(Clock::now() - *t0).count(), std::nullopt, std::nullopt};
  }
  if (start) {
    while (((watch_page && page_ns->load() == 0) || (watch_list && list_ns->load() == 0)) &&
           Clock::now() - *t0 < std::chrono::seconds(60) && !child->try_wait())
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

// The figures of one kind of start (the first on a profile, or a later one), one entry a round.
struct Series {
  std::vector<double> window, page, home, bare_window, bare_page;
};

void report(const char* which, const Series& s, int rounds) {
  const double w = median(s.window), bw = median(s.bare_window);
  const double p = median(s.page), bp = median(s.bare_page), h = median(s.home);
  std::printf("%s, median of %d:\n", which, rounds);
  std::printf("  exec to window mapped: pelko %.0f ms, bare WebKitGTK window %.0f ms, ratio %.2f, difference %.0f ms\n",
              w * 1e3, bw * 1e3, w / bw, (w - bw) * 1e3);
  std::printf("  exec to page loaded: pelko %.0f ms, bare window's page %.0f ms, ratio %.2f, difference %.0f ms\n",
              p * 1e3, bp * 1e3, p / bp, (p - bp) * 1e3);
  std::printf("  exec to home usable (its meeting list answered): %.0f ms, %.2f x the bare window's page loaded, "
              "%.0f ms after it; target < 500 ms: %s\n",
              h * 1e3, h / bp, (h - bp) * 1e3, h < 0.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 7;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--trace") == 0) trace = true;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) die("no display: run inside scripts/with-test-services");
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const fs::path build(PELKO_BUILD_DIR);
  const fs::path pelko = build / "src" / "pelko";
  const fs::path bare = build / "bench" / "bench_startup_bare_window";
  Series first, later;
  for (int r = 0; r < rounds; ++r) {
    test::UserProfile profile;
    if (auto created = test::invoke(profile, {"check_first_launch", "initialize_fresh_database"}); created.status != 0)
      die("first launch failed: " + created.describe());
    // A person who went through the first-run guide: the window opens on home.
    const fs::path config = profile.config_home() / "com.dovrane.pelko";
    fs::create_directories(config);
    std::ofstream(config / "onboarding-status.json")
        << R"({"status":{"version":"1.0","completed":true,"current_step":4,"model_status":)"
           R"({"parakeet":"downloaded","summary":"downloaded"},"last_updated":"2026-12-01T10:00:00+00:00"}})";
    for (Series* series : {&first, &later}) {
      process::Command start(pelko.string());
      profile.apply(start);
      start.stdout_to(process::OutputMode::Null);
      start.env("PELKO_LOG", trace ? "debug" : "warn,app_lib::platform::framework::window=debug,app_lib::api::api=info");
      auto mine = time_to_window(display, start, Watch{"page loaded", "Successfully got", trace});
      process::Command plain(bare.string());
      profile.apply(plain);
      plain.stdout_to(process::OutputMode::Null);
      auto other = time_to_window(display, plain, Watch{"page loaded", "", false});
      if (!mine || !other) die("a window did not appear");
      if (!mine->page_loaded) die("Pelko's page did not load");
      if (!mine->home_listed) die("home's meeting list was not answered");
      if (!other->page_loaded) die("the bare window's page did not load");
      series->window.push_back(mine->window);
      series->page.push_back(*mine->page_loaded);
      series->home.push_back(*mine->home_listed);
      series->bare_window.push_back(other->window);
      series->bare_page.push_back(*other->page_loaded);
      std::printf("  round %d, %s start: pelko window %.0f ms, page loaded %.0f ms, home's list %.0f ms; bare window "
                  "%.0f ms, its page loaded %.0f ms\n",
                  r + 1, series == &first ? "first" : "later", mine->window * 1e3, *mine->page_loaded * 1e3,
                  *mine->home_listed * 1e3, other->window * 1e3, *other->page_loaded * 1e3);
    }
  }
  report("The first start on a profile", first, rounds);
  report("A later start", later, rounds);
  XCloseDisplay(display);
  return 0;
}
