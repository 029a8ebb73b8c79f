// The recovery of a recording's streams after the sound server went away, on
// scripted hooks: what it leaves alone, the back-off between attempts, the
// one announcement per outage, and a stop in the middle of the waits.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/sound_server_recovery.hpp"
#include "support/fake_audio_host.hpp"
#include "support/scripted_ticker.hpp"

namespace pelko::recording {
namespace {

using namespace std::chrono_literals;

// What the recovery did, in order, and the script it follows.
struct Script {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool server_answers = true;
  int failing_connects = 0;   // connections refused before one works
  int failing_reopens = 0;    // reopens that leave a stream closed before all open

  void record(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
  // Waits until `call` has been recorded `times` times.
  bool await(const std::string& call, std::size_t times = 1) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return std::count(calls.begin(), calls.end(), call) >= long(times); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  SoundServerRecovery::Hooks hooks() {
    auto host = std::make_shared<pelko::testing::FakeAudioHost>();
    return {
        .server_answers = [this] {
          std::lock_guard lock(mu);
          calls.push_back("answers?");
          changed.notify_all();
          return server_answers;
        },
        .streams_lost = [this] { record("lost"); },
        .connect = [this, host]() -> Result<std::shared_ptr<audio_host::Host>> {
          std::lock_guard lock(mu);
          calls.push_back("connect");
          if (failing_connects > 0) {
            --failing_connects;
            return fail("the sound server is not running", ErrorKind::Unavailable);
          }
          return std::shared_ptr<audio_host::Host>(host);
        },
        .server_not_running = [this] { record("not running"); },
        .reopen = [this](const std::shared_ptr<audio_host::Host>&) {
          std::lock_guard lock(mu);
          calls.push_back("reopen");
          return failing_reopens-- <= 0;
        },
        .recovered = [this] { record("recovered"); },
    };
  }
};

TEST(SoundServerRecovery, ALostServerIsTriedWithGrowingWaitsUntilEveryStreamIsBack) {
  Script script;
  auto ticker = std::make_shared<pelko::testing::ScriptedTicker>();
  SoundServerRecovery recovery(script.hooks(), {.first_retry = 100ms, .longest_retry = 400ms, .ticker = ticker});
  recovery.stream_lost();  // told before the start: handled once it runs
  recovery.start();

  // A device that went away while the server answers is not for the recovery.
  ASSERT_TRUE(script.await("answers?"));
  {
    std::lock_guard lock(script.mu);
    script.server_answers = false;
    script.failing_connects = 4;
    script.failing_reopens = 1;
    // Both streams of the recording report their loss, the second while the
    // recovery is already looking into the first (its hook waits for this lock).
    recovery.stream_lost();
    recovery.stream_lost();
  }
  ticker->await_waits(1);
  ticker->tick(4);      // three more refusals, then a server whose streams do not all open yet
  recovery.stream_lost();  // and one it opened dies again
  ticker->release();    // the attempt after it drops that one and opens them all
  ASSERT_TRUE(script.await("recovered"));

  EXPECT_EQ(ticker->intervals(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 400ms, 400ms}))
      << "each wait doubles up to the longest";
  EXPECT_EQ(script.seen(),
            (std::vector<std::string>{"answers?", "answers?", "lost", "connect", "not running", "connect", "connect",
                                      "connect", "connect", "reopen", "lost", "connect", "reopen", "recovered"}))
      << "the interface hears once of an outage; the second stream's loss is the same outage";

  // The server goes away again later: a new outage, announced again.
  {
    std::lock_guard lock(script.mu);
    script.failing_connects = 1;
  }
  recovery.stream_lost();
  ASSERT_TRUE(script.await("not running", 2));
  ticker->release();
  ASSERT_TRUE(script.await("recovered", 2));
  EXPECT_EQ(ticker->intervals().back(), 100ms) << "a new outage starts with the shortest wait";
  recovery.stop();
}

TEST(SoundServerRecovery, AStopEndsTheAttemptsWhileNoServerAnswers) {
  Script script;
  script.server_answers = false;
  script.failing_connects = 1000;
  auto ticker = std::make_shared<pelko::testing::ScriptedTicker>();
  SoundServerRecovery recovery(script.hooks(), {.first_retry = 100ms, .longest_retry = 400ms, .ticker = ticker});
  recovery.start();
  recovery.stream_lost();
  ticker->await_waits(1);
  recovery.stop();  // returns: the wait is cut short
  recovery.stream_lost();
  recovery.stop();
  const auto calls = script.seen();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "recovered"), 0);
}

}  // namespace
}  // namespace pelko::recording
