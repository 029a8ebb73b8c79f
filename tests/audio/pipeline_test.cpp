// The mixing pipeline: ring buffers and window alignment, the clamped mix,
// speech segments to transcription (length limit, numbering, lost sends),
// mixed windows to the saver, flush signals, and a whole run through the
// recording state's sender until every channel has closed.

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pipeline.hpp"
#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

constexpr std::size_t kWindow = 28800;  // 600 ms at 48 kHz

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

vad::SpeechSegment segment(std::size_t samples, double start_ms) {
  return {std::vector<float>(samples, 0.1f), start_ms, start_ms + double(samples) / 16.0, 0.9f};
}

// Answers each window with the next scripted output (then nothing), and each
// flush with the next scripted flush result (then nothing).
class ScriptedDetector : public SpeechDetector {
 public:
  std::deque<vad::VadOutput> windows;
  std::deque<Result<std::vector<vad::SpeechSegment>>> flushes;
  std::size_t processed = 0;

  vad::VadOutput process(std::span<const float> window) override {
    // Whole windows, and at the end whatever is left short of one.
    EXPECT_LE(window.size(), kWindow);
    ++processed;
    if (windows.empty()) return {};
    auto out = std::move(windows.front());
    windows.pop_front();
    return out;
  }
  Result<std::vector<vad::SpeechSegment>> flush() override {
    if (flushes.empty()) return std::vector<vad::SpeechSegment>{};
    auto out = std::move(flushes.front());
    flushes.pop_front();
    return out;
  }
};

// A speech model that hears speech in every frame.
class AlwaysSpeech : public vad::SpeechModel {
 public:
  Result<float> predict(std::span<const float>) override { return 0.9f; }
};

std::vector<RecordedAudioChunk> drain(AudioChunkChannel& channel) {
  std::vector<RecordedAudioChunk> out;
  while (auto c = channel.try_recv()) out.push_back(std::move(*c));
  return out;
}

RecordedAudioChunk audio(std::size_t samples, DeviceType device, double timestamp = 0.0, std::uint64_t id = 1) {
  return {std::vector<float>(samples, 0.2f), PIPELINE_SAMPLE_RATE, timestamp, id, device};
}

TEST(Mixing, SumsAndClampsEachSample) {
  struct Row {
    float mic, sys, mixed;
  };
  for (const Row& r : std::vector<Row>{{0.8f, 0.8f, 1.0f},
                                       {0.8f, -0.3f, 0.5f},
                                       {-0.9f, -0.9f, -1.0f},
                                       {0.25f, 0.0f, 0.25f},
                                       {1.0f, 0.0f, 1.0f},
                                       {0.0f, -1.7f, -1.0f}}) {
    SCOPED_TRACE(testing::Message() << r.mic << " + " << r.sys);
    const std::vector<float> mic{r.mic}, sys{r.sys};
    EXPECT_FLOAT_EQ(mix_windows(mic, sys).at(0), r.mixed);
  }
  // A missing sample counts as silence.
  EXPECT_EQ(mix_windows(std::vector<float>{0.5f, 0.5f}, std::vector<float>{0.25f}), (std::vector<float>{0.75f, 0.5f}));
}

