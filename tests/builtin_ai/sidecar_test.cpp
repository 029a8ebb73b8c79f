// The helper's manager against a stand-in helper that plays what a real one
// only does when something goes wrong: slow replies, a crash in the middle of
// a reply, wrong or missing pongs, stray lines, an ignored stop request.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "builtin_ai/client.hpp"
#include "builtin_ai/helper_connection.hpp"
#include "builtin_ai/sidecar.hpp"
#include "builtin_ai/fake_helper.hpp"

namespace pelko::builtin_ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperWorld;
using testing::eventually;
using testing::process_exists;

class Sidecar : public ::testing::Test {
 protected:
  std::shared_ptr<SidecarManager> make(SidecarTimings timings = FakeHelperWorld::short_timings(),
                                       std::string idle_timeout = "300") {
    auto made = world_.factory(timings, std::move(idle_timeout))();
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }
  std::filesystem::path model(const char* name) { return *builtin_model_path(world_.app_data_dir(), name); }

  // One generation request straight to the manager; `prompt` scripts the stand-in.
  static Result<std::string> generate(const std::shared_ptr<SidecarManager>& manager, const std::filesystem::path& model,
                                      std::string prompt, std::chrono::milliseconds timeout = 30s,
                                      std::stop_token cancel = {}) {
    SidecarManager::ActiveRequest request(manager);
    if (auto running = manager->ensure_running(model); !running) return std::unexpected(running.error());
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.model_path = model.string();
    return manager->send_request(request, r, timeout, std::move(cancel));
  }
  static std::string text_of(const Result<std::string>& line) {
    if (!line) return "error: " + line.error().message();
    auto reply = decode_reply(*line);
    if (!reply || !std::holds_alternative<GenerationReply>(*reply)) return "not a response: " + *line;
    return std::get<GenerationReply>(*reply).text;
  }

  FakeHelperWorld world_;
};

TEST_F(Sidecar, ParallelRequestsEachGetTheirOwnReply) {
  auto manager = make();
  const auto qwen = model("qwen3.5:2b");
  std::vector<std::string> texts(8);
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      callers.emplace_back([&, i] {
        texts[i] = text_of(generate(manager, qwen, "[[delay 20]][[text reply " + std::to_string(i) + "]]"));
      });
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "reply " + std::to_string(i));
  EXPECT_EQ(world_.logged("start").size(), 1u);

  // Replies in another order than the requests still reach their own callers.
  std::string first, second;
  std::jthread held([&] { first = text_of(generate(manager, qwen, "[[after-next]][[text first]]")); });
  ASSERT_TRUE(eventually([&] { return world_.logged("generate").size() == texts.size() + 1; }));
  second = text_of(generate(manager, qwen, "[[text second]]"));
  held.join();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
}

TEST_F(Sidecar, ATimeOutStopsTheHelperAndTheNextRequestStartsANewOne) {
  auto manager = make();
  const auto qwen = model("qwen3.5:2b");
  log::Capture capture;
  auto late = generate(manager, qwen, "[[delay 3000]]", 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Request timed out after 1s");
  EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
  EXPECT_TRUE(capture.contains("Request timeout after 1s, shutting down sidecar"));
  EXPECT_FALSE(manager->helper_pid());
  EXPECT_FALSE(manager->is_running());

  EXPECT_EQ(text_of(generate(manager, qwen, "[[text again]]")), "again");
  EXPECT_EQ(world_.logged("start").size(), 2u);
}

TEST_F(Sidecar, AnIgnoredStopRequestIsKilledAfterThreeSeconds) {
  world_.env().set("FAKE_SHUTDOWN", "ignore");
  auto manager = make(SidecarTimings{});
  ASSERT_TRUE(generate(manager, model("qwen3.5:2b"), "[[text hello]]"));
  const int pid = *manager->helper_pid();
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  manager->shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(capture.contains("Sidecar didn't exit gracefully, killing"));
  EXPECT_EQ(world_.logged("shutdown").size(), 1u) << "the stop request was sent";
}

TEST_F(Sidecar, ACrashInTheMiddleOfAReplyFailsTheRequestAndTheNextOneStartsANewHelper) {
  auto manager = make();
  const auto qwen = model("qwen3.5:2b");
  ASSERT_TRUE(generate(manager, qwen, "[[text before]]"));
  const int first = *manager->helper_pid();

  auto crashed = generate(manager, qwen, "[[crash]]");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "Sidecar closed stdout (process may have crashed)");
  // Marked gone as soon as its output closed, not at the next ping.
  EXPECT_FALSE(manager->is_running());

  EXPECT_EQ(text_of(generate(manager, qwen, "[[text after]]")), "after");
  EXPECT_NE(*manager->helper_pid(), first);
  EXPECT_EQ(world_.logged("start").size(), 2u);
}

