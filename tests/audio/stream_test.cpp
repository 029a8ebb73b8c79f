// Input streams: sample conversion, refused formats, which streams a start
// opens, stopping, and real capture through the test PulseAudio server (a
// tone played into the speakers arrives on the loopback stream, speech played
// into the microphone stand-in on the microphone stream).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream.hpp"
#include "platform/base/log.hpp"
#include "support/fake_audio_host.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_power.hpp"

namespace pelko::audio {
namespace {

using pelko::testing::power_at;

using namespace std::chrono_literals;
using audio_host::Flow;
using audio_host::SampleFormat;

TEST(SampleConversion, IntegerFormatsScaleWithoutClamping) {
  // The divisor is the positive maximum, 32767. The most negative value therefore lands just
  // outside the range, at -32768 / 32767 = -1.0000305, and is left there.
  const auto i16 = samples_to_f32(std::vector<std::int16_t>{32767, 0, -32768, 16384});
  ASSERT_EQ(i16.size(), 4u);
  EXPECT_FLOAT_EQ(i16[0], 1.0f);
  EXPECT_FLOAT_EQ(i16[1], 0.0f);
  EXPECT_FLOAT_EQ(i16[2], -1.0000305f);
  EXPECT_FLOAT_EQ(i16[3], 16384.0f / 32767.0f);
  // The same rule with 127 as the divisor: -128 / 127 is about -1.00787.
  const auto i8 = samples_to_f32(std::vector<std::int8_t>{-128, 127, 0});
  EXPECT_FLOAT_EQ(i8[0], -1.0078740f);
  EXPECT_FLOAT_EQ(i8[1], 1.0f);
  EXPECT_FLOAT_EQ(i8[2], 0.0f);
  // Here the divisor acts as 2 to the power of 31, since a float cannot hold 2147483647 and rounds
  // it up. That is why the minimum gives exactly -1 and 1 << 30 gives exactly 0.5.
  const auto i32 = samples_to_f32(std::vector<std::int32_t>{1 << 30, std::numeric_limits<std::int32_t>::min(), -1});
  EXPECT_FLOAT_EQ(i32[0], 0.5f);
  EXPECT_FLOAT_EQ(i32[1], -1.0f);
  EXPECT_FLOAT_EQ(i32[2], -1.0f / 2147483648.0f);
}

TEST(SampleConversion, OnlyI8I16I32AndF32AreAccepted) {
  struct Row { SampleFormat format; bool accepted; };
  const Row rows[] = {{SampleFormat::I8, true},   {SampleFormat::I16, true}, {SampleFormat::I32, true},
                      {SampleFormat::F32, true},  {SampleFormat::I64, false}, {SampleFormat::U8, false},
                      {SampleFormat::U16, false}, {SampleFormat::U32, false}, {SampleFormat::U64, false},
                      {SampleFormat::F64, false}};
  testing::FakeAudioHost host;
  // The endpoint exists and its channel count and rate match the request, so the sample format
  // alone decides each row.
  host.add(Flow::Capture, "Mic", {1, 48000});
  const audio_host::Endpoint endpoint{"Mic", "Mic", Flow::Capture};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(audio_host::to_string(r.format)));
    EXPECT_EQ(is_supported_sample_format(r.format), r.accepted);
    // Fresh state and capture objects for each row, so that the reference count checked below
    // reflects this row's stream and nothing earlier.
    auto state = RecordingState::create();
    auto device = std::make_shared<const AudioDevice>(AudioDevice{"Mic", DeviceType::Microphone});
    auto capture = std::make_shared<AudioCapture>(device, state, 48000, 1, DeviceType::Microphone);
    auto stream = build_input_stream_for_format(host, endpoint, {1, 48000, r.format}, capture);
    EXPECT_EQ(static_cast<bool>(stream), r.accepted);
    if (!r.accepted) {
      EXPECT_EQ(stream.error().message(), "Unsupported sample format: " + std::string(audio_host::to_string(r.format)));
      // The one remaining reference is the local variable itself.
      EXPECT_EQ(capture.use_count(), 1) << "the refused stream holds no capture";
    }
  }
}

