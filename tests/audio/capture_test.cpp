// Capture processing: down-mix, the buffered 512-sample resampler, the
// microphone's filter and normaliser, chunk ids and times, send failures and
// the classification of stream errors.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_capture.hpp"
#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

struct Rig {
  // The recording's clock, stepped by hand: a block arrives at the instant
  // the test says, however busy the machine.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>([now = now] { return *now; });
  std::shared_ptr<AudioChunkChannel> channel = std::make_shared<AudioChunkChannel>();
  std::vector<AudioErrorKind> errors;
  // The device each error was of, none for the errors of the pipeline.
  std::vector<std::optional<DeviceType>> devices;
  Rig() {
    state->start();
    state->set_pipeline_sender(channel);
    state->set_error_callback([this](AudioErrorKind k, std::optional<DeviceType> device) {
      errors.push_back(k);
      devices.push_back(device);
    });
  }
  std::unique_ptr<AudioCapture> capture(std::uint32_t rate, std::uint16_t channels, DeviceType type,
                                        std::optional<AudioCapture::TimePoint> origin = std::nullopt) {
    auto device = std::make_shared<const AudioDevice>(AudioDevice{"Test Device", type});
    return std::make_unique<AudioCapture>(device, state, rate, channels, type, origin);
  }
  std::vector<RecordedAudioChunk> drain() {
    std::vector<RecordedAudioChunk> out;
    while (auto c = channel->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Every sample sent so far, the chunks joined.
  std::vector<float> sent() {
    std::vector<float> out;
    for (const auto& c : drain()) out.insert(out.end(), c.data.begin(), c.data.end());
    return out;
  }
};

std::vector<float> sine(std::size_t frames, std::uint16_t channels, double rate, double hz = 440.0) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

TEST(AudioCapture, StereoAt48kIsDownMixedAndSentAsIs) {
  Rig rig;
  auto capture = rig.capture(48000, 2, DeviceType::System);
  EXPECT_FALSE(capture->has_resampler());
  std::vector<float> block = {0.2f, 0.4f, -1.0f, 1.0f, 0.5f, 0.5f};
  capture->process_audio_data(block);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].device_type, DeviceType::System);
  EXPECT_EQ(chunks[0].chunk_id, 0u);
  ASSERT_EQ(chunks[0].data.size(), 3u);
  EXPECT_FLOAT_EQ(chunks[0].data[0], 0.3f);
  EXPECT_FLOAT_EQ(chunks[0].data[1], 0.0f);
  EXPECT_FLOAT_EQ(chunks[0].data[2], 0.5f) << "system audio is not enhanced";
  EXPECT_GE(chunks[0].timestamp, 0.0);
}