TEST(RingBuffers, AWindowWaitsForALaggingDeviceUpToSevenWindows) {
  using Lag = DeviceRingBuffers::Lag;
  struct Row {
    const char* what;
    bool system_present;
    std::size_t microphone, system;  // samples queued
    Lag lag;
    bool window;
  };
  const Row rows[] = {
      {"both hold a window", true, kWindow, kWindow + 5, Lag::Wait, true},
      {"both short of a window", true, kWindow - 1, kWindow - 1, Lag::Wait, false},
      {"the system lags by half a window", true, kWindow, kWindow / 2, Lag::Wait, false},
      {"the system has delivered nothing yet", true, kWindow, 0, Lag::Wait, false},
      {"the microphone holds seven windows", true, 7 * kWindow, kWindow / 2, Lag::Wait, false},
      {"the microphone holds more than seven windows", true, 7 * kWindow + 1, kWindow / 2, Lag::Wait, true},
      {"there is no system device", false, kWindow, 0, Lag::Wait, true},
      {"the stop mixes what there is", true, kWindow, kWindow / 2, Lag::Pad, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DeviceRingBuffers buffers(48000, true, r.system_present);
    EXPECT_EQ(buffers.window_samples(), kWindow);
    EXPECT_EQ(buffers.max_samples(), 230400u);
    buffers.add_samples(false, ramp(r.microphone, 1.0f));
    buffers.add_samples(true, ramp(r.system, 1.0f));
    auto w = buffers.take_window(r.lag);
    ASSERT_EQ(w.has_value(), r.window);
    if (!w) continue;
    // The oldest window of each, the shorter one completed with zeros.
    EXPECT_EQ(w->first, ramp(kWindow, 1.0f));
    ASSERT_EQ(w->second.size(), kWindow);
    const std::size_t sys = std::min(r.system, kWindow);
    EXPECT_EQ(std::vector<float>(w->second.begin(), w->second.begin() + sys), ramp(sys, 1.0f));
    EXPECT_EQ(std::count(w->second.begin() + sys, w->second.end(), 0.0f), std::ptrdiff_t(kWindow - sys));
    EXPECT_EQ(buffers.microphone_len(), r.microphone - kWindow);
    EXPECT_EQ(buffers.system_len(), r.system - sys);
  }
}

TEST(RingBuffers, SilenceAlreadyMixedForALaggingDeviceIsNotMixedTwice) {
  DeviceRingBuffers buffers(48000);
  buffers.add_samples(false, ramp(7 * kWindow + 1, 1.0f));
  ASSERT_TRUE(buffers.take_window());  // a window of silence stood in for the system's audio

  // The system's late audio comes with silence before it for the time it
  // missed: the window's worth already mixed goes, the rest stays.
  std::vector<float> late(kWindow + 100, 0.0f);
  late.push_back(0.5f);
  buffers.add_samples(true, late);
  EXPECT_EQ(buffers.system_len(), 101u);

  // Sound ends what the silence can stand for: later silence is kept.
  DeviceRingBuffers sound(48000);
  sound.add_samples(false, ramp(7 * kWindow + 1, 1.0f));
  ASSERT_TRUE(sound.take_window());
  sound.add_samples(true, std::vector<float>{0.5f, 0.0f});
  sound.add_samples(true, std::vector<float>(100, 0.0f));
  EXPECT_EQ(sound.system_len(), 102u);
}

// The queues' last guard; the pipeline adds a chunk a window at a time and
// so never reaches it.
TEST(RingBuffers, AnOversizedChunkKeepsItsNewestSamples) {
  log::Capture logs;
  DeviceRingBuffers buffers(48000);
  buffers.add_samples(true, ramp(235200));  // 4,900 ms
  EXPECT_TRUE(logs.contains(
      "🔴 SYSTEM AUDIO BUFFER OVERFLOW: 235200 > 230400 samples, dropping 4800 samples - THIS CAUSES DISTORTION!"));
  EXPECT_EQ(buffers.system_len(), 230400u);
  int windows = 0;
  float first = -1.0f;
  while (auto w = buffers.take_window(DeviceRingBuffers::Lag::Pad)) {
    if (windows++ == 0) first = w->second.front();
  }
  EXPECT_EQ(windows, 8);
  EXPECT_EQ(first, 4800.0f);  // the oldest 4,800 went

  buffers.add_samples(false, ramp(230401, 1.0f));
  EXPECT_TRUE(logs.contains("⚠️ Microphone buffer overflow: 230401 > 230400 samples, dropping oldest 1 samples"));
  EXPECT_EQ(buffers.microphone_len(), 230400u);
}

class Pipeline : public ::testing::Test {
 protected:
  // A recording with a microphone and, when `system`, a system device.
  std::unique_ptr<AudioPipeline> make(std::unique_ptr<SpeechDetector> detector, bool system = false) {
    const PipelineDevice speakers = system ? PipelineDevice{"Speakers", DeviceKind::Unknown}
                                           : PipelineDevice{"No System Audio", DeviceKind::Unknown, false};
    auto p = AudioPipeline::create(input_, transcription_, RecordingState::create(), 48000, {"Mic", DeviceKind::Wired},
                                   speakers, *runtime_, std::move(detector));
    EXPECT_TRUE(p) << p.error();
    (*p)->set_saver_sender(saver_);
    return std::move(*p);
  }

  std::shared_ptr<runtime::Runtime> runtime_ = runtime::Runtime::create();
  std::shared_ptr<AudioChunkChannel> input_ = std::make_shared<AudioChunkChannel>();
  std::shared_ptr<AudioChunkChannel> transcription_ = std::make_shared<AudioChunkChannel>();
  std::shared_ptr<AudioChunkChannel> saver_ = std::make_shared<AudioChunkChannel>();
};

TEST_F(Pipeline, SpeechSegmentsOfAtLeast800SamplesGoToTranscriptionInOrder) {
  auto detector = std::make_unique<ScriptedDetector>();
  // Window 1: a 799-sample and an 800-sample segment; window 2: a long one.
  detector->windows.push_back({{segment(799, 100.0), segment(800, 1000.0)}, std::nullopt});
  detector->windows.push_back({{segment(16000, 2500.0)}, std::nullopt});
  auto pipeline = make(std::move(detector));
  log::Capture logs;

  pipeline->handle(audio(kWindow, DeviceType::Microphone, 0.0));
  pipeline->handle(audio(kWindow, DeviceType::Microphone, 0.6));

  const auto sent = drain(*transcription_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data.size(), 800u);
  EXPECT_EQ(sent[0].chunk_id, 0u);
  EXPECT_DOUBLE_EQ(sent[0].timestamp, 1.0);
  EXPECT_EQ(sent[0].sample_rate, 16000u);
  EXPECT_EQ(sent[0].device_type, DeviceType::Microphone);
  EXPECT_EQ(sent[1].chunk_id, 1u);
  EXPECT_DOUBLE_EQ(sent[1].timestamp, 2.5);
  EXPECT_TRUE(logs.contains("⏭️ Dropping short VAD segment: 49.9ms (799 samples < 800)"));

  // Every window reaches the saver: the mix, the triggering chunk's time and
  // the count of segments sent so far.
  const auto saved = drain(*saver_);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].data, std::vector<float>(kWindow, 0.2f));
  EXPECT_EQ(saved[0].sample_rate, 48000u);
  EXPECT_EQ(saved[0].chunk_id, 1u);
  EXPECT_DOUBLE_EQ(saved[1].timestamp, 0.6);
  EXPECT_EQ(saved[1].chunk_id, 2u);
  EXPECT_EQ(pipeline->chunks_processed(), 2u);
}

