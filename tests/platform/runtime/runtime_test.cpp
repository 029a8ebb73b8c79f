#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <thread>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/own_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace pelko::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TasksThatBlockDoNotStarveEachOther) {
  auto rt = Runtime::create({.max_task_threads = 8, .max_blocking_threads = 4});
  // Four tasks that each wait until all four run at once: needs four threads.
  std::latch all_running(4);
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 4; ++i) {
    futures.push_back(rt->spawn([&all_running, i] {
      all_running.arrive_and_wait();
      return i * 10;
    }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(futures[i].get(), i * 10);
  EXPECT_EQ(rt->spawn_blocking([] { return std::string("done"); }).get(), "done");
}

TEST(Runtime, ExceptionsReachTheFutureAndWorkAfterShutdownIsRefused) {
  auto rt = Runtime::create();
  auto f = rt->spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  rt->shutdown();
  EXPECT_THROW(rt->spawn([] { return 1; }).get(), std::runtime_error);
}

TEST(Runtime, TimersFireUnlessCancelled) {
  auto rt = Runtime::create();
  std::promise<void> fired;
  std::atomic<bool> cancelled_ran{false};
  auto t1 = rt->after(20ms, [&] { fired.set_value(); });
  auto t2 = rt->after(20ms, [&] { cancelled_ran = true; });
  t2.cancel();
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  // The cancelled timer had the same deadline; give its (absent) callback a chance.
  rt->spawn([] {}).get();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cancelled_ran);
  EXPECT_FALSE(t2.active());
}

// A task (here a timer's callback) may hold the last reference to its runtime:
// dropping it shuts the runtime down from inside its own pool, and neither the
// worker nor the timer thread may end up waiting for itself.
TEST(Runtime, ATaskMayReleaseTheLastReferenceToItsRuntime) {
  struct Owner {
    std::shared_ptr<Runtime> rt;
    std::promise<void>* released;
    ~Owner() {
      rt.reset();
      released->set_value();
    }
  };
  std::promise<void> released;
  auto released_future = released.get_future();
  {
    auto rt = Runtime::create();
    auto owner = std::make_shared<Owner>();
    owner->rt = rt;
    owner->released = &released;
    rt->after(1ms, [owner] {});
    owner.reset();
    rt.reset();
  }
  EXPECT_EQ(released_future.wait_for(10s), std::future_status::ready);
}

// A Timer kept after its runtime is gone refers to nothing of the runtime's
// (a use after free that valgrind reports, without a visible crash).
TEST(Runtime, ATimerHandleMayOutliveItsRuntime) {
  Timer pending, fired;
  {
    auto rt = Runtime::create();
    std::promise<void> ran;
    fired = rt->after(0ms, [&] { ran.set_value(); });
    ran.get_future().wait();
    pending = rt->after(std::chrono::hours(1), [] {});
  }
  EXPECT_TRUE(pending.active());
  pending.cancel();
  EXPECT_FALSE(pending.active());
  EXPECT_FALSE(fired.active());
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ch.send(i);
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 1000);
  EXPECT_FALSE(ch.send(5));
  EXPECT_FALSE(ch.recv_for(1ms).has_value());
}

TEST(Channel, ReceiverWakesOnStopRequest) {
  Channel<int> ch;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return ch.recv(stop.get_token()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get().has_value());
}

TEST(Channel, ClosesWhenItsLastSendingEndGoes) {
  auto ch = std::make_shared<Channel<int>>();
  auto first = sending_end(ch);
  auto second = first;
  auto other_set = sending_end(ch);
  EXPECT_TRUE(first->send(1));
  first.reset();
  other_set.reset();  // a separate set closes the channel when its last copy goes
  EXPECT_TRUE(ch->closed());
  EXPECT_EQ(ch->recv(), 1);

  auto fresh = std::make_shared<Channel<int>>();
  auto a = sending_end(fresh), b = a;
  a.reset();
  EXPECT_TRUE(b->send(2));
  EXPECT_FALSE(fresh->closed());
  b.reset();
  EXPECT_TRUE(fresh->closed());
  EXPECT_EQ(fresh->recv(), 2);  // what was sent is still received
  EXPECT_FALSE(fresh->recv().has_value());
}

TEST(Sync, SleepEndsOnStopAndLocksGuardTheirValue) {
  std::stop_source stop;
  auto sleeper = std::async(std::launch::async, [&] { return sleep_for(60s, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_TRUE(sleep_for(1ms, std::stop_source().get_token()));

  Mutex<std::vector<int>> m;
  RwLock<int> rw(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        m.lock()->push_back(j);
        *rw.write() += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.lock()->size(), 8000u);
  EXPECT_EQ(*rw.read(), 8003);
}

TEST(RunOnOwnThread, TheJobRunsToItsEndOnANamedThreadWithTheStackAskedFor) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::thread::id ran_on;
  std::size_t stack = 0;
  char name[16] = {};
  const bool ran = run_on_own_thread(kStack, "app-context-with-a-long-name", [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, kStack);
  EXPECT_STREQ(name, "app-context-wit") << "the system keeps 15 bytes of a thread's name";
}

}  // namespace
}  // namespace pelko::runtime
