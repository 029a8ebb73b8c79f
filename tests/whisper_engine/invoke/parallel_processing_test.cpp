// The parallel processing commands through pelko-invoke, with a random-weight
// model standing in for "tiny": chunks cut from samples are transcribed by
// real workers, and the run is paused, resumed, stopped and inspected through
// the processor slot. The machine's figures come from /proc files the test
// writes (--proc-root), so that a machine busy with other work neither
// refuses the run nor changes the worker count.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;

// A /proc of four idle processors and 16 GiB of memory with `available_kib` free.
std::string machine(const pelko::testing::TempDir& dir, const std::string& name, uint64_t available_kib) {
  const auto root = dir.path() / name;
  // An output stream does not create missing folders, so this has to come first.
  std::filesystem::create_directories(root);
  // The total is fixed at 16 GiB, so the argument alone sets the memory load: 8388608 kB available
  // gives 50.0% in use, and 1048576 kB gives 15/16, shown as 93.8%.
  std::ofstream(root / "meminfo") << "MemTotal:       16777216 kB\nMemFree:        1000 kB\nMemAvailable:   "
                                  << available_kib << " kB\n";
  std::ofstream stat(root / "stat");
  // The first line is the sum of the four below it, 4 x 100 and 4 x 10000. These counters are
  // cumulative and the file never changes, so two readings show no busy time between them and the
  // load comes out as 0.0%.
  stat << "cpu  400 0 400 40000 0 0 0 0 0 0\n";
  for (int i = 0; i < 4; ++i) stat << "cpu" << i << " 100 0 100 10000 0 0 0 0 0 0\n";
  return root.string();
}

TEST(ParallelProcessingThroughPelkoInvoke, ChunksAreCutTranscribedAndTheRunIsSteered) {
  UserProfile profile;
  pelko::testing::TempDir dir("pelko-invoke-parallel");
  const std::string manifest = place_tiny_model(profile, dir.path()).string();

  // A second of a quiet tone, cut into quarter seconds.
  json samples = json::array();
  // Four samples up and four down make a square wave with a period of 8 samples, which is 2000 Hz
  // at this rate.
  for (int i = 0; i < 16000; ++i) samples.push_back(i % 8 < 4 ? 0.05 : -0.05);
  const std::string prepare =
      "prepare_audio_chunks " + json{{"audioData", samples}, {"sampleRate", 16000}, {"chunkDurationMs", 250}}.dump();

  // All steps go through one invocation and act on the same processor, so their order is part of
  // the test. Replies are looked up by command and by a position counted from zero: the polled
  // status is number 2, the one after the pause 3, the one after the stop 4. Adding or removing a
  // step shifts the numbers used in the checks.
  const std::vector<std::string> steps = {
      "--whisper-manifest",
      manifest,
      "--proc-root",
      machine(dir, "proc", 8 * 1024 * 1024),
      "get_parallel_processing_status",
      "stop_parallel_processing",
      "test_parallel_processing_setup",
      R"(prepare_audio_chunks {"audioData": [], "sampleRate": 16000})",
      R"(prepare_audio_chunks {"audioData": [0.5], "sampleRate": 0})",
      prepare,
      R"(initialize_parallel_processor {"maxWorkers": 2, "memoryBudgetMb": 64})",
      "get_parallel_processing_status",
      R"(start_parallel_processing {"audioChunks": "$prepare_audio_chunks", "modelName": "tiny"})",
      // Until two chunks are taken; a stop while paused lets the workers finish theirs and take no other.
      "@poll 60 pending_chunks<=2 get_parallel_processing_status",
      "pause_parallel_processing",
      "get_parallel_processing_status",
      "stop_parallel_processing",
      "get_parallel_processing_status",
      "resume_parallel_processing",
      "stop_parallel_processing",
      R"(start_parallel_processing {"audioChunks": "$prepare_audio_chunks", "modelName": "base"})",
      R"(start_parallel_processing {"audioChunks": [{"id": 0}], "modelName": "tiny"})",
      R"(start_parallel_processing {"audioChunks": []})",
  };
  InvokeOptions options;
  // Passive waiting makes idle OpenMP threads sleep instead of spinning, which matters with two
  // workers computing side by side.
  options.env["OMP_WAIT_POLICY"] = "passive";
  options.limit = std::chrono::seconds(180);
  auto run = invoke(profile, steps, options);
  // Several steps are meant to fail, yet the exit status is 0: a command's error shows in its
  // reply.
  ASSERT_EQ(run.status, 0) << run.describe();

  auto ok = [&](std::string_view command, std::size_t nth = 0) { return run.ok(command, nth); };
  auto error = [&](std::string_view command, std::size_t nth = 0) { return run.error(command, nth); };

  EXPECT_EQ(error("get_parallel_processing_status"), "Parallel processor not initialized");
  EXPECT_EQ(error("stop_parallel_processing"), "Parallel processor not initialized");

  EXPECT_EQ(ok("test_parallel_processing_setup"),
            "✅ System Resources: 0.0% CPU, 50.0% Memory, 4 cores\n"
            "✅ Resource constraints: All clear\n"
            "✅ Safe worker count: 4\n"
            "✅ Parallel processor: Can be initialized\n");

  // No samples at a valid rate is no error and gives an empty list, whereas the rate of 0 in the
  // next check is refused.
  EXPECT_EQ(ok("prepare_audio_chunks", 0), json::array());
  EXPECT_NE(error("prepare_audio_chunks", 1).find("holds no samples"), std::string::npos);
  const json chunks = ok("prepare_audio_chunks", 2);
  // 16000 samples at 4000 per 250 ms make exactly four chunks with no remainder; the last one
  // starts at 750 ms.
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].at("id"), i);
    EXPECT_EQ(chunks[i].at("data").size(), 4000u);
    EXPECT_EQ(chunks[i].at("start_time_ms"), 250.0 * static_cast<double>(i));
    EXPECT_EQ(chunks[i].at("duration_ms"), 250.0);
    EXPECT_EQ(chunks[i].at("sample_rate"), 16000);
  }

  // The two workers asked for are below the safe count of four, so the request stands as given.
  EXPECT_EQ(ok("initialize_parallel_processor"), "Parallel processor initialized with 2 workers, 64MB memory per worker");
  EXPECT_EQ(ok("get_parallel_processing_status", 1),
            json::parse(R"({"total_chunks": 0, "pending_chunks": 0, "processing_chunks": 0, "completed_chunks": 0,
                            "failed_chunks": 0, "retry_queue_size": 0, "is_paused": false, "is_stopped": false})"));

  const json* started = run.reply("start_parallel_processing");
  // The run is described in full here, because the later checks on counts mean nothing if the
  // start failed.
  ASSERT_TRUE(started && started->contains("ok")) << run.describe();
  // Four chunks show that "$prepare_audio_chunks" was replaced by the latest prepare reply, not by
  // the empty first one.
  EXPECT_EQ(started->at("ok"), "Started parallel processing of 4 chunks with model tiny");

  const json paused = ok("get_parallel_processing_status", 3);
  EXPECT_EQ(paused.at("is_paused"), true);
  EXPECT_EQ(paused.at("total_chunks"), 4) << paused;
  // How the chunks divide at the pause depends on timing, so the sum is checked. Failed chunks are
  // left out of it, so a single failure would bring it below 4.
  EXPECT_EQ(paused.at("pending_chunks").get<int>() + paused.at("processing_chunks").get<int>() +
                paused.at("completed_chunks").get<int>(),
            4)
      << paused;
  EXPECT_EQ(ok("pause_parallel_processing"), "Processing paused");
  EXPECT_EQ(ok("stop_parallel_processing", 1), "Processing stopped");
  const json stopped = ok("get_parallel_processing_status", 4);
  EXPECT_EQ(stopped.at("is_stopped"), true);
  EXPECT_EQ(stopped.at("processing_chunks"), 0) << "the stop waited for the chunks being transcribed";
  EXPECT_EQ(stopped.at("failed_chunks"), 0) << run.describe();
  // The poll ended with at most two of four chunks pending, so at least two had been taken, and
  // the stop lets those finish.
  EXPECT_GE(stopped.at("completed_chunks").get<int>(), 2) << "both workers transcribed a chunk\n" << run.describe();
  EXPECT_EQ(stopped.at("completed_chunks").get<int>() + stopped.at("pending_chunks").get<int>(), 4) << stopped;
  // For example, one completed and one in progress at the pause must become two completed, with
  // two still pending.
  EXPECT_EQ(stopped.at("completed_chunks"), paused.at("completed_chunks").get<int>() + paused.at("processing_chunks").get<int>())
      << "nothing was taken after the pause";
  // Resume and a second stop are both accepted on a run that has already stopped.
  EXPECT_EQ(ok("resume_parallel_processing"), "Processing resumed");
  EXPECT_EQ(ok("stop_parallel_processing", 2), "Processing stopped");

  // "base" has no file in this profile, so no worker can load it, and the load error is passed on
  // inside the start error.
  EXPECT_EQ(error("start_parallel_processing", 1),
            "Failed to start parallel processing: No worker could start: Failed to load model base: "
            "Model base is not downloaded");
  EXPECT_EQ(error("start_parallel_processing", 2), "Failed to parse audio chunks: missing field `data`");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(error("start_parallel_processing", 3).rfind("invalid args `modelName` for command `start_parallel_processing`", 0),
            0u);
}