TEST_F(Pipeline, ALostSegmentUsesUpNoId) {
  auto detector = std::make_unique<ScriptedDetector>();
  detector->windows.push_back({{segment(900, 0.0)}, std::nullopt});
  auto pipeline = make(std::move(detector));
  log::Capture logs;

  transcription_->close();  // the transcription task is gone
  pipeline->handle(audio(kWindow, DeviceType::Microphone));
  EXPECT_TRUE(logs.contains("Failed to send VAD segment: transcription channel closed"));
  EXPECT_EQ(pipeline->segments_sent(), 0u);
  const auto saved = drain(*saver_);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].chunk_id, 0u);
}

TEST_F(Pipeline, AWindowWhoseDetectionFailedIsSavedAndKeepsItsFinishedSpeech) {
  auto detector = std::make_unique<ScriptedDetector>();
  detector->windows.push_back({{segment(1600, 700.0)}, Error("VAD processing failed: model exploded")});
  auto pipeline = make(std::move(detector));
  log::Capture logs;

  pipeline->handle(audio(kWindow, DeviceType::Microphone));
  EXPECT_TRUE(logs.contains("⚠️ VAD error: VAD processing failed: model exploded"));
  EXPECT_EQ(drain(*transcription_).size(), 1u);
  EXPECT_EQ(drain(*saver_).size(), 1u);
}