TEST(AudioCapture, ShortBlocksWaitForAWholeResamplerBlock) {
  Rig rig;
  auto capture = rig.capture(44100, 1, DeviceType::Microphone);
  ASSERT_TRUE(capture->has_resampler());
  const auto tone = sine(441 * 6, 1, 44100);
  std::vector<std::size_t> sent_after;
  std::size_t total_out = 0;
  for (int i = 0; i < 6; ++i) {
    capture->process_audio_data(std::span<const float>(tone).subspan(static_cast<std::size_t>(i) * 441, 441));
    auto chunks = rig.drain();
    sent_after.push_back(chunks.size());
    for (auto& c : chunks) {
      EXPECT_EQ(c.sample_rate, 48000u);
      total_out += c.data.size();
    }
  }
  EXPECT_EQ(sent_after, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(capture->chunks_taken(), 5u) << "ids only for sent chunks";
  // 5 blocks of 512 went in (2560 samples at 44.1 kHz): about 2786 out.
  const std::size_t consumed = 441 * 6 - capture->buffered_samples();
  EXPECT_EQ(consumed % 512, 0u);
  EXPECT_NEAR(static_cast<double>(total_out), consumed * 48000.0 / 44100.0, 2.0);
}

// A rate no resampler can be built for: the block cannot be brought to
// 48 kHz, so it is dropped and reported instead of being sent mislabelled.
TEST(AudioCapture, AudioThatCannotBeResampledIsDroppedAndReported) {
  Rig rig;
  auto capture = rig.capture(0, 1, DeviceType::System);
  EXPECT_FALSE(capture->has_resampler());
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(capture->chunks_taken(), 0u);
  EXPECT_EQ(rig.errors, std::vector<AudioErrorKind>{AudioErrorKind::ProcessingFailed});
}

// A device whose first audio comes late (a monitor source of the sound
// server can take two seconds) has silence put before it for the time it
// missed since the timeline's origin, once; audio that comes early has none.
TEST(AudioCapture, AudioThatArrivesLateFollowsSilenceForTheTimeItMissed) {
  using namespace std::chrono_literals;
  struct Row {
    const char* what;
    std::chrono::milliseconds origin_before;  // the origin, this long before the capture is made
    std::chrono::milliseconds first_after;    // the first block, this long after the capture is made
    std::chrono::milliseconds second_after;   // the second block, this long after the first
    std::size_t silence;                      // samples at 48 kHz
  };
  const Row rows[] = {
      {"1.5 s late", 0ms, 1500ms, 500ms, 67200},  // 1.4 s: the block's own 100 ms were delivered
      {"within its own length", 0ms, 60ms, 0ms, 0},
      {"the stream opened 200 ms after the shared origin", 200ms, 1000ms, 500ms, 52800},
      // The second block was captured before the first came: the device
      // was 1.3 s late, not 1.4 s, and the 100 ms between are its audio.
      {"late, and the next block at once", 0ms, 1500ms, 0ms, 62400},
      {"late, and the next block in its own time", 0ms, 1500ms, 100ms, 67200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Rig rig;
    const auto origin = *rig.now - r.origin_before;
    auto capture = rig.capture(48000, 1, DeviceType::System, origin);
    EXPECT_FALSE(capture->has_delivered());
    *rig.now += r.first_after;
    const std::vector<float> block(4800, 0.25f);
    capture->process_audio_data(block);
    *rig.now += r.second_after;
    capture->process_audio_data(block);
    // Audio held while the start settles goes out at the latest with the
    // stream's stop.
    capture->flush();
    const std::vector<float> sent = rig.sent();
    ASSERT_EQ(sent.size(), r.silence + 2 * block.size());
    EXPECT_EQ(std::count(sent.begin(), sent.begin() + std::ptrdiff_t(r.silence), 0.0f), std::ptrdiff_t(r.silence));
    EXPECT_EQ(std::count(sent.begin() + std::ptrdiff_t(r.silence), sent.end(), 0.25f), std::ptrdiff_t(2 * block.size()))
        << "the silence goes before the first audio only";
    EXPECT_TRUE(capture->has_delivered());
    // The audio reaches the origin plus the silence and both blocks.
    const auto covered = std::chrono::duration_cast<std::chrono::microseconds>(capture->covered_until() - origin);
    EXPECT_EQ(covered.count(), std::int64_t(r.silence + 2 * block.size()) * 1'000'000 / 48000);
  }
}

// A late device's audio waits until its start has settled, so that a burst
// of blocks it had kept lowers the silence before them; audio that came on
// time goes out at once.
TEST(AudioCapture, ALateStartHoldsItsAudioUntilItSettles) {
  using namespace std::chrono_literals;
  Rig rig;
  const auto origin = *rig.now;
  auto capture = rig.capture(48000, 1, DeviceType::System, origin);
  const std::vector<float> block(4800, 0.25f);  // 100 ms
  *rig.now += 1000ms;
  const std::size_t blocks = AudioCapture::kStartSettle / 100ms;
  for (std::size_t i = 1; i < blocks; ++i) {
    capture->process_audio_data(block);
    *rig.now += 100ms;
  }
  EXPECT_TRUE(rig.drain().empty());
  capture->process_audio_data(block);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data.size(), 43200u + blocks * block.size());
  capture->process_audio_data(block);
  chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, block) << "once settled, each block goes as it comes";
}

// The silence owed to a device's late start waits for the first block that
// gives audio: a resampling device may need two callbacks for it.
TEST(AudioCapture, TheSilenceWaitsForTheFirstAudioSent) {
  using namespace std::chrono_literals;
  Rig rig;
  auto capture = rig.capture(44100, 1, DeviceType::System);
  *rig.now += 1000ms;
  const std::vector<float> block(441, 0.25f);
  capture->process_audio_data(block);
  EXPECT_TRUE(rig.drain().empty());
  *rig.now += 10ms;
  capture->process_audio_data(block);
  capture->flush();
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  // 990 ms before the first block's 10 ms.
  EXPECT_EQ(std::count(chunks[0].data.begin(), chunks[0].data.begin() + 47520, 0.0f), 47520);
  EXPECT_GT(chunks[0].data.size(), 47520u + 500u);
}

