// The parallel processing command bodies on a machine whose figures the test
// sets and transcribers it controls: chunk preparation, the slot and its
// replies, the worker cap, the self-test report.

#include "whisper_engine/parallel_commands.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "fixed_system_info.hpp"
#include "scripted_transcriber.hpp"

namespace pelko::whisper_engine {
namespace {

using json = nlohmann::ordered_json;
using testing::Machine;
using testing::Script;
using testing::scripted;

TEST(PrepareAudioChunks, CutsFromTheStartAndKeepsTheRemainder) {
  struct Case {
    std::size_t samples;
    uint32_t rate;
    std::optional<double> duration_ms;
    std::vector<std::size_t> sizes;
    std::vector<double> starts;
    std::vector<double> durations;
  };
  // With no duration given, a chunk is 30 s: 480000 samples at 16000 Hz, so 1000000 samples leave
  // 40000, which is 2500 ms. The last chunk reports the length it really has, not the one asked
  // for: 7984 samples are 499 ms.
  const Case cases[] = {
      {1'000'000, 16000, std::nullopt, {480000, 480000, 40000}, {0, 30000, 60000}, {30000, 30000, 2500}},
      {40000, 16000, 1000, {16000, 16000, 8000}, {0, 1000, 2000}, {1000, 1000, 500}},
      // 16008 samples: the start times follow the requested duration, not the cut.
      {40000, 16000, 1000.5, {16008, 16008, 7984}, {0, 1000.5, 2001}, {1000.5, 1000.5, 499}},
      {8000, 16000, 60000, {8000}, {0}, {500}},
      {0, 16000, 1000, {}, {}, {}},
      {3, 1, 1e30, {3}, {0}, {3000}},  // a length beyond any count: one chunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples << " samples at " << c.rate << " Hz, "
                                      << c.duration_ms.value_or(-1) << " ms");
    std::vector<float> samples(c.samples);
    // Each sample holds its own index, so the first sample of a chunk tells where it was cut. A
    // float represents whole numbers exactly up to 16777216, well above the largest case.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    auto chunks = prepare_audio_chunks(samples, c.rate, c.duration_ms);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_EQ(chunks->size(), c.sizes.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      EXPECT_EQ(chunk.id, i);
      EXPECT_EQ(chunk.sample_rate, c.rate);
      // This has to be an assertion that ends the test, because front() below needs a chunk that
      // is not empty.
      ASSERT_EQ(chunk.data.size(), c.sizes[i]);
      EXPECT_EQ(chunk.data.front(), static_cast<float>(offset)) << "consecutive, nothing skipped";
      offset += chunk.data.size();
      EXPECT_DOUBLE_EQ(chunk.start_time_ms, c.starts[i]);
      EXPECT_DOUBLE_EQ(chunk.duration_ms, c.durations[i]);
    }
    // The sizes add up to the whole input, so the remainder was neither dropped nor padded.
    EXPECT_EQ(offset, c.samples);
  }
}

TEST(PrepareAudioChunks, RefusesAChunkOfNoSamplesBeforeLookingAtTheAudio) {
  const std::vector<float> samples(100, 0.5f);
  // At 16000 Hz, 0.05 ms is 0.8 of a sample, which does not make a chunk. NaN needs its own row
  // because every ordered comparison with it is false, so a plain "less than one" test would let
  // it through.
  for (auto [rate, duration] : {std::pair<uint32_t, double>{0, 1000}, {16000, -5}, {16000, 0.05}, {16000, 0},
                                {16000, std::numeric_limits<double>::quiet_NaN()}}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz, " << duration << " ms");
    auto chunks = prepare_audio_chunks(samples, rate, duration);
    ASSERT_FALSE(chunks);
    EXPECT_NE(chunks.error().message().find("holds no samples"), std::string::npos) << chunks.error();
    // Empty audio with a usable length gives an empty list in the test above, so a failure here
    // can only come from the rate or the duration.
    EXPECT_FALSE(prepare_audio_chunks({}, rate, duration)) << "even with no audio";
  }
  // At 2 Hz, 500 ms is exactly one sample, hence two chunks. The values 0.25 and 0.5 are exact in
  // binary, so the JSON numbers compare equal.
  auto reply = prepare_audio_chunks_command(std::vector<float>{0.25f, 0.5f}, 2, 500);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"([{"id": 0, "data": [0.25], "sample_rate": 2, "start_time_ms": 0.0, "duration_ms": 500.0},
                                    {"id": 1, "data": [0.5], "sample_rate": 2, "start_time_ms": 500.0, "duration_ms": 500.0}])"));
}

// Gives a success as text too, so a comparison with an expected error fails with the unexpected
// reply in its output and error() is not read from a result that has none.
std::string error_of(const Result<nlohmann::ordered_json>& r) {
  return r ? "(success " + r->dump() + ")" : r.error().message();
}

