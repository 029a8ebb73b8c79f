// Starting programs: arguments arrive untouched, the environment and working
// folder are as asked, programs are found (or clearly not), and children
// start clean: no stray descriptors, no blocked or ignored signals.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/process/run.hpp"
#include "platform/process/test_env.hpp"

namespace pelko::process {
namespace {

using namespace std::chrono_literals;
using pelko::testing::EnvGuard;
using pelko::testing::TempDir;
using pelko::testing::write_file;

// Gives the command 120 seconds and hands back its output. A start failure is recorded without
// stopping the test, because gtest's ASSERT macros cannot be used in a function that returns a
// value; the empty Output then makes the caller's own comparison fail too. The exit status is not
// checked here, so a test that cares must look at success() itself.
Output run_ok(Command command) {
  auto out = run(std::move(command), 120s);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().long_form());
  if (!out) return Output{};
  EXPECT_FALSE(out->timed_out);
  return *out;
}

// A shell would split, expand, glob or drop these entries, and the program itself could take "-n"
// and "--" for options. The empty string is here because it is easily lost when arguments are
// joined and split again.
const std::vector<std::string> kAwkwardArgs = {
    "two words", "it's \"quoted\"", "$HOME", "a;b", "*", "", "back\\slash", "`id`", "$(id)", "new\nline",
    "-n", "--", "\t", "ünïcödé"};

TEST(ProcessSpawn, ArgumentsArriveLiterallyWithoutAShell) {
  // echo shows the text; printf with one bracketed line per argument shows
  // that every argument arrived as one, with nothing split, expanded or joined.
  std::string joined = "start";
  // The brackets make an empty argument visible as "[]", and "new\nline" shows as two lines inside
  // one pair.
  std::string bracketed;
  for (const auto& a : kAwkwardArgs) {
    joined += " " + a;
    bracketed += "[" + a + "]\n";
  }

  Command echo("/bin/echo");
  // "start" goes first so that "-n" is no longer in the leading position where echo would read it
  // as an option.
  echo.arg("start").args(kAwkwardArgs);
  EXPECT_EQ(run_ok(echo).stdout_data, joined + "\n");

  Command printf_cmd("printf");
  // The program receives a backslash and an n and makes the newline itself. It repeats the format
  // for each remaining argument, which gives one bracketed entry per argument.
  printf_cmd.arg("[%s]\\n").args(kAwkwardArgs);
  Output out = run_ok(printf_cmd);
  EXPECT_EQ(out.stdout_data, bracketed);
  EXPECT_TRUE(out.success());
}

TEST(ProcessSpawn, EnvironmentChangesApplyOnTopOfOurs) {
  EnvGuard env;
  // Both variables are set in this process before the child starts, so one shows plain inheritance
  // and the other shows that env_remove wins over it.
  env.set("PELKO_TEST_INHERITED", "kept");
  env.set("PELKO_TEST_DROPPED", "should not arrive");

  Command cmd("/bin/sh");
  // The form ${NAME-unset} prints "unset" only when the variable does not exist, so a removed
  // variable is told apart from one left empty.
  cmd.args({"-c", R"(printf '%s|%s|%s|%s' "$PELKO_TEST_ADDED" "$PELKO_TEST_INHERITED" "${PELKO_TEST_DROPPED-unset}" "$PELKO_TEST_OVERRIDE")"})
      .env("PELKO_TEST_ADDED", "a b;$c *")
      .env_remove("PELKO_TEST_DROPPED")
      .env("PELKO_TEST_OVERRIDE", "first")
      .env("PELKO_TEST_OVERRIDE", "second");
  EXPECT_EQ(run_ok(cmd).stdout_data, "a b;$c *|kept|unset|second");

  Command bare("/usr/bin/env");
  // env prints its whole environment, so the exact match below shows that nothing of ours leaked
  // in.
  bare.env_clear().env("ONLY", "1");
  EXPECT_EQ(run_ok(bare).stdout_data, "ONLY=1\n");
}

TEST(ProcessSpawn, WorkingFolderAndLookupOnTheChildsPath) {
  TempDir dir;
  // The script prints its folder, so a single line of output proves both which file ran and where.
  write_file(dir.path() / "bin" / "pelko-probe", "#!/bin/sh\necho probe ran in \"$(pwd)\"\n", 0755);
  // A same-named file that cannot run comes first on PATH and is passed over.
  write_file(dir.path() / "first" / "pelko-probe", "not a program\n", 0644);
  // The search has to get past a file without execute permission, an empty entry (which means the
  // current folder) and a relative folder before it reaches the real probe in "bin".
  const std::string path = (dir.path() / "first").string() + "::relative/bin:" + (dir.path() / "bin").string() +
                           ":/usr/bin:/bin";

  Command by_name("pelko-probe");
  // PATH is changed for the command only, so finding the probe shows that the child's PATH is
  // searched and not ours.
  by_name.env("PATH", path).current_dir(dir.path());
  EXPECT_EQ(run_ok(by_name).stdout_data, "probe ran in " + dir.path().string() + "\n");

  // A relative path with a slash is taken from the working folder.
  Command relative("./bin/pelko-probe");
  relative.current_dir(dir.path());
  EXPECT_EQ(run_ok(relative).stdout_data, "probe ran in " + dir.path().string() + "\n");
}

TEST(ProcessSpawn, StartFailuresNameTheProgramAndTellNotFoundFromIo) {
  TempDir dir;
  write_file(dir.path() / "plain.txt", "text\n", 0644);
  write_file(dir.path() / "only" / "pelko-not-runnable", "text\n", 0644);
  // The literal is in two pieces because E is a hex digit and would otherwise be read as part of
  // the \x7f escape.
  write_file(dir.path() / "garbage", "\x7f" "ELFjunk", 0755);

  struct Case {
    std::string program;
    ErrorKind kind;
    // No value leaves PATH as inherited, while an empty string sets it to empty; the "ls" case
    // depends on that difference.
    std::optional<std::string> path_env;
    std::optional<std::filesystem::path> cwd;
  };
  // What cannot be found gives NotFound, and what exists but cannot be executed gives Io, even
  // when it was found through PATH. A missing working folder also counts as NotFound, although
  // /bin/true itself is there.
  const std::vector<Case> cases = {
      {"pelko-no-such-program-4711", ErrorKind::NotFound, std::nullopt, std::nullopt},
      {"/nonexistent/folder/pelko-prog", ErrorKind::NotFound, std::nullopt, std::nullopt},
      {(dir.path() / "plain.txt").string(), ErrorKind::Io, std::nullopt, std::nullopt},
      {dir.path().string(), ErrorKind::Io, std::nullopt, std::nullopt},
      {(dir.path() / "garbage").string(), ErrorKind::Io, std::nullopt, std::nullopt},
      {"pelko-not-runnable", ErrorKind::Io, (dir.path() / "only").string(), std::nullopt},
      {"ls", ErrorKind::NotFound, std::string(""), std::nullopt},
      {"/bin/true", ErrorKind::NotFound, std::nullopt, dir.path() / "missing-folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command cmd(c.program);
    if (c.path_env) cmd.env("PATH", *c.path_env);
    if (c.cwd) cmd.current_dir(*c.cwd);
    auto child = Child::spawn(cmd);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), c.kind) << child.error().long_form();
    EXPECT_NE(child.error().long_form().find(c.program), std::string::npos) << child.error().long_form();

    auto out = run(cmd, 60s);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
  }