// The stop ends the timeline: the recording's audio ends where the stop
// asked, however many periods the device still hands over.
TEST(AudioCapture, NoAudioPastTheEndOfTheTimeline) {
  using namespace std::chrono_literals;
  Rig rig;
  const auto origin = *rig.now;
  auto capture = rig.capture(48000, 1, DeviceType::System, origin);
  const std::vector<float> block(4800, 0.25f);  // 100 ms
  *rig.now += 100ms;
  capture->process_audio_data(block);
  capture->end_at(origin + 150ms);
  for (int i = 0; i < 3; ++i) capture->process_audio_data(block);
  std::vector<std::size_t> sizes;
  for (const auto& c : rig.drain()) sizes.push_back(c.data.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4800, 2400}));
  EXPECT_EQ(capture->covered_until(), origin + 150ms);

  // A late device whose first audio comes after the stop's instant, before
  // its end was set, ends there too: neither its silence nor its audio runs
  // past the end.
  Rig stopping;
  const auto start = *stopping.now;
  auto held = stopping.capture(48000, 1, DeviceType::System, start);
  *stopping.now += 1500ms;
  held->process_audio_data(block);
  held->end_at(start + 1000ms);
  held->flush();
  const std::vector<float> sent = stopping.sent();
  EXPECT_EQ(sent.size(), 48000u) << "one second: the timeline's end";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 0.25f), 4800);
  EXPECT_EQ(held->covered_until(), start + 1000ms);

  // A device that had delivered nothing by the end sends nothing after it.
  Rig late;
  auto silent = late.capture(48000, 1, DeviceType::System);
  silent->end_at(*late.now + 1s);
  *late.now += 500ms;
  silent->process_audio_data(block);
  EXPECT_TRUE(late.drain().empty());
  EXPECT_FALSE(silent->has_delivered());
}

TEST(AudioCapture, ChunkIdsAreConsecutiveAcrossSkippedCallbacks) {
  Rig rig;
  auto capture = rig.capture(44100, 1, DeviceType::Microphone);
  const auto tone = sine(441 * 10, 1, 44100);
  for (int i = 0; i < 10; ++i) capture->process_audio_data(std::span<const float>(tone).subspan(static_cast<std::size_t>(i) * 441, 441));
  auto chunks = rig.drain();
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].chunk_id, i);
}

TEST(AudioCapture, ResamplingPresetsFollowTheRatio) {
  struct Row { std::uint32_t rate; std::size_t sinc_len; SincInterpolation interpolation; std::string_view text; };
  const Row rows[] = {
      {16000, 512, SincInterpolation::Cubic, "High-quality upsampling (sinc_len=512, Cubic interpolation)"},
      {32000, 384, SincInterpolation::Cubic, "Moderate upsampling (sinc_len=384, Cubic)"},
      {44100, 256, SincInterpolation::Linear, "Small upsampling (sinc_len=256, Linear)"},
      {64000, 384, SincInterpolation::Linear, "Moderate downsampling (sinc_len=384, Linear)"},
      {96000, 512, SincInterpolation::Cubic, "Anti-aliased downsampling (sinc_len=512, Cubic)"},
  };
  for (const auto& r : rows) {
    const double ratio = 48000.0 / r.rate;
    const auto preset = select_sinc_preset(ratio);
    EXPECT_EQ(preset.sinc_len, r.sinc_len) << r.rate;
    EXPECT_EQ(preset.interpolation, r.interpolation) << r.rate;
    EXPECT_EQ(resampling_strategy(ratio), r.text);
  }
}

TEST(AudioCapture, TheMicrophoneIsFilteredAndNormalised) {
  Rig rig;
  auto mic = rig.capture(48000, 1, DeviceType::Microphone);
  EXPECT_TRUE(mic->has_normalizer());
  // A constant block: the high-pass filter takes the direct current away.
  mic->process_audio_data(std::vector<float>(4800, 0.5f));
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_LT(std::fabs(chunks[0].data.back()), 0.1f);
  for (float v : chunks[0].data) EXPECT_LE(std::fabs(v), 0.8912510f) << "limited to -1 dBFS";
}

