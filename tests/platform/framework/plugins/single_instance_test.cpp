/*
 * Exercises the one-running-instance rule over a Unix socket: the first plugin to build listens in
 * a private folder, and a later one sends its arguments and working directory there and then
 * exits. `Running` holds the listening side and gathers the launches it hears about, while `Later`
 * holds the launching side and records its exit code; both must be given the same runtime folder
 * to meet. The socket tests also put raw clients, a stale socket and a silent listener in the way.
 * The last test repeats the handover with two child processes, where the exit is a real one.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/file_mode.hpp"
#include "child_process.hpp"
#include "platform/framework/plugins/instance_folder.hpp"
#include "platform/framework/plugins/single_instance.hpp"
#include "support/fake_app.hpp"

namespace pelko::framework::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeApp;

// Environment variable through which the parent test tells both child programs which runtime
// folder they share.
constexpr const char* kRuntimeDirVar = "PELKO_TEST_RUNTIME_DIR";

fs::path fresh_dir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("pelko-si-" + tag + "-XXXXXX")).string();
  // mkdtemp replaces the six X's inside the string itself, so `pattern` names the created folder
  // afterwards. The folder gets mode 0700, and the calling test removes it.
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

using pelko::testing::mode_of;

// What one later launch handed over: its whole argument list, program name first, and the folder
// it was started in.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// A running instance in this process: records the launches it hears about.
struct Running {
  std::shared_ptr<FakeApp> app = FakeApp::create();
  // Guards `launches`, which the plugin's callback fills and seen() copies, so the two may run on
  // different threads.
  std::mutex mu;
  std::vector<Launch> launches;
  // Declared last and therefore destroyed first, so a callback still under way finds `app`, `mu`
  // and `launches` alive.
  SingleInstancePlugin plugin;

  explicit Running(const fs::path& runtime_dir)
      : plugin(
            [this](const AppHandle& handle, const std::vector<std::string>& args, const std::string& cwd) {
              // on_build gets the app by reference, yet the callback must receive a handle to that
              // same object.
              EXPECT_EQ(handle.get(), app.get());
              std::lock_guard lock(mu);
              launches.push_back({args, cwd});
            },
            SingleInstanceOptions{.runtime_dir = runtime_dir}) {}

  // Returns a copy made under the lock, so a test can index into it while further launches arrive.
  std::vector<Launch> seen() {
    std::lock_guard lock(mu);
    return launches;
  }
};

// A later launch in this process whose exit is recorded instead of taken.
struct Later {
  std::shared_ptr<FakeApp> app = FakeApp::create();
  // Exit codes the plugin asked for; an empty list means it did not try to exit.
  std::vector<int> exits;
  SingleInstancePlugin plugin;

  // The recording exit returns, unlike a real one, so on_build comes back with an error the test
  // can inspect. The lambda keeps `this`, so the object must stay where it was built. `io_timeout`
  // bounds the wait for a running instance that does not answer.
  Later(const fs::path& runtime_dir, std::vector<std::string> args,
        std::chrono::milliseconds io_timeout = std::chrono::seconds(30))
      : plugin(nullptr, SingleInstanceOptions{.exit = [this](int code) { exits.push_back(code); },
                                              .runtime_dir = runtime_dir,
                                              .args = std::move(args),
                                              .io_timeout = io_timeout}) {}
};

// Covers both places the folder can come from, a runtime folder or a fallback root, and the checks
// on a folder that already exists: its type, its owner and its mode.
TEST(InstanceFolder, IsCreatedPrivateAndRefusedWhenOthersCouldReachIt) {
  auto root = fresh_dir("folder");
  const auto uid = static_cast<std::uint32_t>(::geteuid());

  auto made = instance_folder("com.example.app", root, uid);
  ASSERT_TRUE(made) << made.error().long_form();
  EXPECT_EQ(*made, root / "com.example.app");
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_TRUE(instance_folder("com.example.app", root, uid)) << "an existing private folder is reused";

  // With no runtime folder the fourth argument takes over as root, and the path gains an
  // `instance` level. `root/cache` does not exist yet, so the missing parents have to be created
  // too.
  auto fallback = instance_folder("com.example.app", std::nullopt, uid, root / "cache");
  ASSERT_TRUE(fallback) << fallback.error().long_form();
  EXPECT_EQ(*fallback, root / "cache" / "com.example.app" / "instance");
  EXPECT_EQ(mode_of(*fallback), 0700u);

  // The explicit chmod calls are needed because create_directory's mode is cut by the umask: with
  // 022, `group` would end up 0755 instead of 0770.
  fs::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  fs::create_directory(root / "group");
  ::chmod((root / "group").c_str(), 0770);
  fs::create_directory(root / "private");
  ::chmod((root / "private").c_str(), 0700);
  // The link leads to a folder that would pass on its own, so a refusal is about the link and not
  // its target.
  fs::create_directory_symlink(root / "private", root / "link");
  { std::FILE* f = std::fopen((root / "file").c_str(), "w"); std::fclose(f); }

  struct Case {
    const char* name;
    std::uint32_t uid;
    const char* expected;
  };
  // `private` has the right type and mode, so adding 1 to the uid leaves the owner as the single
  // mismatch. Passing the uid in makes this possible without a second user account. Mode 0755 is
  // refused although others could not write there.
  for (const Case& c : {Case{"open", uid, "mode 0755"}, Case{"group", uid, "mode 0770"},
                        Case{"private", uid + 1, "belongs to uid"}, Case{"link", uid, "not a directory"},
                        Case{"file", uid, "not a directory"}}) {
    auto r = instance_folder(c.name, root, c.uid);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().long_form().find(c.expected), std::string::npos) << r.error().long_form();
  }
  EXPECT_EQ(mode_of(root / "open"), 0755u) << "a refused folder is left as it was";
  fs::remove_all(root);
}

// Without a runtime folder the socket goes to the user's own cache folder,
// never to a shared folder where another user could take the name first.
TEST(InstanceFolder, WithoutARuntimeFolderFallsBackToTheUsersOwnCacheFolder) {
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied into strings because the setenv calls below may invalidate what getenv returned. The
  // pointers themselves serve afterwards only to tell whether the variable was set.
  const std::string cache = saved_cache ? saved_cache : "";
  const std::string home = saved_home ? saved_home : "";
  const struct {
    const char* cache;
    const char* home;
    fs::path expected;
  } cases[] = {
      {"/x/cache", "/x/home", "/x/cache"},
      {nullptr, "/x/home", "/x/home/.cache"},
      {"relative", "/x/home", "/x/home/.cache"},
  };
  // An absolute XDG_CACHE_HOME wins. Unset or relative, it gives way to `.cache` under HOME, so
  // `relative` with /x/home yields /x/home/.cache.
  for (const auto& c : cases) {
    if (c.cache) ::setenv("XDG_CACHE_HOME", c.cache, 1);
    else ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(user_fallback_root(), c.expected) << (c.cache ? c.cache : "(unset)");
  }
  if (saved_cache) ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  if (saved_home) ::setenv("HOME", home.c_str(), 1);

  auto root = fresh_dir("home");
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  // No fallback root is passed here, so instance_folder has to work it out from the environment.
  auto folder = instance_folder("com.example.app", std::nullopt, ::geteuid());
  // Put back before the assertion: a failing ASSERT leaves the function at once and would carry
  // the changed variable into later tests.
  if (saved_cache) ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(folder) << folder.error().long_form();
  EXPECT_EQ(*folder, root / "cache" / "com.example.app" / "instance");
  fs::remove_all(root);
}

// A client of the same user that sends a byte every little while, forever,
// holds nothing up: it is cut off at the deadline, and a launch that comes
// meanwhile is served at once on its own.
TEST(SingleInstance, ASlowClientDoesNotHoldUpALaterLaunch) {
  auto root = fresh_dir("slow");
  Running first(root);
  ASSERT_TRUE(first.plugin.on_build(*first.app));
  const fs::path socket = first.plugin.socket_path();

  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> cut_off{false};
  // One byte every 100 ms keeps the connection from ever looking idle, so a timeout that started
  // anew with each byte would not expire. Only a deadline for the whole request cuts this client
  // off.
  std::thread dripper([&] {
    while (!stop) {
      // Once the listener has closed its end, send fails. MSG_NOSIGNAL turns that into an error
      // code instead of a SIGPIPE, which would end the test process.
      if (::send(slow, "{", 1, MSG_NOSIGNAL) < 0) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the listener is reading the slow client

  // The later launch gives up well before the running instance's deadline
  // for the slow client (5 s): it is answered only when served alongside it.
  Later second(root, {"pelko", "later"}, std::chrono::seconds(2));
  // A handover is reported as an error, so false is the wanted result here; the exit code 0 below
  // tells it from a real failure.
  EXPECT_FALSE(second.plugin.on_build(*second.app));
  EXPECT_EQ(second.exits, std::vector<int>{0}) << "the running instance took the launch over";
  ASSERT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(first.seen()[0].args.back(), "later");

  // The slow client is cut off at the running instance's deadline.
  for (int i = 0; i < 100 && !cut_off; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above waits up to 100 times 100 ms, 10 s in all, which is twice the deadline of 5 s.
  EXPECT_TRUE(cut_off);
  // If the cut-off never came, the thread is still sending; the flag ends its loop so that join
  // returns. The descriptor is closed only after the join, when nothing uses it any more.
  stop = true;
  dripper.join();
  ::close(slow);
  fs::remove_all(root);
}

// The folder named after the app's identifier exists beforehand with mode 0777. Building must fail
// with the mode in the text, without calling exit, since nobody took the launch over, and without
// leaving a socket or reporting a path.
TEST(SingleInstance, RefusesToListenInAFolderOthersCanReach) {
  auto root = fresh_dir("refuse");
  auto app = FakeApp::create();
  fs::create_directory(root / app->info().identifier);
  ::chmod((root / app->info().identifier).c_str(), 0777);
  int exits = 0;
  SingleInstancePlugin plugin(nullptr, {.exit = [&](int) { ++exits; }, .runtime_dir = root});

  auto r = plugin.on_build(*app);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().long_form().find("mode 0777"), std::string::npos) << r.error().long_form();
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(plugin.socket_path().empty());
  EXPECT_FALSE(fs::exists(root / app->info().identifier / "instance.sock"));
  fs::remove_all(root);
}

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheRunningInstanceAndExitsZero) {
  auto root = fresh_dir("handover");
  Running first(root);
  ASSERT_TRUE(first.plugin.on_build(*first.app));
  const auto socket = first.plugin.socket_path();
  EXPECT_EQ(socket, root / first.app->info().identifier / "instance.sock");
  EXPECT_TRUE(fs::is_socket(socket));

  // Garbage from a confused client is dropped without an answer and changes nothing.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // This is well-formed JSON on a complete line, but `args` is a number, so it is refused for
    // its content and not its syntax. Sending one byte less than sizeof leaves out the array's
    // NUL.
    const char junk[] = "{\"args\": 5}\n";
    ASSERT_EQ(::send(fd, junk, sizeof(junk) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(junk) - 1));
    char c;
    // recv gives 0 when the peer has closed without sending anything; an answer would give 1 and
    // an error -1.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "dropped without an answer";
    ::close(fd);
  }

  for (const auto& args : {std::vector<std::string>{"/usr/bin/pelko"},
                           std::vector<std::string>{"/usr/bin/pelko", "--open", "meeting ü \xff"}}) {
    Later second(root, args);
    auto r = second.plugin.on_build(*second.app);
    ASSERT_FALSE(r) << "a launch handed over must not go on building";
    // Cancelled marks a launch that was handed over. A launch whose request goes unanswered ends
    // with Timeout instead and records no exit, as the next test shows.
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().long_form();
    EXPECT_EQ(second.exits, std::vector<int>{0});
    EXPECT_TRUE(second.plugin.socket_path().empty());
  }

  auto seen = first.seen();
  // Two and not three, because the garbage client added nothing. The order is certain, as the
  // second launch starts only after the first was answered.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"/usr/bin/pelko"});
  EXPECT_EQ(seen[1].args[1], "--open");
  // The lone byte FF arrives as U+FFFD, which is EF BF BD in UTF-8, while the ü, C3 BC, comes
  // through unchanged.
  EXPECT_EQ(seen[1].args[2], "meeting \xc3\xbc \xef\xbf\xbd") << "bytes that are not UTF-8 are replaced, not fatal";
  EXPECT_EQ(seen[0].cwd, fs::current_path().string());
  EXPECT_EQ(first.app->main_thread_calls(), 2) << "the callback runs through run_on_main";

  // on_exit removes the socket while the plugin object still lives; the next test relies on the
  // destructor for the same.
  first.plugin.on_exit(first.app);
  EXPECT_FALSE(fs::exists(socket)) << "the socket is removed at exit";
  fs::remove_all(root);
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAnUnansweringOneIsNotTrusted) {
  auto root = fresh_dir("stale");
  // Default options carry the identifier that a default fake app uses, so the socket's path is
  // known before any app exists.
  auto id = test::FakeAppOptions{}.info.identifier;
  // Made by the same function the plugin's folder rules are tested with, so the folder passes them
  // and bind has somewhere to put its file.
  ASSERT_TRUE(instance_folder(id, root, ::geteuid()));
  const auto socket = root / id / "instance.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());

  // A socket that nothing listens on any more: left by an instance that died.
  {
    // Closing a bound Unix socket leaves its file behind, so the path exists but a connection to
    // it is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  {
    Running first(root);
    ASSERT_TRUE(first.plugin.on_build(*first.app));
    // Reaching `first` through the path shows that the dead socket was replaced by a working one,
    // not merely deleted.
    Later second(root, {"pelko", "again"});
    EXPECT_FALSE(second.plugin.on_build(*second.app));
    EXPECT_EQ(second.exits, std::vector<int>{0});
    ASSERT_EQ(first.seen().size(), 1u);
    EXPECT_EQ(first.seen()[0].args.back(), "again");
  }  // the plugin's destructor stops listening and removes the socket
  EXPECT_FALSE(fs::exists(socket));

  // Something listens but never answers: the launch fails instead of exiting.
  int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections to a listening socket even when accept is never called. The
  // launch therefore connects, then waits in vain for a reply until its 200 ms are over.
  ASSERT_EQ(::listen(hung, 4), 0);
  Later second(root, {"pelko"}, std::chrono::milliseconds(200));
  auto r = second.plugin.on_build(*second.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().long_form();
  EXPECT_TRUE(second.exits.empty());
  EXPECT_TRUE(fs::is_socket(socket)) << "a live socket is never removed";
  ::close(hung);
  fs::remove_all(root);
}

// --- two real processes ---------------------------------------------------

fs::path child_runtime_dir() {
  // getenv gives null for an unset variable, and a path cannot be built from null, so an empty
  // path stands for "not set".
  const char* dir = std::getenv(kRuntimeDirVar);
  return dir != nullptr ? fs::path(dir) : fs::path();
}

// The running instance: prints "listening", then one "second-instance <json>"
// line per later launch, until its standard input closes.
const bool first_program = testkit::add_child_program("single-instance-first", [] {
  auto app = FakeApp::create();
  SingleInstancePlugin plugin(
      [](const AppHandle&, const std::vector<std::string>& args, const std::string& cwd) {
        // endl flushes, which matters because the parent waits for this line through a pipe.
        // dump() without an indent escapes line breaks, so a message is always one line.
        std::cout << "second-instance " << json{{"args", args}, {"cwd", cwd}}.dump() << std::endl;
      },
      {.runtime_dir = child_runtime_dir()});
  if (auto r = plugin.on_build(*app); !r) {
    std::cout << "error " << r.error().long_form() << std::endl;
    return 1;
  }
  std::cout << "listening " << plugin.socket_path().string() << std::endl;
  char c;
  // Bytes that arrive are ignored; read returns 0 once the parent closes its end of the pipe, and
  // the child then leaves through on_exit.
  while (::read(0, &c, 1) > 0) {
  }
  plugin.on_exit(app);
  return 0;
});

// A later launch with the plugin's real exit: it never returns from on_build
// when a running instance takes over.
const bool second_program = testkit::add_child_program("single-instance-second", [] {
  auto app = FakeApp::create();
  SingleInstancePlugin plugin(nullptr, {.runtime_dir = child_runtime_dir()});
  auto r = plugin.on_build(*app);
  // Reached only when on_build returned, thus when no handover ended the process. The code 3 then
  // makes the parent's check for 0 fail.
  std::cout << "still running: " << (r ? std::string("listening") : r.error().long_form()) << std::endl;
  return 3;
});

TEST(SingleInstanceProcesses, ASecondLaunchExitsZeroAndTheFirstReceivesItsArguments) {
  auto root = fresh_dir("procs");
  auto launch_dir = root / "launched from here";
  fs::create_directory(launch_dir);

  // TMPDIR: the fake apps' folders go under `root` (a launch that is handed
  // over ends at once, without cleaning up).
  const std::map<std::string, std::string> env = {{kRuntimeDirVar, root.string()}, {"TMPDIR", root.string()}};
  auto first = testkit::Child::start("single-instance-first", {.env = env, .pipe_stdin = true});
  ASSERT_TRUE(first);
  // Waiting for this line keeps the order certain: a second program started earlier could find no
  // socket and become the running instance itself. The rest of the line is the socket's path.
  auto listening = first->wait_for_line("listening ");
  ASSERT_TRUE(listening) << "the first instance did not start listening";
  const fs::path socket = *listening;
  EXPECT_TRUE(fs::is_socket(socket));

  // The child starts in a folder of its own, so the reported working directory cannot be mistaken
  // for the test's. The spaces in its name check that the path travels whole.
  auto second = testkit::Child::start("single-instance-second", {.args = {"alpha", "--beta"},
                                                                 .env = env,
                                                                 .cwd = launch_dir,
                                                                 .capture_stdout = false});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 0);

  auto message = first->wait_for_line("second-instance ");
  ASSERT_TRUE(message);
  auto got = json::parse(*message);
  auto args = got["args"].get<std::vector<std::string>>();
  // The child gave the plugin no `args` option, so these are the process's own: the program and
  // the two arguments.
  ASSERT_EQ(args.size(), 3u) << got.dump();
  EXPECT_EQ(fs::path(args[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
  EXPECT_EQ(args[1], "alpha");
  EXPECT_EQ(args[2], "--beta");
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(got["cwd"].get<std::string>()), fs::canonical(launch_dir));

  first->close_stdin();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(fs::exists(socket)) << "the first instance removed its socket at exit";
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelko::framework::plugins