TEST(ParallelCommands, NothingButTheSelfTestAndInitialiseWorksOnAnEmptySlot) {
  Machine machine;
  ParallelProcessorState state(machine.monitor);
  const std::string none = "Parallel processor not initialized";
  // An empty array parses, so this call gets as far as the slot and fails there.
  EXPECT_EQ(error_of(start_parallel_processing(state, json::array(), "tiny")), none);
  EXPECT_EQ(error_of(pause_parallel_processing(state)), none);
  EXPECT_EQ(error_of(resume_parallel_processing(state)), none);
  EXPECT_EQ(error_of(stop_parallel_processing(state)), none);
  EXPECT_EQ(error_of(get_parallel_processing_status(state)), none);
  EXPECT_EQ(error_of(start_parallel_processing(state, json::parse(R"([{"id": 1}])"), "tiny")),
            "Failed to parse audio chunks: missing field `data`")
      << "the chunks are read before the slot is looked at";
}

// The count is the smallest of the requested number, four and what the machine allows. For 2200 MB
// available, 70 % is 1540, which holds 512 three times; for 600 MB it is 420, which holds it not
// once, yet one worker remains. The budget per worker does not enter into the count, as the row
// with 60000 MB shows. Zero is refused, not raised to one.
TEST(ParallelCommands, TheWorkerCountIsCappedAtFourAndAtTheMachinesSafeCountAndImpossibleSizesAreRefused) {
  struct Case {
    std::optional<uint64_t> max_workers;
    std::optional<uint64_t> memory_mb;
    uint64_t available_mb;
    std::string reply;
  };
  // 16 logical processors; the memory decides: 70 % of the available MB over 512.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 8192, "Parallel processor initialized with 2 workers, 512MB memory per worker"},
      {10, std::nullopt, 8192, "Parallel processor initialized with 4 workers, 512MB memory per worker"},
      {10, 60000, 2200, "Parallel processor initialized with 3 workers, 60000MB memory per worker"},
      {10, 1, 600, "Parallel processor initialized with 1 workers, 1MB memory per worker"},
      {0, std::nullopt, 8192, "The worker count must be between 1 and 64"},
      {65, std::nullopt, 8192, "The worker count must be between 1 and 64"},
      {2, 0, 8192, "The memory budget per worker must be between 1 and 65536 MB"},
      {2, 65537, 8192, "The memory budget per worker must be between 1 and 65536 MB"},
  };
  for (const auto& c : cases) {
    Machine machine({16384, 8192, std::vector<float>(16, 10.0f)});
    ParallelProcessorState state(machine.monitor);
    // Changed after the monitor last looked: initialise looks again.
    machine.update([&](auto& f) { f.available_mb = c.available_mb; });
    auto reply = initialize_parallel_processor(state, c.max_workers, c.memory_mb, scripted(std::make_shared<Script>()));
    EXPECT_EQ(reply ? reply->get<std::string>() : reply.error().message(), c.reply);
  }
}

TEST(ParallelCommands, ARunThroughTheSlot) {
  Machine machine;
  ParallelProcessorState state(machine.monitor);
  auto script = std::make_shared<Script>();
  // One worker makes the order definite: it takes the last chunk first, so chunk 1 is the one in
  // progress below and chunk 0 the one left pending.
  ASSERT_TRUE(initialize_parallel_processor(state, 1, std::nullopt, scripted(script)));
  EXPECT_EQ(*get_parallel_processing_status(state),
            json::parse(R"({"total_chunks": 0, "pending_chunks": 0, "processing_chunks": 0, "completed_chunks": 0,
                            "failed_chunks": 0, "retry_queue_size": 0, "is_paused": false, "is_stopped": false})"));

  // Both forms of a chunk; a malformed one anywhere refuses the lot.
  const json good = json::parse(R"([{"id": 0, "data": [0], "sample_rate": 16000, "start_time_ms": 0, "duration_ms": 1},
                                     [1, [1], 16000, 1000, 1]])");
  // The bad chunk comes after two good ones, so the refusal must cover chunks that had already
  // parsed. A sample rate of -1 does not fit the unsigned field.
  json bad = good;
  bad.push_back(json::parse(R"({"id": 2, "data": [2], "sample_rate": -1, "start_time_ms": 0, "duration_ms": 1})"));
  EXPECT_NE(error_of(start_parallel_processing(state, bad, "tiny")).find("Failed to parse audio chunks: "),
            std::string::npos);
  json twice = good;
  twice.push_back(good[0]);
  EXPECT_EQ(error_of(start_parallel_processing(state, twice, "tiny")),
            "Failed to start parallel processing: Duplicate chunk id: 0");
  EXPECT_EQ(get_parallel_processing_status(state)->at("total_chunks"), 0) << "a refused start changes nothing";

  // Set before the start, so that the first transcription blocks and the counts below cannot
  // change while they are read.
  script->hold = true;
  EXPECT_EQ(start_parallel_processing(state, good, "tiny").value(), "Started parallel processing of 2 chunks with model tiny");
  ASSERT_TRUE(script->wait_holding(1));
  // The pause must come before the release. In the other order the worker could finish chunk 1 and
  // take chunk 0 before the pause was in force.
  EXPECT_EQ(pause_parallel_processing(state).value(), "Processing paused");
  auto status = *get_parallel_processing_status(state);
  EXPECT_EQ(status.at("processing_chunks"), 1);
  EXPECT_EQ(status.at("pending_chunks"), 1);
  EXPECT_EQ(status.at("total_chunks"), 2);
  EXPECT_EQ(status.at("is_paused"), true);
  // Stopping waits for the chunk in progress, so the script has to let go of it first; otherwise
  // the stop would never return.
  script->release();
  EXPECT_EQ(stop_parallel_processing(state).value(), "Processing stopped");
  EXPECT_EQ(script->seen(), std::vector<uint32_t>{1}) << "the pause held, and the stop ended the run";
  status = *get_parallel_processing_status(state);
  EXPECT_EQ(status.at("completed_chunks"), 1);
  EXPECT_EQ(status.at("pending_chunks"), 1);
  EXPECT_EQ(status.at("is_stopped"), true);
  EXPECT_EQ(stop_parallel_processing(state).value(), "Processing stopped") << "stopping twice";
  // Resuming is answered the same way after a stop; the reply does not say that a run is going on.
  EXPECT_EQ(resume_parallel_processing(state).value(), "Processing resumed");

  // The machine over its limits: the start says why and changes nothing.
  machine.update([](auto& f) { f.available_mb = 100; });
  EXPECT_EQ(error_of(start_parallel_processing(state, good, "tiny")),
            "Failed to start parallel processing: Cannot start processing: Memory usage too high");
  // The one completed chunk belongs to the stopped run, so the refused start has not cleared its
  // records.
  EXPECT_EQ(get_parallel_processing_status(state)->at("completed_chunks"), 1);
}

