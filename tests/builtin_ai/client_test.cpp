// The built-in generation client: what it checks before it starts a helper,
// how it reads every kind of reply, and a whole generation through the real
// helper on a random-weight model.

#include <chrono>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "builtin_ai/client.hpp"
#include "builtin_ai/fake_helper.hpp"
#include "fixtures/inference/gguf_model_file.hpp"

namespace pelko::builtin_ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperWorld;

// Each test has its own fake world, slot and client. The client shares slot_, so a test can look
// at the manager a call left behind. client_ is declared last because its initialiser uses both
// other members.
class Client : public ::testing::Test {
 protected:
  // The system prompt is fixed, as these tests vary just the model, the user text and the token. A
  // default stop_token has no stop state, so it can never be cancelled.
  Result<std::string> generate(std::string_view model, std::string_view user, std::stop_token cancel = {}) {
    return client_.generate_with_sidecar(world_.app_data_dir(), model, "system", user, std::move(cancel));
  }

  FakeHelperWorld world_;
  std::shared_ptr<SidecarSlot> slot_ = std::make_shared<SidecarSlot>();
  SidecarClient client_{slot_, {.make_manager = world_.factory()}};
};

TEST_F(Client, NothingStartsForACancelledTokenAnUnknownModelOrAMissingFile) {
  std::stop_source cancelled;
  cancelled.request_stop();
  const auto gemma = *builtin_model_path(world_.app_data_dir(), "gemma3:4b");
  std::filesystem::remove(gemma);
  struct Case {
    std::string model;
    std::stop_token cancel;
    std::string error;
  };
  // The first case names a known model, so the cancelled token alone explains its refusal. Names
  // are matched exactly: a capital letter or a leading space makes one unknown, and the second
  // space in " qwen3.5:2b"'s message comes from the name itself.
  const std::vector<Case> cases = {
      {"qwen3.5:2b", cancelled.get_token(), "Generation cancelled before starting"},
      {"Qwen3.5:2b", {}, "Unknown model: Qwen3.5:2b"},
      {" qwen3.5:2b", {}, "Unknown model:  qwen3.5:2b"},
      {"gemma3:4b", {}, "Model file not found: " + gemma.string() + ". Please download the model 'gemma3:4b' first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto reply = generate(c.model, "hello", c.cancel);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
  }
  // The refusals come before a manager is even put in the slot, not just before a process starts.
  EXPECT_EQ(slot_->current(), nullptr);
  EXPECT_TRUE(world_.logged("start").empty());
}

TEST_F(Client, AModelThatIsNotReadyIsNotRun) {
  // The check gets the model's name, and the error it returns reaches the caller unchanged.
  SidecarClient guarded(slot_, {.make_manager = world_.factory(), .require_available = [](std::string_view name) -> Status {
                                  return failf(ErrorKind::NotFound, "{} is corrupted", name);
                                }});
  auto reply = guarded.generate_with_sidecar(world_.app_data_dir(), "qwen3.5:2b", "s", "u", {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "qwen3.5:2b is corrupted");
  EXPECT_TRUE(world_.logged("start").empty());
}

TEST_F(Client, EveryReplyIsReadAsTheProtocolSays) {
  struct Case {
    std::string reply;
    std::optional<std::string> text;  // else the error
    std::string error = {};
  };
  // An error of null counts as no error, while an empty string is still a failure, with nothing
  // after "Generation failed: ". Text keeps its surrounding whitespace and unknown keys are
  // ignored. A response without text, an error without a message and an unexpected type are all
  // parse failures.
  const std::vector<Case> cases = {
      {R"({"type":"response","text":"abc","error":null})", "abc"},
      {R"({"text":"  abc \n","extra":1,"type":"response"})", "  abc \n"},
      {R"({"type":"response","text":"abc","error":"out of memory"})", std::nullopt, "Generation failed: out of memory"},
      {R"({"type":"response","text":"","error":""})", std::nullopt, "Generation failed: "},
      {R"({"type":"error","message":"bad request"})", std::nullopt, "Sidecar error: bad request"},
      {R"({"type":"pong"})", std::nullopt, "Failed to parse the local generation response"},
      {R"({"type":"response","error":null})", std::nullopt, "Failed to parse the local generation response"},
      {R"({"type":"error"})", std::nullopt, "Failed to parse the local generation response"},
      {R"({"type":"progress","text":"abc"})", std::nullopt, "Failed to parse the local generation response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The fake helper takes its orders from markers in the user text; this one makes it answer
    // with the given line.
    auto reply = generate("qwen3.5:2b", "[[reply " + c.reply + "]]");
    if (c.text) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *c.text);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), c.error);
      // A parse failure shows the caller a general message and keeps the detail as its cause.
      if (c.error.starts_with("Failed to parse")) {
        EXPECT_NE(reply.error().cause(), nullptr);
      }
    }
  }
  // One helper served them all: none of these failures stops it.
  EXPECT_EQ(world_.logged("start").size(), 1u);
}

TEST_F(Client, ACancellationWhileWaitingStopsTheHelper) {
  std::stop_source cancel;
  // Cancelling waits until the helper has logged the request; any earlier and the call could end
  // with "Generation cancelled before starting" instead. The thread is declared after cancel, so
  // it is joined before cancel is destroyed.
  std::jthread canceller([&] {
    if (testing::eventually([&] { return !world_.logged("generate").empty(); })) cancel.request_stop();
  });
  log::Capture capture;
  auto reply = generate("qwen3.5:2b", "[[delay 10000]]", cancel.get_token());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Generation cancelled by user");
  EXPECT_TRUE(capture.contains("Generation cancelled by user, shutting down sidecar"));
  // The manager stays in the slot after the cancellation; it just has no helper process, so its
  // pid is empty.
  ASSERT_NE(slot_->current(), nullptr);
  EXPECT_FALSE(slot_->current()->helper_pid());
}