TEST_F(Pipeline, FlushSignalsCloseOpenSpeechOnce) {
  // The real voice-activity processor on a model that hears speech throughout.
  auto processor = vad::VadProcessor::create(48000, kPipelineRedemptionMs, std::make_unique<AlwaysSpeech>());
  ASSERT_TRUE(processor);
  struct Wrapped : SpeechDetector {
    explicit Wrapped(vad::VadProcessor p) : p(std::move(p)) {}
    vad::VadOutput process(std::span<const float> w) override { return p.process(w); }
    Result<std::vector<vad::SpeechSegment>> flush() override { return p.flush(); }
    vad::VadProcessor p;
  };
  auto pipeline = make(std::make_unique<Wrapped>(std::move(*processor)));
  log::Capture logs;

  for (int i = 0; i < 3; ++i) pipeline->handle(audio(kWindow, DeviceType::Microphone, 0.6 * i));
  EXPECT_TRUE(drain(*transcription_).empty());  // speech still open

  // The stop sequence's four signals: the first closes the speech, the rest find nothing.
  for (const std::uint64_t n : {0u, 0u, 1u, 2u}) pipeline->handle(make_flush_signal(n));
  const auto sent = drain(*transcription_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunk_id, 0u);
  EXPECT_GE(sent[0].data.size(), 16000u);  // most of the 1.8 s heard
  EXPECT_TRUE(logs.contains("📥 Received FLUSH signal #2 - flushing VAD processor"));
  EXPECT_EQ(pipeline->chunks_processed(), 3u);
  EXPECT_EQ(drain(*saver_).size(), 3u);  // signals carry no audio
}

TEST_F(Pipeline, TheElevenLargestIdsAreFlushSignals) {
  auto detector = std::make_unique<ScriptedDetector>();
  detector->flushes.push_back(std::vector<vad::SpeechSegment>{segment(799, 0.0), segment(4000, 50.0)});
  auto pipeline = make(std::move(detector));
  log::Capture logs;

  auto signal = audio(0, DeviceType::Microphone, 0.0, 18446744073709551605ull);
  pipeline->handle(signal);
  EXPECT_TRUE(logs.contains("📥 Received FLUSH signal #10 - flushing VAD processor"));
  EXPECT_TRUE(logs.contains("⏭️ Skipping short final segment: 49.9ms (799 samples < 800)"));
  EXPECT_TRUE(logs.contains("📤 Sending final VAD segment to Whisper: 250.0ms duration, 4000 samples"));
  EXPECT_EQ(drain(*transcription_).size(), 1u);
  EXPECT_EQ(pipeline->chunks_processed(), 0u);

  pipeline->handle(audio(100, DeviceType::Microphone, 0.0, 18446744073709551604ull));
  EXPECT_EQ(pipeline->chunks_processed(), 1u);
  EXPECT_EQ(pipeline->ring_buffers().microphone_len(), 100u);
}

TEST_F(Pipeline, AFailedFlushIsLoggedAndTheTaskGoesOn) {
  auto detector = std::make_unique<ScriptedDetector>();
  detector->flushes.push_back(fail("VAD processing failed: model exploded"));
  auto pipeline = make(std::move(detector));
  log::Capture logs;
  pipeline->handle(make_flush_signal(0));
  EXPECT_TRUE(logs.contains("Failed to flush VAD processor: VAD processing failed: model exploded"));
  pipeline->handle(audio(kWindow, DeviceType::Microphone));
  EXPECT_EQ(drain(*saver_).size(), 1u);
}