TEST(ParallelCommands, InitialisingAgainEndsTheRunningProcessorsRun) {
  Machine machine;
  ParallelProcessorState state(machine.monitor);
  auto script = std::make_shared<Script>();
  script->hold = true;
  ASSERT_TRUE(initialize_parallel_processor(state, 1, std::nullopt, scripted(script)));
  ASSERT_TRUE(start_parallel_processing(state, json::parse("[[0, [0], 16000, 0, 1], [1, [1], 16000, 1, 1]]"), "tiny"));
  ASSERT_TRUE(script->wait_holding(1));
  // The old processor stays alive until its worker lets go of the chunk.
  const ParallelProcessor* old = state.processor->read()->get();
  // The second initialise blocks this thread until the old worker is done, so the release must
  // come from another one. It waits for is_stopped first: released any earlier, the worker would
  // go on to chunk 0 and the order below would hold two chunks.
  std::thread release([&] {
    while (!old->get_status().is_stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    script->release();
  });
  ASSERT_TRUE(initialize_parallel_processor(state, 1, std::nullopt, scripted(script)));
  release.join();
  // Both processors share one script, so a single entry also shows that the new one transcribed
  // nothing.
  EXPECT_EQ(script->seen(), std::vector<uint32_t>{1}) << "the old run finished its chunk and took no other";
  EXPECT_EQ(get_parallel_processing_status(state)->at("total_chunks"), 0) << "the new, empty processor";
}

TEST(ParallelCommands, TheSelfTestReportsTheLastFigures) {
  struct Case {
    testing::FixedSystemInfo::Figures figures;
    std::string report;
  };
  // The CPU figure is the mean over the cores, (10 + 15) / 2 = 12.5, and memory is the share in
  // use: 15360 of 16384 MB is 93.75 %, printed as 93.8. In the first case memory alone would allow
  // 11 workers, so the two cores set the limit; in the second, 70 % of 1024 MB holds 512 once. A
  // machine over its limits is only warned about, and the processor still counts as one that can
  // be initialised.
  const Case cases[] = {
      {{16384, 8192, {10.0f, 15.0f}},
       "✅ System Resources: 12.5% CPU, 50.0% Memory, 2 cores\n"
       "✅ Resource constraints: All clear\n"
       "✅ Safe worker count: 2\n"
       "✅ Parallel processor: Can be initialized\n"},
      {{16384, 1024, {90.0f, 90.0f, 90.0f}},
       "✅ System Resources: 90.0% CPU, 93.8% Memory, 3 cores\n"
       "⚠️ Resource constraints: Memory usage too high\n"
       "✅ Safe worker count: 1\n"
       "✅ Parallel processor: Can be initialized\n"},
  };
  for (const auto& c : cases) {
    Machine machine(c.figures);
    ParallelProcessorState state(machine.monitor);
    EXPECT_EQ(test_parallel_processing_setup(state), c.report);
    auto slot = state.processor->read();
    EXPECT_TRUE(*slot == nullptr) << "the slot is not touched";
  }
}

}  // namespace
}  // namespace pelko::whisper_engine
