// How children end: exit codes and signals, time-outs, terminate versus kill,
// and a Child that goes out of scope taking its program (and, with a process
// group, the program's own children) with it.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/process/run.hpp"

namespace pelko::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcessLifetime, ExitCodesAndSignalsAreToldApart) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", ExitStatus::with_code(0), "exit code 0"},
      {"exit 3", ExitStatus::with_code(3), "exit code 3"},
      {"exit 255", ExitStatus::with_code(255), "exit code 255"},
      {"kill -USR1 $$", ExitStatus::by_signal(SIGUSR1), "signal " + std::to_string(SIGUSR1)},
      {"kill -KILL $$", ExitStatus::by_signal(SIGKILL), "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(Command("/bin/sh").args({"-c", c.script}), 120s);
    ASSERT_TRUE(out.has_value()) << out.error().long_form();
    EXPECT_EQ(out->status, c.expected);
    EXPECT_EQ(out->status.success(), c.expected == ExitStatus::with_code(0));
    EXPECT_EQ(out->success(), out->status.success());
    EXPECT_TRUE(out->status.to_string().starts_with(c.text)) << out->status.to_string();
    EXPECT_EQ(out->status.exited(), c.expected.code().has_value());
    EXPECT_EQ(out->status.signalled(), c.expected.signal().has_value());
  }
}

TEST(ProcessLifetime, WaitingReportsARunningProgramAndThenItsEnd) {
  Command cmd("cat");
  cmd.stdin_pipe();
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  // cat waits for input that has not come, so it certainly still runs.
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_FALSE(child->wait_for(50ms).has_value());
  ExitStatus status = child->wait();  // closes the input, so cat ends
  EXPECT_TRUE(status.success());
  EXPECT_EQ(child->try_wait(), status);
  EXPECT_EQ(child->wait_for(1ms), status);
  // Signalling a reaped program is harmless.
  EXPECT_TRUE(child->kill().has_value());
}

TEST(ProcessLifetime, TimeOutKillsTheProgramAndSaysSo) {
  auto out = run(Command("sleep").arg("30"), 200ms);
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->status, ExitStatus::by_signal(SIGKILL)) << "killed, not waited for";

  // Output written before the time-out is kept.
  auto partial = run(Command("/bin/sh").args({"-c", "echo before; exec sleep 30"}), 3s);
  ASSERT_TRUE(partial.has_value());
  EXPECT_TRUE(partial->timed_out);
  EXPECT_EQ(partial->stdout_data, "before\n");

  auto in_time = run(Command("/bin/sh").args({"-c", "echo done"}), 120s);
  ASSERT_TRUE(in_time.has_value());
  EXPECT_FALSE(in_time->timed_out);
  EXPECT_EQ(in_time->stdout_data, "done\n");
}

TEST(ProcessLifetime, TimeOutIsNotHeldUpByALeftoverProcessHoldingTheOutput) {
  // The shell starts a background sleep that inherits the output pipes (and
  // outlives any test run), and prints its pid so that the test can clean up.
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "process group" : "no process group");
    Command cmd("/bin/sh");
    cmd.args({"-c", "sleep 3600 & echo $!; wait"}).new_process_group(group);
    auto out = run(cmd, 300ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->timed_out);
    if (!group && !out->stdout_data.empty()) {
      const int leftover = std::stoi(out->stdout_data);
      EXPECT_EQ(::kill(leftover, 0), 0) << "the run ended while the leftover still held the output";
      ::kill(leftover, SIGKILL);
    }
  }
}

// Waits until `text` has been printed on the child's stdout.
class Printed {
 public:
  OutputSink sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      seen_.append(chunk);
      cv_.notify_all();
    };
  }
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return seen_.find(text) != std::string::npos; });
  }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

TEST(ProcessLifetime, TerminateAsksAndKillForces) {
  auto polite = Child::spawn(Command("sleep").arg("30"));
  ASSERT_TRUE(polite.has_value());
  ASSERT_TRUE(polite->terminate().has_value());
  EXPECT_EQ(polite->wait_for(120s), ExitStatus::by_signal(SIGTERM));

  Printed printed;
  Command stubborn("bash");
  stubborn.args({"-c", "trap '' TERM; echo ready; exec sleep 30"}).stdout_to(printed.sink());
  auto child = Child::spawn(stubborn);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(printed.wait_for("ready\n")) << printed.seen();
  ASSERT_TRUE(child->terminate().has_value());
  // It ignores SIGTERM, so it is still running however long we look.
  EXPECT_FALSE(child->wait_for(300ms).has_value());
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait_for(120s), ExitStatus::by_signal(SIGKILL));
}

bool reaped(int pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessLifetime, DroppingARunningChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto child = Child::spawn(Command("sleep").arg("30"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));

  // Moving a Child hands over the program; overwriting a Child releases its own.
  auto a = Child::spawn(Command("sleep").arg("30"));
  auto b = Child::spawn(Command("sleep").arg("30"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  const int pid_a = a->pid();
  const int pid_b = b->pid();
  Child moved = std::move(*a);
  moved = std::move(*b);
  EXPECT_TRUE(reaped(pid_a));
  EXPECT_FALSE(reaped(pid_b));
  EXPECT_EQ(moved.pid(), pid_b);
}

TEST(ProcessLifetime, DroppingAChildInAProcessGroupTakesItsHelpersToo) {
  Printed printed;
  Command cmd("/bin/sh");
  cmd.args({"-c", "sleep 30 & echo $!; wait"}).new_process_group().stdout_to(printed.sink());
  int helper = -1;
  int pidfd = -1;
  {
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(printed.wait_for("\n"));
    helper = std::stoi(printed.seen());
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    ASSERT_GE(pidfd, 0) << "helper " << helper;
  }
  // The helper is not our child; its pid descriptor turns readable when it dies.
  struct pollfd p {pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1);
  ::close(pidfd);
}

}  // namespace
}  // namespace pelko::process