// Two devices delivering at their own pace, each sample of each device
// distinct: the recording's audio is every sample of both, each mixed with
// the other device's sample of the same instant, whichever device delivers
// late and however far.
TEST_F(Pipeline, ALaggingDeviceLosesNoSampleAndStaysInTime) {
  struct Device {
    std::size_t chunk_ms;  // the device hands its audio over in chunks this long
    std::size_t late_ms;   // each chunk arrives this long after its last sample's time
    std::size_t silent_first_ms = 0;  // a first chunk of silence this long, as a capture puts before late audio
  };
  struct Row {
    const char* what;
    Device microphone, system;
  };
  const Row rows[] = {
      {"periods of 100 ms, the system's 50 ms behind", {100, 0}, {100, 50}},
      {"the system in bursts of 1.8 s, each 0.9 s late", {100, 0}, {1800, 900}},
      {"the microphone in bursts of 3 s, each 1.2 s late", {3000, 1200}, {100, 0}},
      {"the system's first audio 6 s late, silence before it", {100, 0}, {100, 0, 6000}},
  };
  constexpr std::size_t kTotalMs = 9000, kPerMs = 48;
  auto mic_sample = [](std::size_t i) { return 0.01f + 0.25f * float(i % 4093) / 4093.0f; };
  auto system_sample = [](std::size_t i) { return -0.01f - 0.25f * float(i % 3001) / 3001.0f; };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    input_ = std::make_shared<AudioChunkChannel>();
    saver_ = std::make_shared<AudioChunkChannel>();
    auto pipeline = make(std::make_unique<ScriptedDetector>(), true);

    // Each device's chunks with the instant they arrive, in order of arrival.
    struct Arrival {
      std::size_t at_ms;
      RecordedAudioChunk chunk;
    };
    std::vector<Arrival> arrivals;
    auto schedule = [&](const Device& d, DeviceType type, auto sample) {
      std::size_t from = 0;
      while (from < kTotalMs) {
        const std::size_t to = std::min(kTotalMs, from == 0 && d.silent_first_ms ? d.silent_first_ms + d.chunk_ms
                                                                                    : from + d.chunk_ms);
        std::vector<float> data;
        for (std::size_t i = from * kPerMs; i < to * kPerMs; ++i)
          data.push_back(i < d.silent_first_ms * kPerMs ? 0.0f : sample(i));
        arrivals.push_back({to + d.late_ms, {std::move(data), PIPELINE_SAMPLE_RATE, to / 1000.0, 0, type}});
        from = to;
      }
    };
    schedule(r.microphone, DeviceType::Microphone, mic_sample);
    schedule(r.system, DeviceType::System, system_sample);
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
    for (auto& a : arrivals) input_->send(std::move(a.chunk));
    for (const std::uint64_t n : {0u, 0u, 1u, 2u}) input_->send(make_flush_signal(n));
    input_->close();
    pipeline->run();

    std::vector<float> mixed;
    for (auto& c : drain(*saver_)) mixed.insert(mixed.end(), c.data.begin(), c.data.end());
    ASSERT_EQ(mixed.size(), kTotalMs * kPerMs);
    std::size_t wrong = 0, first_wrong = mixed.size();
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      const float system = i < r.system.silent_first_ms * kPerMs ? 0.0f : system_sample(i);
      if (mixed[i] != mic_sample(i) + system) {
        ++wrong;
        first_wrong = std::min(first_wrong, i);
      }
    }
    EXPECT_EQ(wrong, 0u) << "the first from sample " << first_wrong;
  }
}

