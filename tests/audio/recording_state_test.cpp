// The recording state: the error thresholds and the recording-error event,
// pause accounting, chunks on their way to the pipeline, stop and clean-up.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/recording_error.hpp"
#include "audio/recording_state.hpp"
#include "platform/base/log.hpp"
#include "support/fake_app.hpp"

namespace pelko::audio {
namespace {

using namespace std::chrono_literals;
using K = AudioErrorKind;

// The recording's events sent to `app`.
recording::RecordingEventSink events_of(const std::shared_ptr<test::FakeApp>& app) {
  // The lambda holds its own shared pointer, so the app lives as long as a state keeps the sink in
  // its error callback. It reports success for each event.
  return [app](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
    app->emit(std::string(event), payload);
    return {};
  };
}

TEST(AudioErrorKind, NamesTextsAndRecoverability) {
  struct Row { K kind; std::string_view name, text; bool recoverable; };
  const Row rows[] = {
      {K::DeviceDisconnected, "DeviceDisconnected", "Audio device was disconnected", true},
      {K::StreamFailed, "StreamFailed", "Audio stream encountered an error", true},
      {K::ProcessingFailed, "ProcessingFailed", "Audio processing failed", true},
      {K::TranscriptionFailed, "TranscriptionFailed", "Speech transcription failed", true},
      {K::ChannelClosed, "ChannelClosed", "Audio channel was closed unexpectedly", false},
      {K::InitializationFailed, "InitializationFailed", "Failed to initialize audio system", false},
      {K::ConfigurationError, "ConfigurationError", "Audio configuration error", false},
      {K::PermissionDenied, "PermissionDenied", "Microphone permission denied", false},
      {K::BufferOverflow, "BufferOverflow", "Audio buffer overflow", true},
      {K::SampleRateUnsupported, "SampleRateUnsupported", "Audio sample rate not supported", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_string(r.kind), r.name);
    EXPECT_EQ(user_message(r.kind), r.text);
    // This flag decides how report_error counts a kind: a recoverable one stops the recording at
    // the tenth report, a non-recoverable one at the first.
    EXPECT_EQ(is_recoverable(r.kind), r.recoverable) << r.name;
  }
}

// Each row: the kinds reported in order, and whether the state is still
// recording after the last one.
TEST(RecordingState, ErrorThresholds) {
  // `fatal` is what has_fatal_error() returns after the last report. It is separate from having
  // stopped: ten StreamFailed reports end the recording and still leave it false.
  struct Row { std::string name; std::vector<K> reports; bool still_recording; bool fatal; };
  auto repeat = [](K kind, int n) { return std::vector<K>(static_cast<std::size_t>(n), kind); };
  auto mixed = [&](int recoverable, K other, int others) {
    std::vector<K> v;
    // Even positions get BufferOverflow and odd ones StreamFailed, so 9 gives five of the first
    // and four of the second.
    for (int i = 0; i < recoverable; ++i) v.push_back(i % 2 ? K::StreamFailed : K::BufferOverflow);
    for (int i = 0; i < others; ++i) v.push_back(other);
    return v;
  };
  std::vector<Row> rows = {
      {"nine recoverable keep recording", repeat(K::StreamFailed, 9), true, false},
      {"the tenth recoverable stops", repeat(K::StreamFailed, 10), false, false},
      {"one non-recoverable stops at once", {K::ChannelClosed}, false, true},
      {"each non-recoverable kind stops", {K::PermissionDenied}, false, true},
      {"fourteen in total keep recording", mixed(9, K::TranscriptionFailed, 0), true, false},
      {"a buffer overflow last is not fatal", repeat(K::BufferOverflow, 12), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingState state;
    state.start();
    for (K k : row.reports) state.report_error(k);
    EXPECT_EQ(state.is_recording(), row.still_recording);
    EXPECT_EQ(state.has_fatal_error(), row.fatal);
    // Reports made after the stop count too: the row of twelve overflows stops at the tenth and
    // still ends with a count of 12.
    EXPECT_EQ(state.error_count(), row.reports.size());
    EXPECT_EQ(state.last_error(), row.reports.back());
  }
}

// From the fifteenth error on, each report runs the stop again, whatever its kind.
TEST(RecordingState, FifteenErrorsInTotalStop) {
  log::Capture capture(log::Level::Error);
  RecordingState state;
  state.start();
  for (int i = 0; i < 14; ++i) state.report_error(K::BufferOverflow);
  // The recording already stopped at the tenth error, so is_recording() cannot show when the limit
  // on the total is reached. Only the log text tells the two limits apart: nothing about the total
  // at 14, the message at 15.
  EXPECT_FALSE(capture.contains("Too many total audio errors"));
  EXPECT_TRUE(capture.contains("Too many recoverable errors (10), stopping recording"));
  state.report_error(K::BufferOverflow);
  EXPECT_TRUE(capture.contains("Too many total audio errors (15), stopping recording"));
  EXPECT_FALSE(state.is_recording());
}

TEST(RecordingState, ErrorsAfterTheStopAreStillCountedAndEmitted) {
  auto app = test::FakeApp::create();
  RecordingState state;
  state.set_error_callback(recording::emit_recording_error(events_of(app)));
  state.start();
  state.report_error(K::ChannelClosed);
  EXPECT_FALSE(state.is_recording());
  EXPECT_TRUE(state.has_fatal_error());
  for (int i = 0; i < 15; ++i) state.report_error(K::DeviceDisconnected);
  // The stop does not reset the count: one ChannelClosed and fifteen DeviceDisconnected make 16,
  // and each of them reached the callback as an event.
  EXPECT_EQ(state.error_count(), 16u);
  EXPECT_FALSE(state.is_recording());
  // The fatal flag follows the latest error rather than latching. ChannelClosed set it, and the
  // recoverable DeviceDisconnected reports cleared it again, although the recording stays stopped.
  EXPECT_FALSE(state.has_fatal_error());
  const auto events = app->emitted("recording-error");
  ASSERT_EQ(events.size(), 16u);
  EXPECT_EQ(events.front(), "Audio channel was closed unexpectedly");
  EXPECT_EQ(events.back(), "Audio device was disconnected");
}

// A stream's error names the device when the capture knows which it is.
TEST(RecordingState, TheErrorOfOneDevicesStreamNamesThatDevice) {
  // Without a device the text is the kind's general message. PermissionDenied keeps its one text
  // whatever device is passed, so even a system stream's denial speaks of the microphone.
  struct Row { K kind; std::optional<DeviceType> device; std::string text; };
  const Row rows[] = {
      {K::DeviceDisconnected, DeviceType::Microphone, "Microphone was disconnected"},
      {K::DeviceDisconnected, DeviceType::System, "System audio device was disconnected"},
      {K::DeviceDisconnected, std::nullopt, "Audio device was disconnected"},
      {K::StreamFailed, DeviceType::Microphone, "Microphone stream encountered an error"},
      {K::StreamFailed, DeviceType::System, "System audio stream encountered an error"},
      {K::StreamFailed, std::nullopt, "Audio stream encountered an error"},
      {K::PermissionDenied, DeviceType::System, "Microphone permission denied"},
  };
  auto app = test::FakeApp::create();
  RecordingState state;
  state.set_error_callback(recording::emit_recording_error(events_of(app)));
  state.start();
  for (const auto& r : rows) state.report_error(r.kind, r.device);
  // The payload of each event is a bare JSON string. Comparing whole lists also checks that there
  // is one event per report, in the order reported.
  std::vector<nlohmann::ordered_json> expected;
  for (const auto& r : rows) expected.emplace_back(r.text);
  EXPECT_EQ(app->emitted("recording-error"), expected);
}

TEST(RecordingState, TheTenthRecoverableErrorIsStillEmittedAfterTheStop) {
  std::vector<std::pair<K, bool>> seen;
  RecordingState state;
  // The callback asks the state a question from inside report_error. If it ran under a
  // non-recursive lock that is_recording() also takes, this test would hang. `seen` is declared
  // before the state so that it outlives the callback referring to it.
  state.set_error_callback([&](K k, std::optional<DeviceType>) { seen.emplace_back(k, state.is_recording()); });
  state.start();
  for (int i = 0; i < 10; ++i) state.report_error(K::StreamFailed);
  ASSERT_EQ(seen.size(), 10u);
  // Index 8 is the ninth error, still below the limit. Index 9 is the tenth, whose callback must
  // already see the recording stopped.
  EXPECT_TRUE(seen[8].second);
  EXPECT_FALSE(seen[9].second) << "the event follows the stop";
}

TEST(RecordingState, PauseAndResumeRules) {
  RecordingState state;
  // Whether a recording runs is checked before whether it is paused, so both calls on a fresh
  // state give the "not recording" message and not the one about pausing.
  EXPECT_EQ(state.pause().error().message(), "Cannot pause when not recording");
  EXPECT_EQ(state.resume().error().message(), "Cannot resume when not recording");
  state.start();
  EXPECT_EQ(state.resume().error().message(), "Recording is not paused");
  ASSERT_TRUE(state.pause());
  EXPECT_EQ(state.pause().error().message(), "Recording is already paused");
  ASSERT_TRUE(state.resume());
  state.stop();
  EXPECT_EQ(state.pause().error().message(), "Cannot pause when not recording");
}

TEST(RecordingState, PausesAreSummedAndLeaveTheActiveTimeStill) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The state reads this clock through a reference, so moving `now` forward is all that passes
  // time and the durations below do not depend on real delays.
  RecordingState state([&now] { return now; });
  // Before the start both durations are empty rather than zero.
  EXPECT_FALSE(state.get_recording_duration());
  EXPECT_FALSE(state.get_active_recording_duration());
  state.start();
  now += 1s;
  ASSERT_TRUE(state.pause());
  now += 200ms;
  EXPECT_DOUBLE_EQ(*state.get_active_recording_duration(), 1.0) << "still while paused";
  EXPECT_DOUBLE_EQ(*state.get_current_pause_duration(), 0.2);
  now += 100ms;
  EXPECT_DOUBLE_EQ(*state.get_active_recording_duration(), 1.0) << "still while paused";
  EXPECT_DOUBLE_EQ(*state.get_current_pause_duration(), 0.3);
  ASSERT_TRUE(state.resume());
  // Outside a pause there is no current pause duration at all; the finished 0.3 s now counts only
  // in the total.
  EXPECT_FALSE(state.get_current_pause_duration());
  now += 2s;
  ASSERT_TRUE(state.pause());
  now += 300ms;
  ASSERT_TRUE(state.resume());
  now += 500ms;
  // The pauses are 0.2 + 0.1 and 0.3 s, together 0.6. The whole recording is 1 + 0.3 + 2 + 0.3 +
  // 0.5 = 4.1 s, and taking the pauses off leaves 3.5 s active.
  EXPECT_DOUBLE_EQ(state.get_total_pause_duration(), 0.6);
  EXPECT_DOUBLE_EQ(*state.get_recording_duration(), 4.1);
  EXPECT_DOUBLE_EQ(*state.get_active_recording_duration(), 3.5);
}

RecordedAudioChunk chunk(std::uint64_t id) { return {std::vector<float>(480, 0.1f), 48000, 0.0, id, DeviceType::Microphone}; }

TEST(RecordingState, ChunksReachThePipelineExceptWhilePaused) {
  RecordingState state;
  state.start();
  // Starting is not enough: until a pipeline sender is set, a chunk is refused with an error and
  // does not count as sent.
  EXPECT_EQ(state.send_audio_chunk(chunk(0)).error().message(), "Audio pipeline not ready - no sender available");
  auto channel = std::make_shared<AudioChunkChannel>();
  state.set_pipeline_sender(channel);
  ASSERT_TRUE(state.send_audio_chunk(chunk(1)));
  ASSERT_TRUE(state.pause());
  // A paused state returns success for a chunk it drops, so a caller cannot tell from the result.
  // The count of 2 and the ids 1 and 3 in the channel show that chunk 2 went nowhere.
  ASSERT_TRUE(state.send_audio_chunk(chunk(2))) << "dropped silently";
  ASSERT_TRUE(state.resume());
  ASSERT_TRUE(state.send_audio_chunk(chunk(3)));
  EXPECT_EQ(state.get_stats().chunks_sent, 2u);
  EXPECT_TRUE(state.get_stats().last_chunk_time);
  EXPECT_EQ(channel->try_recv()->chunk_id, 1u);
  EXPECT_EQ(channel->try_recv()->chunk_id, 3u);
  EXPECT_FALSE(channel->try_recv());

  channel->close();
  // A sender whose channel has closed gives a different error from having no sender, and the
  // failed chunk leaves the count at 2.
  EXPECT_EQ(state.send_audio_chunk(chunk(4)).error().message(), "Failed to send audio chunk");
  EXPECT_EQ(state.get_stats().chunks_sent, 2u);

  // A fresh, open channel replaces the closed one, so the next refusal can only come from stop()
  // letting go of the sender.
  state.set_pipeline_sender(std::make_shared<AudioChunkChannel>());
  state.stop();
  EXPECT_EQ(state.send_audio_chunk(chunk(5)).error().message(), "Audio pipeline not ready - no sender available");
}

TEST(RecordingState, StopKeepsTheRecordAndCleanupClearsIt) {
  auto mic = std::make_shared<const AudioDevice>(AudioDevice{"mic", DeviceType::Microphone});
  RecordingState state;
  state.start();
  state.set_microphone_device(mic);
  state.set_pipeline_sender(std::make_shared<AudioChunkChannel>());
  ASSERT_TRUE(state.send_audio_chunk(chunk(0)));
  // A single non-recoverable error performs the stop here, so the checks below cover what a stop
  // from inside report_error releases and keeps.
  state.report_error(K::ConfigurationError);
  ASSERT_FALSE(state.is_recording());
  // The stop gives up the device, while the timing, the counts and the error stay readable until
  // cleanup().
  EXPECT_FALSE(state.get_microphone_device());
  EXPECT_TRUE(state.get_recording_duration()) << "timing survives a stop";
  EXPECT_EQ(state.get_stats().chunks_sent, 1u);
  EXPECT_TRUE(state.has_fatal_error());
  state.stop();  // harmless again

  state.cleanup();
  // After cleanup the duration is empty again, as on a state that never started, while the pause
  // total and the counters return to zero.
  EXPECT_FALSE(state.get_recording_duration());
  EXPECT_EQ(state.get_total_pause_duration(), 0.0);
  EXPECT_EQ(state.get_stats().chunks_sent, 0u);
  EXPECT_FALSE(state.has_fatal_error());
  EXPECT_EQ(state.error_count(), 0u);
  EXPECT_EQ(state.buffer_pool()->pooled(), 0u);
}

}  // namespace
}  // namespace pelko::audio