TEST(AudioCapture, NothingIsProcessedOutsideARecording) {
  Rig rig;
  auto capture = rig.capture(48000, 1, DeviceType::System);
  rig.state->stop();
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  EXPECT_EQ(capture->chunks_taken(), 0u);
}

TEST(AudioCapture, PausedBlocksTakeIdsButNeverReachThePipeline) {
  log::Capture logs(log::Level::Debug);
  Rig rig;
  auto capture = rig.capture(48000, 1, DeviceType::System);
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  ASSERT_TRUE(rig.state->pause());
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  ASSERT_TRUE(rig.state->resume());
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk_id, 0u);
  EXPECT_EQ(chunks[1].chunk_id, 2u);
  EXPECT_TRUE(logs.contains("Sent audio chunk 1 (480 samples)"));
  EXPECT_TRUE(rig.errors.empty());
}

TEST(AudioCapture, SendFailures) {
  Rig rig;
  auto capture = rig.capture(48000, 1, DeviceType::System);
  rig.state->set_pipeline_sender(nullptr);
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  EXPECT_TRUE(rig.errors.empty()) << "a pipeline not ready yet is no error";
  auto closed = std::make_shared<AudioChunkChannel>();
  closed->close();
  rig.state->set_pipeline_sender(closed);
  capture->process_audio_data(std::vector<float>(480, 0.1f));
  EXPECT_EQ(rig.errors, std::vector<AudioErrorKind>{AudioErrorKind::ProcessingFailed});
  EXPECT_EQ(rig.devices, std::vector<std::optional<DeviceType>>{std::nullopt}) << "the pipeline's, not a device's";
}

// A stream that goes names its own device: the microphone's and the system
// audio's captures each report their own role.
TEST(AudioCapture, AStreamThatWentNamesItsDevice) {
  for (const DeviceType type : {DeviceType::Microphone, DeviceType::System}) {
    Rig rig;
    auto capture = rig.capture(48000, 1, type);
    capture->handle_stream_error(Error("Audio device disconnected: Test Device: the server closed the stream"));
    EXPECT_EQ(rig.errors, std::vector<AudioErrorKind>{AudioErrorKind::DeviceDisconnected});
    EXPECT_EQ(rig.devices, std::vector<std::optional<DeviceType>>{type});
    EXPECT_EQ(user_message(rig.errors[0], rig.devices[0]),
              type == DeviceType::Microphone ? "Microphone was disconnected" : "System audio device was disconnected");
  }
}

TEST(AudioCapture, StreamErrorsAreClassified) {
  struct Row { std::string text; AudioErrorKind kind; bool unknown_line; };
  const Row rows[] = {
      {"The requested DEVICE IS NO LONGER AVAILABLE", AudioErrorKind::DeviceDisconnected, false},
      {"Audio device disconnected: mic: the stream stopped", AudioErrorKind::DeviceDisconnected, false},
      {"no such device", AudioErrorKind::DeviceDisconnected, false},
      {"device removed by user", AudioErrorKind::DeviceDisconnected, false},
      {"Access Denied by the system", AudioErrorKind::PermissionDenied, false},
      {"missing permission", AudioErrorKind::PermissionDenied, false},
      {"channel closed", AudioErrorKind::ChannelClosed, false},
      {"Stream start FAILED", AudioErrorKind::StreamFailed, false},
      {"something odd", AudioErrorKind::StreamFailed, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    log::Capture logs(log::Level::Warn);
    Rig rig;
    auto capture = rig.capture(48000, 1, DeviceType::System);
    capture->handle_stream_error(Error(r.text));
    EXPECT_EQ(rig.errors, std::vector<AudioErrorKind>{r.kind});
    EXPECT_EQ(rig.devices, std::vector<std::optional<DeviceType>>{DeviceType::System}) << "the error is of its stream";
    EXPECT_EQ(logs.contains("Unknown audio error: " + r.text), r.unknown_line);
    EXPECT_EQ(logs.contains("🔌 Audio device disconnect detected"), r.kind == AudioErrorKind::DeviceDisconnected);
  }
}

}  // namespace
}  // namespace pelko::audio
