// Feeding and reading children: large outputs on both streams at once, input
// bytes, an input pipe the caller writes, output handed to sinks with the
// end of the stream, and a lowered priority.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/process/run.hpp"

namespace pelko::process {
namespace {

using namespace std::chrono_literals;

// Bytes of every value, in a pattern that does not repeat at pipe-buffer sizes.
std::string patterned_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

TEST(ProcessIo, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr fills first: a reader that drained stdout to its end before
  // touching stderr would hang here with the program blocked on stderr.
  Command cmd("/bin/sh");
  cmd.args({"-c", "head -c 1500000 /dev/zero >&2; head -c 2000000 /dev/zero | tr '\\0' x"});
  auto out = run(cmd, 120s);
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success()) << out->status.to_string();
  EXPECT_EQ(out->stdout_data, std::string(2000000, 'x'));
  EXPECT_EQ(out->stderr_data, std::string(1500000, '\0'));
}

TEST(ProcessIo, InputBytesReachTheProgramWhileItsOutputIsRead) {
  // cat echoes as it reads, so the input and output pipes are both full at
  // some point: writing must go on while output is drained.
  const std::string input = patterned_bytes(3 * 1024 * 1024 + 17);
  Command cmd("cat");
  cmd.stdin_bytes(input);
  auto out = run(cmd, 120s);
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_data.size(), input.size());
  EXPECT_TRUE(out->stdout_data == input);

  // Empty input is an immediate end of file.
  Command empty("wc");
  empty.arg("-c").stdin_bytes("");
  auto counted = run(empty, 120s);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->stdout_data, "0\n");
}

TEST(ProcessIo, InputPipeWrittenByTheCaller) {
  const std::string part = patterned_bytes(1024 * 1024);
  Command cmd("cat");
  cmd.stdin_pipe().stdout_to(OutputMode::Capture);
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().long_form();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(child->write_stdin(part).has_value());
  }
  child->close_stdin();
  auto status = child->wait_for(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  CapturedOutput out = child->collect_output();
  EXPECT_TRUE(out.complete);
  EXPECT_TRUE(out.stdout_data == part + part + part);

  auto closed = child->write_stdin("more");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::Io);
}

TEST(ProcessIo, WritingToAProgramThatStoppedReadingIsAnErrorNotASignal) {
  Command cmd("/bin/true");
  cmd.stdin_pipe();
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait_for(120s).has_value());  // keeps our end open
  auto written = child->write_stdin(std::string(1024 * 1024, 'a'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_NE(written.error().message().find("closed its input"), std::string::npos) << written.error().message();

  // Same for input bytes the program never reads: the run still completes.
  Command ignores("/bin/true");
  ignores.stdin_bytes(std::string(4 * 1024 * 1024, 'b'));
  auto out = run(ignores, 120s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
}

TEST(ProcessIo, SinksReceiveOutputAsItArrives) {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;

  Command cmd("/bin/sh");
  // The program waits for our reply on stdin after its first line, so the
  // sink must have delivered that line while the program still runs.
  cmd.args({"-c", "echo ready; read reply; echo \"got $reply\"; echo to-stderr >&2"})
      .stdin_pipe()
      .stdout_to([&](std::string_view chunk) {
        std::lock_guard lock(mu);
        seen.append(chunk);
        cv.notify_all();
      })
      .stderr_to(OutputMode::Capture);
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().long_form();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return seen == "ready\n"; })) << seen;
  }
  ASSERT_TRUE(child->write_stdin("hello\n").has_value());
  ExitStatus status = child->wait();
  EXPECT_TRUE(status.success());
  CapturedOutput out = child->collect_output();
  EXPECT_EQ(out.stdout_data, "");  // went to the sink
  EXPECT_EQ(out.stderr_data, "to-stderr\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "ready\ngot hello\n");
}

TEST(ProcessIo, AStreamEndIsToldOnceAfterTheLastChunk) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
    int ends = 0;
    bool data_after_end = false;
  };
  auto watch = [](Command& cmd, const std::shared_ptr<Seen>& seen) {
    cmd.stdout_to(
        [seen](std::string_view chunk) {
          std::lock_guard lock(seen->mu);
          if (seen->ends > 0) seen->data_after_end = true;
          seen->data.append(chunk);
          seen->cv.notify_all();
        },
        [seen] {
          std::lock_guard lock(seen->mu);
          ++seen->ends;
          seen->cv.notify_all();
        });
  };
  {
    // The program closes its output by ending.
    auto seen = std::make_shared<Seen>();
    Command cmd("/bin/sh");
    cmd.args({"-c", "echo one; echo two"});
    watch(cmd, seen);
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error().long_form();
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return seen->ends == 1; }));
    EXPECT_EQ(seen->data, "one\ntwo\n");
    EXPECT_FALSE(seen->data_after_end);
  }
  {
    // The Child is released while the program still runs: the end is told
    // when reading stops.
    auto seen = std::make_shared<Seen>();
    Command cmd("/bin/sh");
    cmd.args({"-c", "echo started; exec sleep 60"});
    watch(cmd, seen);
    auto spawned = Child::spawn(cmd);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().long_form();
    std::optional<Child> child(std::move(*spawned));
    {
      std::unique_lock lock(seen->mu);
      ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return seen->data == "started\n"; }));
    }
    child.reset();
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->ends, 1);
    EXPECT_FALSE(seen->data_after_end);
  }
}

TEST(ProcessIo, ALoweredPriorityIsTheProgramsNiceValue) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto out = run(Command("/bin/sh").args({"-c", "cut -d' ' -f19 /proc/self/stat"}).lower_priority(10), 60s);
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  EXPECT_EQ(out->stdout_data, std::to_string(std::min(ours + 10, 19)) + "\n");
}

// The program starts lowered: what it starts before anything else (here the
// one command of the shell) is lowered too. The spawning thread runs as an
// idle-class thread on the one CPU the program also runs on, so the program
// gets that CPU first and reads its priority before the spawning thread could
// act again after the spawn returned.
TEST(ProcessIo, ALoweredPriorityHoldsFromTheProgramsFirstInstruction) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const std::string lowered = std::to_string(std::min(ours + 10, 19)) + "\n";
  std::vector<std::string> seen;
  std::string setup_failure;
  std::thread spawner([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    sched_param idle{};
    if (::sched_setaffinity(0, sizeof one, &one) != 0 ||
        ::sched_setscheduler(0, SCHED_IDLE | SCHED_RESET_ON_FORK, &idle) != 0) {
      setup_failure = std::strerror(errno);
      return;
    }
    for (int round = 0; round < 20; ++round) {
      auto out = run(Command("/bin/sh").args({"-c", "cut -d' ' -f19 /proc/self/stat"}).lower_priority(10), 60s);
      seen.push_back(out ? out->stdout_data : out.error().long_form());
    }
  });
  spawner.join();
  ASSERT_EQ(setup_failure, "");
  for (const auto& s : seen) EXPECT_EQ(s, lowered);
}

}  // namespace
}  // namespace pelko::process