  auto empty = Child::spawn(Command(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidData);
}

// Throws if the process has already gone, so the children must still be running when this is
// called.
std::set<std::string> open_descriptors(int pid) {
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  return fds;
}

TEST(ProcessSpawn, ChildrenGetOnlyTheirStandardStreams) {
  // Descriptors opened without close-on-exec, as a careless library would.
  std::set<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    before.insert(e.path().filename().string());
  }
  int leaky_file = ::open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  ASSERT_GE(leaky_file, 0);

  // The shell reports ready once it has started up (a starting program opens
  // and closes files of its own), then waits on its input.
  std::mutex mu;
  std::condition_variable cv;
  // The output callback holds references to these three, so they are declared before the children
  // and destroyed after them.
  int ready = 0;
  Command cmd("/bin/sh");
  cmd.args({"-c", "echo ready; read line"})
      .stdin_pipe()
      .stdout_to([&](std::string_view chunk) {
        std::lock_guard lock(mu);
        // Counts newlines and not calls, since a chunk need not match a line; each child adds
        // exactly one.
        ready += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
        cv.notify_all();
      })
      .stderr_to(OutputMode::Capture);
  auto first = Child::spawn(cmd);
  ASSERT_TRUE(first.has_value()) << first.error().long_form();
  // The second child must not hold the first one's pipe ends either.
  auto second = Child::spawn(cmd);
  ASSERT_TRUE(second.has_value()) << second.error().long_form();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ready == 2; }));
  }

  const std::set<std::string> standard = {"0", "1", "2"};
  EXPECT_EQ(open_descriptors(first->pid()), standard);
  EXPECT_EQ(open_descriptors(second->pid()), standard);

  // The descriptors the children gave us are all close-on-exec.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (before.contains(e.path().filename().string())) continue;
    int fd = std::stoi(e.path().filename().string());
    if (fd == leaky_file || fd == leaky_pipe[0] || fd == leaky_pipe[1]) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory iterator's own descriptor
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // Only pipes and anonymous inodes are judged, so ordinary files and folders open in the test
    // process do not matter.
    if (target.starts_with("pipe:") || target.starts_with("anon_inode:")) {
      EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " -> " << target;
    }
  }

  ::close(leaky_file);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

// The caller includes the colon and tab in the field, so only the bare value comes back. An
// unreadable file or an absent field gives "", which cannot equal a 16-digit mask.
std::string status_field(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return line.substr(field.size());
  }
  return "";
}

TEST(ProcessSpawn, ChildrenStartWithNoBlockedOrIgnoredSignals) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // A child inherits the signal mask of the thread that starts it, and exec keeps both that mask
  // and ignored signals, so the spawn code has to reset them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_int);

  auto child = Child::spawn(Command("sleep").arg("30"));

  // Our own state is put back before the first assertion after the spawn, because a fatal failure
  // returns at once and would leave later tests with blocked signals.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);

  ASSERT_TRUE(child.has_value()) << child.error().long_form();
  // The mask is hexadecimal, with bit n-1 for signal n. On x86, where SIGUSR1 is 10 and SIGTERM is
  // 15, an inherited mask would read 0000000000004200.
  EXPECT_EQ(status_field(child->pid(), "SigBlk:\t"), "0000000000000000");
  EXPECT_EQ(status_field(child->pid(), "SigIgn:\t"), "0000000000000000");
}

}  // namespace
}  // namespace pelko::process