TEST(ParallelProcessingThroughPelkoInvoke, AMachineOverItsMemoryLimitRefusesTheStart) {
  UserProfile profile;
  pelko::testing::TempDir dir("pelko-invoke-parallel-full");
  // 1 GiB of 16 is available here. No model is placed, as the start is expected to be refused for
  // memory before a missing model could matter.
  auto run = invoke(profile, {"--proc-root", machine(dir, "proc", 1024 * 1024), "test_parallel_processing_setup",
                              R"(initialize_parallel_processor {"maxWorkers": 10})",
                              R"(start_parallel_processing {"audioChunks": [[0, [0.5], 16000, 0, 1]], "modelName": "tiny"})",
                              "get_parallel_processing_status"});
  ASSERT_EQ(run.status, 0) << run.describe();
  const json* report = run.reply("test_parallel_processing_setup");
  ASSERT_NE(report, nullptr) << run.describe();
  // High memory use is a warning in this report and lowers the worker count to 1, but it does not
  // rule out initializing; the start is what gets refused.
  EXPECT_EQ(report->at("ok"),
            "✅ System Resources: 0.0% CPU, 93.8% Memory, 4 cores\n"
            "⚠️ Resource constraints: Memory usage too high\n"
            "✅ Safe worker count: 1\n"
            "✅ Parallel processor: Can be initialized\n")
      << run.describe();
  // The ten workers asked for are cut to the safe count of one, and 512 MB applies because the
  // step names no budget.
  EXPECT_EQ(run.reply("initialize_parallel_processor")->at("ok"),
            "Parallel processor initialized with 1 workers, 512MB memory per worker");
  EXPECT_EQ(run.reply("start_parallel_processing")->at("error"),
            "Failed to start parallel processing: Cannot start processing: Memory usage too high");
  // The status is readable because the processor exists; the refused start left no chunk queued.
  EXPECT_EQ(run.reply("get_parallel_processing_status")->at("ok").at("total_chunks"), 0) << "nothing changed";
}

}  // namespace
}  // namespace pelko::test