std::shared_ptr<const AudioDevice> device(std::string name, DeviceType type) {
  return std::make_shared<const AudioDevice>(AudioDevice{std::move(name), type});
}

TEST(AudioStreamManager, WhichStreamsAStartOpens) {
  auto host = std::make_shared<testing::FakeAudioHost>();
  host->add(Flow::Render, "Speakers", {2, 48000});
  host->add(Flow::Capture, "Mic", {1, 44100});
  // This endpoint is listed but carries neither of the two optional values, so it can be found by
  // name and still offers no configuration to open.
  host->add({{"Broken Mic", "Broken Mic", Flow::Capture}, std::nullopt, std::nullopt});
  auto state = RecordingState::create();
  {
    // The inner scope destroys this manager before the next one is made. The host outlives both,
    // so its list of opened endpoints keeps growing across them.
    AudioStreamManager manager(host, state);
    ASSERT_TRUE(manager.start_audio_streams(device("Mic", DeviceType::Microphone), device("Speakers", DeviceType::System)));
    EXPECT_TRUE(manager.has_microphone_stream());
    EXPECT_TRUE(manager.has_system_stream());
    // A successful start also records the chosen devices in the shared recording state, not only
    // in the manager.
    EXPECT_EQ(state->get_microphone_device()->name, "Mic");
    EXPECT_EQ(state->get_system_device()->name, "Speakers");
    manager.stop_all_streams();
    EXPECT_FALSE(manager.has_microphone_stream());
  }
  // The order matters: the microphone is opened first and the system stream second. The speakers
  // are a render endpoint, opened here for capture.
  EXPECT_EQ(host->opened(), (std::vector<std::string>{"Mic", "Speakers"}));

  // A failing microphone ends the start before the system stream is tried.
  AudioStreamManager manager(host, RecordingState::create());
  auto failed = manager.start_audio_streams(device("Broken Mic", DeviceType::Microphone), device("Speakers", DeviceType::System));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "No compatible input configuration found for device: Broken Mic");
  // The count is still the two entries from the first manager: the failed start added neither the
  // broken microphone nor the speakers.
  EXPECT_EQ(host->opened().size(), 2u);
  EXPECT_FALSE(manager.has_system_stream());

  // Only a system device, and it cannot be opened.
  auto empty = std::make_shared<testing::FakeAudioHost>();
  AudioStreamManager lonely(empty, RecordingState::create());
  // A null microphone is skipped. A system device that fails does not return its own error, unlike
  // the microphone; the start fails here with a general message because no stream was left at the
  // end.
  auto none = lonely.start_audio_streams(nullptr, device("Speakers", DeviceType::System));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No audio streams could be created");
}

TEST(AudioStreamManager, StoppingNothingTwiceIsFine) {
  // Has to exist before the calls below, since it collects the log lines written while it is
  // alive.
  log::Capture logs(log::Level::Info);
  AudioStreamManager manager(std::make_shared<testing::FakeAudioHost>(), RecordingState::create());
  manager.stop_all_streams();
  manager.stop_all_streams();
  const auto lines = logs.lines();
  // Expects one success line for each stop, so a stop with no open streams still runs through to
  // its end.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("All audio streams stopped successfully") != std::string::npos;
            }), 2);
}

TEST(AudioOperationLock, SerialisesHolders) {
  auto guard = lock_audio_operation();
  // Atomic because this thread reads it while the other may be writing it.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    auto g = lock_audio_operation();
    entered = true;
  });
  // Gives the other thread time to reach the lock. If it starts late the flag is still false, so a
  // slow machine does not make this check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  // Must come before the join: the other thread cannot finish while the lock is held here, and the
  // two would wait for each other forever.
  guard.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

// --- the real server ---------------------------------------------------------

