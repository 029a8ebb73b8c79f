// A recording's audio from the test sound server to audio.mp4: speech played
// into the microphone stand-in and a tone into the speakers go through the
// real input streams, the recording state, the pipeline with the Silero
// detector, and the checkpoint saver with the real FFmpeg.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/incremental_saver.hpp"
#include "audio/pipeline.hpp"
#include "audio/stream.hpp"
#include "platform/process/run.hpp"
#include "support/pulse_module.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_power.hpp"
#include "support/probed_duration.hpp"

namespace pelko::recording {
namespace {

using pelko::testing::power_at;
using pelko::testing::PulseModule;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<float> decode(const fs::path& file) {
  auto out = process::run(process::Command("ffmpeg").args(
      {"-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "48000", "pipe:1"}));
  std::vector<float> samples;
  if (!out || !out->success()) return samples;
  samples.resize(out->stdout_data.size() / sizeof(float));
  std::memcpy(samples.data(), out->stdout_data.data(), samples.size() * sizeof(float));
  return samples;
}

using pelko::testing::probed_duration;

TEST(RecordingAudio, SpeechAndSystemSoundReachTranscriptionAndTheAudioFile) {
  // Devices of this test's own, so that sounds other tests play at the same
  // time on the shared server stay out of its recording.
  PulseModule speakers({"module-null-sink", "sink_name=pelko_rec_speakers",
                        "sink_properties=device.description=pelko_rec_speakers"});
  PulseModule mic_sink({"module-null-sink", "sink_name=pelko_rec_micsink",
                        "sink_properties=device.description=pelko_rec_micsink"});
  PulseModule mic({"module-remap-source", "master=pelko_rec_micsink.monitor", "source_name=pelko_rec_mic",
                   "source_properties=device.description=pelko_rec_mic"});
  ASSERT_TRUE(speakers.loaded() && mic_sink.loaded() && mic.loaded()) << "run inside scripts/with-test-services";
  auto host = audio_host::open_pulse_host();
  ASSERT_TRUE(host) << host.error().long_form() << " (run inside scripts/with-test-services)";
  pelko::testing::TempDir dir("pelko-recording-audio");
  const auto speech = dir.file("speech.wav"), tone = dir.file("tone.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() +
                         "' 'Good morning everyone, this is the weekly planning meeting.'").c_str()), 0);
  ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 '" + tone.string() + "' synth 1.5 sine 440 vol 0.3").c_str()), 0);
  const auto folder = dir.path() / "Weekly planning_2026-12-17_01-30";
  fs::create_directories(folder / ".checkpoints");

  auto runtime = runtime::Runtime::create();
  auto state = audio::RecordingState::create();
  auto transcription = std::make_shared<audio::AudioChunkChannel>();
  auto saver_channel = std::make_shared<audio::AudioChunkChannel>();
  auto saver = IncrementalAudioSaver::create(folder, 48000);
  ASSERT_TRUE(saver) << saver.error();
  std::size_t saved_samples = 0;
  std::thread accumulation([&] {
    while (auto chunk = saver_channel->recv()) {
      saved_samples += chunk->data.size();
      EXPECT_TRUE(saver->add_samples(std::move(chunk->data)));
    }
  });

  audio::AudioPipelineManager pipeline;
  ASSERT_TRUE(pipeline.start(*runtime, state, runtime::sending_end(transcription), 48000,
                             runtime::sending_end(saver_channel), {"pelko_rec_mic", audio::DeviceKind::Unknown},
                             {"pelko_rec_speakers", audio::DeviceKind::Unknown}));
  state->start();
  audio::AudioStreamManager streams(*host, state);
  ASSERT_TRUE(streams.start_audio_streams(
      std::make_shared<const audio::AudioDevice>(audio::AudioDevice{"pelko_rec_mic", audio::DeviceType::Microphone}),
      std::make_shared<const audio::AudioDevice>(audio::AudioDevice{"pelko_rec_speakers", audio::DeviceType::System})));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(std::system(("paplay -d pelko_rec_speakers '" + tone.string() + "' && paplay -d pelko_rec_micsink '" + speech.string() + "'")
                            .c_str()),
            0);
  std::this_thread::sleep_for(1s);

  // The stop: streams first, then the flush signals, then every sender goes.
  streams.stop_all_streams();
  ASSERT_TRUE(pipeline.sender()->send(audio::make_flush_signal(0)));
  for (const std::uint64_t n : {0u, 1u, 2u}) ASSERT_TRUE(pipeline.sender()->send(audio::make_flush_signal(n)));
  state->stop();
  pipeline.drop_sender();
  pipeline.wait();
  accumulation.join();

  std::vector<audio::RecordedAudioChunk> segments;
  while (auto s = transcription->recv_for(1s)) segments.push_back(std::move(*s));
  ASSERT_FALSE(segments.empty()) << "the speech was detected";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].chunk_id, i);
    EXPECT_EQ(segments[i].sample_rate, 16000u);
    EXPECT_GE(segments[i].data.size(), audio::MIN_SEGMENT_SAMPLES);
  }

  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  ASSERT_GT(saved_samples, 48000u * 3);  // tone, speech and the second after
  EXPECT_NEAR(probed_duration(*final_path), double(saved_samples) / 48000.0, 0.050);
  // The tone (1.5 s) played before the speech: some second of the recording
  // holds it alone. Where that second falls depends on how soon the streams
  // ran, which a busy machine delays.
  const auto audio = decode(*final_path);
  ASSERT_GE(audio.size(), 48000u);
  double best_tone = 0, best_neighbour = 1;
  for (std::size_t start = 0; start + 48000 <= audio.size(); start += 4800) {
    const std::vector<float> second(audio.begin() + static_cast<std::ptrdiff_t>(start),
                                    audio.begin() + static_cast<std::ptrdiff_t>(start + 48000));
    const double tone_power = power_at(second, 440, 48000), neighbour = power_at(second, 470, 48000);
    if (tone_power * best_neighbour > best_tone * neighbour) best_tone = tone_power, best_neighbour = neighbour;
  }
  EXPECT_GT(best_tone, 100 * best_neighbour) << "the system sound is in the mix";
}

}  // namespace
}  // namespace pelko::recording
