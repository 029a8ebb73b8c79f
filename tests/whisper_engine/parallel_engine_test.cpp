// Parallel workers on real Whisper engines with a random-weight model whose
// decoder runs to the length limit: a transcription that outlives its
// time-out is interrupted inside whisper.cpp, not waited out (a decode that
// runs to its end is a result, whatever the clock says: only whisper.cpp's
// abort at the deadline makes the chunk's time-out).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "fixed_system_info.hpp"
#include "fixtures/inference/whisper_model_file.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ParallelProcessorWithEngines, ATimeOutInterruptsTheDecode) {
  pelko::testing::TempDir app("pelko-parallel-engine");
  const auto file = app.path() / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(file.parent_path());
  pelko::testing::write_whisper_model(
      file, {pelko::testing::WhisperShape::tiny(), pelko::testing::WhisperWeights::F16, 11, /*ends_at_once=*/false});
  WhisperSlot slot({{"tiny", {std::filesystem::file_size(file), testing::sha256_of(file)}}});
  set_models_directory(slot, app.path());

  std::vector<float> noise(16000 * 5);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> amplitude(-0.3f, 0.3f);
  for (float& s : noise) s = amplitude(random);

  // The whole decode, left alone.
  auto engine = slot.create_unkept();
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->discover_models());
  ASSERT_TRUE((*engine)->load_model("tiny"));
  auto began = Clock::now();
  ASSERT_TRUE((*engine)->transcribe_audio(noise, std::string("en")));
  const auto whole = Clock::now() - began;

  // The same decode through a worker whose time-out is a fifth of that.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(whole / 5);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ChunkFailure> failure;
  ParallelConfig config;
  config.max_workers = 1;
  config.max_retries = 0;
  config.transcription_timeout_ms = static_cast<uint64_t>(timeout.count());
  testing::Machine machine;
  auto transcribers =
      whisper_transcriber_factory([&slot] { return slot.create_unkept(); }, [] { return std::string("en"); });
  ParallelProcessor p(config, machine.monitor, transcribers,
                      [&](const ProcessingEvent& e) {
                        std::lock_guard lock(mu);
                        if (auto* f = std::get_if<ProcessingEvent::ChunkFailed>(&e.value)) {
                          failure = f->failure;
                          cv.notify_all();
                        }
                      });
  ASSERT_TRUE(p.start_processing({{0, noise, 16000, 0.0, 5000.0}}, "tiny"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return failure.has_value(); }));
  EXPECT_EQ(failure->error, "Transcription timeout for chunk 0");
  EXPECT_FALSE(failure->will_retry);
  lock.unlock();
  p.stop();
  EXPECT_EQ(p.get_status().failed_chunks, 1u);
}

}  // namespace
}  // namespace pelko::whisper_engine