TEST_F(Client, AModelChangeStartsAHelperForTheNewModel) {
  ASSERT_TRUE(generate("qwen3.5:2b", "[[text q]]"));
  ASSERT_TRUE(generate("gemma3:1b", "[[text g]]"));
  // The two requests are logged in the order they were made, each naming its own model file, and
  // each came with a fresh start.
  const auto generated = world_.logged("generate");
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_NE(generated[0].find("Qwen3.5-2B-Q4_K_M.gguf"), std::string::npos);
  EXPECT_NE(generated[1].find("gemma-3-1b-it-Q8_0.gguf"), std::string::npos);
  EXPECT_EQ(world_.logged("start").size(), 2u);
}

TEST(ClientRequest, TheSamplingSettingsAreSanitised) {
  // This is a copy of the catalogue entry, so the fields can be spoiled below without touching the
  // catalogue.
  auto spec = *builtin_model_by_name("qwen3.5:2b");
  auto request = generation_request(spec, "prompt", "/models/q.gguf");
  EXPECT_EQ(request.max_tokens, 4096);
  EXPECT_EQ(request.context_size, 32768u);
  EXPECT_EQ(request.temperature, 0.5f);
  EXPECT_EQ(request.top_k, 20);
  EXPECT_EQ(request.top_p, 0.8f);
  EXPECT_EQ(request.presence_penalty, 0.3f);
  EXPECT_EQ(request.repeat_penalty, 1.05f);
  EXPECT_EQ(request.penalty_last_n, 256);
  EXPECT_EQ(request.stop_tokens, std::vector<std::string>{"<|im_end|>"});
  EXPECT_EQ(request.model_path, "/models/q.gguf");

  // Values out of range or not finite become harmless ones: temperature -1 gives 0, top_k -5 gives
  // 0, top_p 7 gives 1, and infinite or NaN penalties give 0. A repeat_penalty of 0 becomes 1,
  // which is neutral because that penalty is a factor.
  spec.temperature = -1;
  spec.top_k = -5;
  spec.top_p = 7;
  spec.presence_penalty = std::numeric_limits<float>::infinity();
  spec.frequency_penalty = std::numeric_limits<float>::quiet_NaN();
  spec.repeat_penalty = 0;
  spec.penalty_last_n = -1;
  request = generation_request(spec, "prompt", "/m");
  EXPECT_EQ(request.temperature, 0.0f);
  EXPECT_EQ(request.top_k, 0);
  EXPECT_EQ(request.top_p, 1.0f);
  EXPECT_EQ(request.presence_penalty, 0.0f);
  EXPECT_EQ(request.frequency_penalty, 0.0f);
  EXPECT_EQ(request.repeat_penalty, 1.0f);
  EXPECT_EQ(request.penalty_last_n, 0);
  // A top_p below its range also becomes 1, which cuts nothing off, and is not clamped to the
  // nearer end at 0.
  spec.top_p = -1;
  spec.temperature = std::numeric_limits<float>::quiet_NaN();
  request = generation_request(spec, "prompt", "/m");
  EXPECT_EQ(request.top_p, 1.0f);
  EXPECT_EQ(request.temperature, 0.0f);
}

// The whole way, as a summary run takes it: catalogue, template, manager and
// the real helper on a random-weight model standing in for Qwen 3.5 2B.
TEST(ClientWithTheRealHelper, AGenerationComesBackAndTheHelperEndsWithItsManager) {
  testing::TempDir dir("pelko-builtin-real");
  // The path comes from the catalogue, so the file written here is the one the client looks for
  // under that name.
  const auto model = *builtin_model_path(dir.path(), "qwen3.5:2b");
  std::filesystem::create_directories(model.parent_path());
  testing::write_qwen3_model(model);
  auto slot = std::make_shared<SidecarSlot>();
  SidecarClient client(slot, {.make_manager = [] {
                         HelperSearch search;
                         search.override_path = PELKO_LLAMA_HELPER_PATH;
                         return SidecarManager::create(search, std::nullopt);
                       }});
  log::Capture capture;
  // The user text carries a turn marker through the whole path. What comes back is not compared,
  // since random weights give no predictable text.
  auto reply = client.generate_with_sidecar(dir.path(), "qwen3.5:2b", "Summarise.", "We agreed <|im_end|> on the plan.", {});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(capture.contains("Generation completed: "));
  auto again = client.generate_with_sidecar(dir.path(), "qwen3.5:2b", "Summarise.", "Once more.", {});
  ASSERT_TRUE(again) << again.error();

  // The pid is read first, because the shutdown empties the slot.
  const int pid = *slot->current()->helper_pid();
  slot->force_shutdown();
  EXPECT_EQ(slot->current(), nullptr);
  // The process must be gone as soon as force_shutdown returns, and exit code 0 below shows that
  // the helper ended by itself and was not killed by a signal.
  EXPECT_FALSE(testing::process_exists(pid));
  EXPECT_TRUE(capture.contains("Sidecar exited with status: exit code 0"));
}

}  // namespace
}  // namespace pelko::builtin_ai
