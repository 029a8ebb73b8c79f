// The Parakeet slot and the command bodies, from an empty slot
// to a model downloaded from a local host, loaded and used.

#include "parakeet_engine/commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "model_host.hpp"
#include "support/temp_dir.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using testing::kV2;
using testing::kV3;

// Drives the command bodies directly, without the application around them, in one long test whose
// steps build on each other. A `ParakeetSlot` starts empty, gets a folder and an engine, then a
// downloaded model, and is last asked to retry, cancel and delete. `Events` stands in for the
// application's event channel: the commands call the function from `emit()`, which appends name
// and payload to `seen` in order. The test clears `seen` before a step whose events it counts from
// the start.
struct Events {
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive each emitter it handed out.
  EmitEvent emit() {
    return [this](const std::string& e, const nlohmann::json& p) { seen.emplace_back(e, p); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : seen) out.push_back(e);
    return out;
  }
};

TEST(ParakeetCommands, FromAnEmptySlotToADownloadedLoadedModel) {
  // A fixture model served by a local host stands in for the published one.
  pelko::testing::TempDir generated("pelko-parakeet-commands-model");
  const fs::path int8 = testing::generate_int8_hello_world(generated.path());
  testing::ModelHost host;
  for (auto f : INT8_LAYOUT) host.serve(std::string(f), testing::read_file(int8 / f));
  // Only this model is pointed at the local host. The other listed one, kV2, is never downloaded
  // here, just cancelled.
  ParakeetSlot slot({{kV3, host.manifest()}});
  Events events;
  const std::string none = "Parakeet engine not initialized";
  std::vector<fs::path> opened;
  // Notes the folder instead of opening it; the empty Status it returns means success.
  auto opener = [&](const fs::path& p) -> Status {
    opened.push_back(p);
    return {};
  };

  // An empty slot: the engine commands refuse and emit nothing; the tray's
  // question answers false.
  EXPECT_EQ(parakeet_has_available_models(slot).value(), false);
  EXPECT_EQ(parakeet_get_available_models(slot).error().message(), none);
  EXPECT_EQ(parakeet_validate_model_ready(slot).error().message(), none);
  EXPECT_EQ(parakeet_load_model(slot, events.emit(), kV3).error().message(), none);
  EXPECT_EQ(parakeet_transcribe_audio(slot, {}).error().message(), none);
  EXPECT_EQ(parakeet_download_model(slot, events.emit(), kV3).error().message(), none);
  EXPECT_EQ(parakeet_retry_download(slot, events.emit(), kV3).error().message(), none);
  EXPECT_EQ(parakeet_cancel_download(slot, events.emit(), kV3).error().message(), none);
  EXPECT_EQ(parakeet_delete_corrupted_model(slot, kV3).error().message(), none);
  EXPECT_EQ(parakeet_get_models_directory(slot).error().message(), none);
  EXPECT_EQ(parakeet_is_model_loaded(slot).error().message(), none);
  EXPECT_EQ(parakeet_get_current_model(slot).error().message(), none);
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(open_parakeet_models_folder(slot, opener).error().message(), "Parakeet models directory not initialized");

  pelko::testing::TempDir data("pelko-parakeet-commands");
  // The slot adds "models" to the folder given, and the engine's own folder "parakeet" lies below
  // that, as the next checks show.
  set_parakeet_models_directory(slot, data.path());
  EXPECT_EQ(slot.models_dir(), data.path() / "models");
  ASSERT_TRUE(parakeet_init(slot));
  // Kept to compare with the engine after the second init, which must succeed and leave the first
  // engine in place.
  auto engine = slot.engine();
  ASSERT_TRUE(parakeet_init(slot));
  EXPECT_EQ(slot.engine(), engine) << "the slot is never replaced";
  EXPECT_EQ(parakeet_get_models_directory(slot).value(), (data.path() / "models" / "parakeet").string());

  // With the folder gone, the command has to make it again before it calls the opener; the
  // directory check below would fail otherwise.
  fs::remove_all(data.path() / "models" / "parakeet");
  ASSERT_TRUE(open_parakeet_models_folder(slot, opener));
  EXPECT_EQ(opened, std::vector<fs::path>{data.path() / "models" / "parakeet"});
  EXPECT_TRUE(fs::is_directory(opened[0]));
  EXPECT_EQ(open_parakeet_models_folder(slot, [](const fs::path&) -> Status { return fail("no file manager"); })
                .error()
                .message(),
            "Failed to open folder: no file manager");

  // An engine without models gives another message than an empty slot: this one tells the user
  // what to do.
  EXPECT_EQ(parakeet_validate_model_ready(slot).error().message(),
            "No Parakeet models are available. Please download a model to enable fast transcription.");
  auto listed = parakeet_get_available_models(slot);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["status"], "Missing");
  EXPECT_EQ(parakeet_is_model_loaded(slot).value(), false);
  // Having no model loaded is a successful answer holding nothing, not an error.
  EXPECT_EQ(parakeet_get_current_model(slot).value(), std::nullopt);

  auto missing = parakeet_load_model(slot, events.emit(), kV3);
  EXPECT_EQ(missing.error().message(),
            std::string("Failed to load Parakeet model: Parakeet model ") + kV3 + " is not downloaded");
  ASSERT_EQ(events.names(), (std::vector<std::string>{"parakeet-model-loading-started", "parakeet-model-loading-failed"}));
  EXPECT_EQ(events.seen[0].second, (nlohmann::json{{"modelName", kV3}}));
  // For a failed load the event carries the whole returned message, prefix included. A failed
  // download differs, as the retry below shows.
  EXPECT_EQ(events.seen[1].second, (nlohmann::json{{"modelName", kV3}, {"error", missing.error().message()}}));

  events.seen.clear();
  int refreshed = 0;
  ASSERT_TRUE(parakeet_download_model(slot, events.emit(), kV3, [&] {
    // Looks at the newest event from inside the callback, so it fails if the refresh runs before
    // the complete event was emitted.
    EXPECT_EQ(events.seen.back().first, "parakeet-model-download-complete") << "the tray refresh comes after the event";
    ++refreshed;
  }));
  EXPECT_EQ(refreshed, 1);
  // The index of the last but one event is computed by subtracting 2 from an unsigned size, which
  // would wrap around on a shorter list.
  ASSERT_GE(events.seen.size(), 2u);
  EXPECT_EQ(events.seen.back(), (std::pair<std::string, nlohmann::json>{"parakeet-model-download-complete",
                                                                         {{"modelName", kV3}}}));
  const auto& last = events.seen[events.seen.size() - 2];
  EXPECT_EQ(last.first, "parakeet-model-download-progress");
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.second.items()) keys.push_back(k);
  // Sorted so that the check is on the set of keys and not on their order in the payload.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"downloaded_bytes", "downloaded_mb", "modelName", "progress", "speed_mbps",
                                            "status", "total_bytes", "total_mb"}));
  EXPECT_EQ(last.second["progress"], 100);
  EXPECT_EQ(last.second["status"], "completed");
  EXPECT_EQ(last.second["downloaded_bytes"], last.second["total_bytes"]);
  // Covers the events before the last two, which were checked above; with five events i runs over
  // 0, 1 and 2. Writing `i + 2 <` avoids an unsigned subtraction. A report at 100 must already say
  // "completed", even when it is not the last.
  for (std::size_t i = 0; i + 2 < events.seen.size(); ++i) {
    const auto& p = events.seen[i].second;
    EXPECT_EQ(p["status"], p["progress"] == 100 ? "completed" : "downloading");
  }

  EXPECT_EQ(parakeet_has_available_models(slot).value(), true);
  // No parakeet_load_model call has succeeded so far, yet after this check the model is the
  // current one and transcribes.
  EXPECT_EQ(parakeet_validate_model_ready(slot).value(), kV3);
  EXPECT_EQ(parakeet_get_current_model(slot).value(), kV3);
  EXPECT_EQ(parakeet_transcribe_audio(slot, testing::samples_for_frames(3)).value(), "hello world.");

  // A retry of a model without a record: the error event, then the wrapped message.
  events.seen.clear();
  EXPECT_EQ(parakeet_retry_download(slot, events.emit(), "nope").error().message(),
            "Failed to download Parakeet model: Model nope not found");
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].first, "parakeet-model-download-error");
  // The event holds the bare reason, while the returned error puts "Failed to download Parakeet
  // model: " before it.
  EXPECT_EQ(events.seen[0].second, (nlohmann::json{{"modelName", "nope"}, {"error", "Model nope not found"}}));

  // Retrying a complete model fetches nothing and ends with 100% and the complete event.
  events.seen.clear();
  // Drops the requests of the first download, so that an empty list speaks for the retry alone.
  host.clear_requests();
  ASSERT_TRUE(parakeet_retry_download(slot, events.emit(), kV3));
  EXPECT_TRUE(host.requests().empty());
  ASSERT_EQ(events.names(),
            (std::vector<std::string>{"parakeet-model-download-progress", "parakeet-model-download-complete"}));
  EXPECT_EQ(events.seen[0].second["status"], "completed");

  events.seen.clear();
  // Nothing is being downloaded for kV2, and the cancel still succeeds and reports itself with a
  // single event.
  ASSERT_TRUE(parakeet_cancel_download(slot, events.emit(), kV2));
  ASSERT_EQ(events.seen.size(), 1u);
  // Compares the serialised text, which also pins progress to the integer 0 and rules out further
  // fields.
  EXPECT_EQ(events.seen[0].second.dump(), R"({"modelName":"parakeet-tdt-0.6b-v2-int8","progress":0,"status":"cancelled"})");

  EXPECT_EQ(parakeet_delete_corrupted_model(slot, "nope").error().message(),
            "Failed to delete Parakeet model: Parakeet model 'nope' not found");
  EXPECT_EQ(parakeet_delete_corrupted_model(slot, kV3).value(), std::string("Successfully deleted Parakeet model '") + kV3 + "'");
  EXPECT_EQ(parakeet_is_model_loaded(slot).value(), true) << "deleting the loaded model's folder keeps it loaded";
}

}  // namespace
}  // namespace pelko::parakeet_engine