class PulseStreams : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run without a host. The state is
  // started and given the channel before a test opens streams, which lets the chunks be read back
  // from that channel.
  void SetUp() override {
    auto host = audio_host::open_pulse_host();
    ASSERT_TRUE(host) << host.error().long_form() << " (run inside scripts/with-test-services)";
    host_ = *host;
    state_->start();
    state_->set_pipeline_sender(channel_);
  }
  // Every chunk received while `play` runs, and a second after.
  std::vector<RecordedAudioChunk> collect_while(const std::string& play) {
    // The command blocks the helper thread until playback ends, and the join waits for that. Its
    // exit status is ignored, so a failed playback shows only in the checks on the received audio.
    std::jthread player([play] { (void)std::system(play.c_str()); });
    player.join();
    // Audio still in the server's buffers and in the capture path needs this time to arrive.
    std::this_thread::sleep_for(1s);
    // The channel is drained without blocking. Chunks queued before playback, from the moment the
    // streams opened, come out as well.
    std::vector<RecordedAudioChunk> out;
    while (auto c = channel_->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  testing::TempDir dir_;
  std::shared_ptr<audio_host::Host> host_;
  // The framework builds a new fixture for each test, so state and channel start empty and chunk
  // numbers start again from zero.
  std::shared_ptr<RecordingState> state_ = RecordingState::create();
  std::shared_ptr<AudioChunkChannel> channel_ = std::make_shared<AudioChunkChannel>();
};

TEST_F(PulseStreams, AToneOnTheSpeakersArrivesOnTheLoopbackAt48k) {
  const auto tone = dir_.file("tone.wav");
  // The tone is written at 44100 Hz in stereo, while the chunks are expected at 48000 Hz, so rate
  // and layout both differ from the source.
  ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 '" + tone.string() + "' synth 1.5 sine 440 vol 0.5").c_str()), 0);
  AudioStreamManager manager(host_, state_);
  ASSERT_TRUE(manager.start_audio_streams(nullptr, device("Null Output (speakers)", DeviceType::System)));
  // Lets the stream begin delivering before the tone starts, so that its beginning is not lost.
  std::this_thread::sleep_for(300ms);
  auto chunks = collect_while("paplay -d speakers '" + tone.string() + "'");
  manager.stop_all_streams();
  ASSERT_FALSE(chunks.empty());
  std::vector<float> all;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].sample_rate, 48000u);
    EXPECT_EQ(chunks[i].device_type, DeviceType::System);
    // Numbers equal to the position mean that no chunk is missing, repeated or out of order.
    EXPECT_EQ(chunks[i].chunk_id, i);
    all.insert(all.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  // At least the tone's length arrived, at 48 kHz whatever rate the sink runs at.
  EXPECT_GT(all.size(), 48000u * 3 / 2);
  const double at_440 = power_at(all, 440, 48000);
  // A factor of 100 in power is 20 dB.
  EXPECT_GT(at_440, 100 * power_at(all, 470, 48000)) << "the loopback carries 440 Hz at 48 kHz";
  // Confusing the two rates moves a tone by their ratio: 440 * 44100 / 48000 is about 404 Hz,
  // close to the frequency probed here.
  EXPECT_GT(at_440, 100 * power_at(all, 405, 48000));
}

TEST_F(PulseStreams, SpeechIntoTheMicrophoneArrivesOnTheMicrophoneStream) {
  const auto speech = dir_.file("speech.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() + "' 'Good morning, this is the weekly planning meeting.'").c_str()), 0);
  AudioStreamManager manager(host_, state_);
  ASSERT_TRUE(manager.start_audio_streams(device("Remapped Monitor of Null Output", DeviceType::Microphone), nullptr));
  std::this_thread::sleep_for(300ms);
  auto chunks = collect_while("paplay -d micsrc '" + speech.string() + "'");
  manager.stop_all_streams();
  ASSERT_FALSE(chunks.empty());
  double energy = 0;
  std::size_t count = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.device_type, DeviceType::Microphone);
    // The energy is added up over all chunks before the root is taken, so chunks of different
    // lengths count by their number of samples.
    for (float v : c.data) energy += static_cast<double>(v) * v;
    count += c.data.size();
  }
  EXPECT_GT(count, 48000u * 2);
  // The level is averaged over the silence before and after the speech too, so the limit of 0.01,
  // or -40 dB, is set low.
  EXPECT_GT(std::sqrt(energy / static_cast<double>(count)), 0.01) << "speech reached the microphone stream";
}

}  // namespace
}  // namespace pelko::audio
