// The built-in AI commands' bodies with their events: what a cancelled
// download sends, and the commands that need a manager before one exists.

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_ai/commands.hpp"
#include "builtin_ai/model_host.hpp"
#include "fixtures/inference/gguf_model_file.hpp"
#include "support/temp_dir.hpp"

namespace pelko::builtin_ai {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Collects download events from whichever thread emits them; mu guards the list, because a
// download may run beside the test's own thread. The emitter holds a pointer to this object, which
// must therefore outlive every command given one.
struct Events {
  std::mutex mu;
  std::vector<nlohmann::ordered_json> sent;
  EmitEvent emitter() {
    return [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      if (name == kDownloadProgressEvent) sent.push_back(payload);
    };
  }
  // Returns copies, so the caller can inspect them without holding the lock.
  std::vector<nlohmann::ordered_json> with_status(const std::string& status) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : sent) {
      if (e["status"] == status) out.push_back(e);
    }
    return out;
  }
};

TEST(BuiltinAiCommandBodies, CancelAndDeleteNeedAManagerTheOthersMakeOne) {
  testing::TempDir dir("pelko-builtin-commands");
  // The slot starts with just a directory; a manager appears when a command that may create one is
  // called.
  ModelManagerSlot slot(dir.file("models/summary"));
  Events events;
  // Both calls are made while the slot is still empty, before the list command below creates the
  // manager.
  for (auto refused : {builtin_ai_cancel_download(slot, events.emitter(), "gemma3:1b"),
                       builtin_ai_delete_model(slot, "gemma3:1b")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Model manager not initialized");
  }
  EXPECT_TRUE(events.sent.empty());
  auto listed = builtin_ai_list_models(slot);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_EQ(*builtin_ai_get_model_info(slot, "llama3"), nullptr);
  EXPECT_EQ(*builtin_ai_get_available_summary_model(slot), nullptr);
  // The same call that was refused above now succeeds, even though the model was never installed.
  EXPECT_EQ(*builtin_ai_delete_model(slot, "gemma3:1b"), nullptr);
}

TEST(BuiltinAiCommandBodies, ACancelledDownloadEndsWithTheCancelEventAndNoError) {
  testing::TempDir dir("pelko-builtin-commands");
  testing::write_qwen3_model(dir.file("source.gguf"));
  std::ifstream in(dir.file("source.gguf"), std::ios::binary);
  testing::ModelHost host;
  host.serve(std::string(std::istreambuf_iterator<char>(in), {}), testing::Serve::Trickle);
  ModelManagerSlot slot(dir.file("models/summary"), {{"gemma3:1b", host.manifest()}});
  Events events;

  // Declared before the thread that writes it, and read only after the join.
  Result<nlohmann::ordered_json> downloaded;
  std::jthread download([&] { downloaded = builtin_ai_download_model(slot, events.emitter(), "gemma3:1b"); });
  while (events.with_status("downloading").size() < 2) std::this_thread::sleep_for(5ms);
  // Two progress events have arrived by now, so the manager exists and the transfer has begun; an
  // earlier call could be refused for want of a manager.
  auto cancelled = builtin_ai_cancel_download(slot, events.emitter(), "gemma3:1b");
  // After the join no more events can come from the download, so the checks below see the full
  // list.
  download.join();

  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), "CANCELLED: Download cancelled by user");
  EXPECT_TRUE(events.with_status("error").empty());
  EXPECT_TRUE(events.with_status("completed").empty());
  // The cancel event has three fields and no sizes or speed, and it is sent once although two
  // commands were involved.
  EXPECT_EQ(events.with_status("cancelled"), (std::vector<nlohmann::ordered_json>{{{"model", "gemma3:1b"}, {"progress", 0}, {"status", "cancelled"}}}));
  EXPECT_EQ(events.sent.back()["status"], "cancelled");
}

TEST(BuiltinAiCommandBodies, AFileThatFailsItsCheckSendsExactlyOneErrorEvent) {
  testing::TempDir dir("pelko-builtin-commands");
  testing::ModelHost host;
  // Both contents are 4 + 4096 = 4100 bytes long and begin with GGUF, so neither size nor header
  // tells them apart and the hash has to. The manifest describes this one while the host serves
  // the other.
  const std::string trusted = "GGUF" + std::string(4096, 'a');
  host.serve("GGUF" + std::string(4096, 'b'));
  ModelManagerSlot slot(dir.file("models/summary"), {{"gemma3:1b", host.manifest(&trusted)}});
  Events events;
  auto downloaded = builtin_ai_download_model(slot, events.emitter(), "gemma3:1b");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), "File validation failed: downloaded artifact SHA-256 mismatch");
  const auto errors = events.with_status("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], downloaded.error().message());
  EXPECT_EQ(events.sent.back()["status"], "error");
  // Neither the finished file nor the partial one stays behind, so the rejected bytes cannot be
  // listed as a model or resumed later.
  EXPECT_FALSE(std::filesystem::exists(dir.file("models/summary/gemma-3-1b-it-Q8_0.gguf")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("models/summary/gemma-3-1b-it-Q8_0.gguf.part")));
}

}  // namespace
}  // namespace pelko::builtin_ai