// A system device was chosen but its stream never opened, or died: the
// recording state says it is not capturing, and each microphone window is
// mixed as soon as it is whole instead of after seven more. Once a stream
// captures again, its audio is waited for again.
TEST(PipelineDevices, AStreamThatIsGoneIsNotWaitedFor) {
  auto runtime = runtime::Runtime::create();
  struct Row {
    const char* what;
    bool system_capturing;
    std::size_t windows_mixed;  // after three windows of microphone audio
  };
  const Row rows[] = {
      {"the system stream captures (and lags)", true, 0},
      {"the system stream is gone", false, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto input = std::make_shared<AudioChunkChannel>();
    auto saver = std::make_shared<AudioChunkChannel>();
    auto state = RecordingState::create();
    state->set_capturing(DeviceType::System, r.system_capturing);
    auto detector = std::make_unique<ScriptedDetector>();
    auto* seen = detector.get();
    auto p = AudioPipeline::create(input, std::make_shared<AudioChunkChannel>(), state, 48000,
                                   {"Mic", DeviceKind::Wired}, {"Speakers", DeviceKind::Unknown}, *runtime,
                                   std::move(detector));
    ASSERT_TRUE(p) << p.error();
    (*p)->set_saver_sender(saver);
    for (int i = 0; i < 3; ++i) (*p)->handle(audio(kWindow, DeviceType::Microphone, 0.6 * (i + 1)));
    EXPECT_EQ(seen->processed, r.windows_mixed);
    EXPECT_EQ(drain(*saver).size(), r.windows_mixed);
    EXPECT_EQ((*p)->ring_buffers().microphone_len(), (3 - r.windows_mixed) * kWindow);

    // The stream opens (again): its audio, and its silence for the time it
    // missed, line up with the microphone's.
    state->set_capturing(DeviceType::System, true);
    (*p)->handle(audio(kWindow, DeviceType::Microphone, 2.4));
    EXPECT_EQ(seen->processed, r.windows_mixed) << "a capturing system stream is waited for";
  }
  runtime->shutdown();
}

// A whole recording's road: capture chunks through the recording state, the
// stop's flush signals, and every channel closing once the senders are gone.
TEST(PipelineManager, RunsUntilEverySenderIsGoneThenClosesItsOutputs) {
  auto runtime = runtime::Runtime::create();
  auto state = RecordingState::create();
  auto transcription = std::make_shared<AudioChunkChannel>();
  auto saver = std::make_shared<AudioChunkChannel>();
  auto detector = std::make_unique<ScriptedDetector>();
  detector->flushes.push_back(std::vector<vad::SpeechSegment>{segment(3200, 0.0)});
  AudioPipelineManager manager;
  ASSERT_TRUE(manager.start(*runtime, state, runtime::sending_end(transcription), 48000,
                            runtime::sending_end(saver), {"Mic", DeviceKind::Wired},
                            {"No System Audio", DeviceKind::Unknown, false}, std::move(detector)));
  ASSERT_TRUE(manager.sender());
  state->start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(state->send_audio_chunk(audio(9600, DeviceType::Microphone, 0.2 * i)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(state->send_audio_chunk(audio(9600, DeviceType::System, 0.2 * i)));

  ASSERT_TRUE(manager.sender()->send(make_flush_signal(0)));
  state->stop();
  // The manager's sender still holds the input open, so the task goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(saver->closed());
  manager.drop_sender();
  manager.wait();

  // 48,000 samples of each device, all of the microphone's first: a window of
  // microphone audio alone (no system device was expected), then, at the
  // flush, one of the system's 600 ms over the microphone's remaining 400 ms,
  // and at the end the system's last 400 ms, short of a window, so that
  // nothing captured is lost.
  std::vector<RecordedAudioChunk> saved;
  while (auto c = saver->recv_for(std::chrono::seconds(5))) saved.push_back(std::move(*c));
  EXPECT_TRUE(saver->closed());
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_FLOAT_EQ(saved[0].data.front(), 0.2f);
  EXPECT_FLOAT_EQ(saved[1].data.front(), 0.4f);
  EXPECT_FLOAT_EQ(saved[1].data.back(), 0.2f);
  EXPECT_EQ(saved[2].data.size(), 19200u);
  EXPECT_FLOAT_EQ(saved[2].data.front(), 0.2f);
  std::vector<RecordedAudioChunk> speech;
  while (auto c = transcription->recv_for(std::chrono::seconds(5))) speech.push_back(std::move(*c));
  EXPECT_TRUE(transcription->closed());
  ASSERT_EQ(speech.size(), 1u);
  EXPECT_EQ(speech[0].data.size(), 3200u);
}

TEST(BatchStatistics, SummarisesEveryFiftyRecordsAndTheRestAtTheEnd) {
  auto runtime = runtime::Runtime::create();
  BatchProcessor stats(*runtime);
  const std::vector<float> half(480, -0.5f);
  for (std::uint64_t i = 0; i < 120; ++i) stats.send(chunk_stats(i, half, 48000));
  stats.finish();
  const auto batches = stats.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].chunk_count, 50u);
  EXPECT_EQ(batches[1].chunk_count, 50u);
  EXPECT_EQ(batches[2].chunk_count, 20u);
  EXPECT_EQ(batches[2].total_samples, 20u * 480u);
  EXPECT_DOUBLE_EQ(batches[2].total_duration_ms, 200.0);
  EXPECT_FLOAT_EQ(batches[0].mean_amplitude, 0.5f);
  EXPECT_EQ(summarize_batch({}).chunks_per_second, 0.0);
}

}  // namespace
}  // namespace pelko::audio