TEST_F(Sidecar, AFailedPingMakesTheNextRequestRestartTheHelper) {
  for (const char* mode : {"response", "silent"}) {
    SCOPED_TRACE(mode);
    FakeHelperWorld world;
    world.env().set("FAKE_PING", mode);
    log::Capture capture;
    auto manager = *world.factory()();
    const auto qwen = *builtin_model_path(world.app_data_dir(), "qwen3.5:2b");
    ASSERT_EQ(text_of(generate(manager, qwen, "[[text one]]")), "one");
    // The first ping after the request finds the helper answering wrongly.
    ASSERT_TRUE(eventually([&] { return !manager->is_running(); }));
    EXPECT_TRUE(capture.contains(std::string(mode) == "response" ? "Health check failed: Unexpected ping response: "
                                                                 : "Health check failed: Request timed out"));
    EXPECT_EQ(text_of(generate(manager, qwen, "[[text two]]")), "two");
    EXPECT_EQ(world.logged("start").size(), 2u);
  }
}

TEST_F(Sidecar, NoPingRunsWhileARequestIsInFlight) {
  world_.env().set("FAKE_PING", "silent");
  auto manager = make();
  // Pings every 50 ms would mark the helper unhealthy within this request.
  EXPECT_EQ(text_of(generate(manager, model("qwen3.5:2b"), "[[delay 1000]][[text slow]]")), "slow");
  EXPECT_TRUE(world_.logged("ping").empty());
}

TEST_F(Sidecar, AModelChangeRestartsTheHelper) {
  auto manager = make();
  ASSERT_TRUE(generate(manager, model("qwen3.5:2b"), "[[text q]]"));
  EXPECT_EQ(manager->current_model(), model("qwen3.5:2b"));
  ASSERT_TRUE(generate(manager, model("gemma3:1b"), "[[text g]]"));
  EXPECT_EQ(manager->current_model(), model("gemma3:1b"));
  EXPECT_EQ(world_.logged("start").size(), 2u);
  EXPECT_EQ(world_.logged("shutdown").size(), 1u) << "the first helper was asked to stop";
  // The same model again keeps the helper.
  ASSERT_TRUE(generate(manager, model("gemma3:1b"), "[[text g]]"));
  EXPECT_EQ(world_.logged("start").size(), 2u);
}

TEST_F(Sidecar, ACancelledRequestStopsTheHelper) {
  auto manager = make();
  std::stop_source cancel;
  std::jthread canceller([&] {
    if (eventually([&] { return !world_.logged("generate").empty(); })) cancel.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = generate(manager, model("qwen3.5:2b"), "[[delay 10000]]", 30s, cancel.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(manager->helper_pid());
}

TEST_F(Sidecar, TheIdleCheckStopsAnIdleHelperButNeverOneWithARequestInFlight) {
  // With a time-out of 0 the first check that finds a whole idle second stops the helper.
  auto manager = make(FakeHelperWorld::short_timings(), "0");
  const auto qwen = model("qwen3.5:2b");
  EXPECT_EQ(text_of(generate(manager, qwen, "[[delay 1500]][[text busy]]")), "busy");
  const int pid = *manager->helper_pid();
  ASSERT_TRUE(eventually([&] { return !manager->helper_pid(); }, 10s));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(world_.logged("shutdown").size(), 1u);
}

TEST_F(Sidecar, TheHelperRunsNicerWithOnlyItsPipesAndItsIdleTimeOut) {
  auto manager = make(FakeHelperWorld::short_timings(), "+60");
  ASSERT_TRUE(generate(manager, model("qwen3.5:2b"), "[[text x]]"));
  const int pid = *manager->helper_pid();
  // Only standard input, output and error: nothing else of ours leaks into it.
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 0; i < 19 && stat >> field; ++i) {
  }
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(field, std::to_string(std::min(ours + 10, 19)));
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  const std::string env((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_NE(env.find(std::string("LLAMA_IDLE_TIMEOUT=60") + '\0'), std::string::npos);
}

TEST_F(Sidecar, NoHelperOutlivesItsManager) {
  auto manager = make();
  ASSERT_TRUE(generate(manager, model("qwen3.5:2b"), "[[text x]]"));
  const int pid = *manager->helper_pid();
  manager.reset();
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(Sidecar, AStartThatFailsLeavesTheManagerEmpty) {
  SidecarManager manager(SidecarConfig{.helper = world_.app_data_dir() / "missing-helper"});
  auto started = manager.ensure_running(model("qwen3.5:2b"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Failed to spawn llama-helper at " + (world_.app_data_dir() / "missing-helper").string());
  ASSERT_NE(started.error().cause(), nullptr);
  EXPECT_FALSE(manager.is_running());
  EXPECT_FALSE(manager.current_model());
}

// Below the manager: replies go to the exchange that waits for their id.
TEST_F(Sidecar, AnAbandonedRequestsLateReplyNeverReachesTheNextOne) {
  process::Command command(PELKO_FAKE_LLAMA_HELPER_PATH);
  auto connection = HelperConnection::start(command, [] {});
  ASSERT_TRUE(connection) << connection.error();
  auto request = [](RequestId id, std::string prompt) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    return encode_generate(r, id);
  };
  auto abandoned = (*connection)->exchange(1, request(1, "[[delay 300]][[text late]]"),
                                           std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind(), ErrorKind::Timeout);
  log::Capture capture;
  auto next = (*connection)->exchange(2, request(2, "[[stray]][[text mine]]"), std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(text_of(next), "mine");
  // The late reply, the line that is no reply and the reply with another id.
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("answers no waiting request") != std::string::npos; }),
            3);
}

}  // namespace
}  // namespace pelko::builtin_ai
