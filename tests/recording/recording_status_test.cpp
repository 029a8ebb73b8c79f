// Pause, resume and the queries about a running recording, its devices and the
// capture backend, on a recording of the scripted audio host.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/device_reconnection.hpp"
#include "recording/recording_status.hpp"
#include "recording_session.hpp"

namespace pelko::recording {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingSession;

class RecordingStatus : public RecordingSession {};

// Goes through the text and back into plain json, so the order of the keys plays no part when
// states are compared.
json state(RecordingSlot& slot) { return json::parse(get_recording_state(slot).dump()); }

TEST_F(RecordingStatus, WithoutARecordingEveryQueryAnswersEmptyAndPauseIsRefused) {
  // Durations that need a recording are null when idle, but the total pause is the number 0.0. A
  // reader of the reply has to handle both.
  const json idle = {{"is_recording", false},     {"is_paused", false},
                     {"is_active", false},        {"recording_duration", nullptr},
                     {"active_duration", nullptr}, {"total_pause_duration", 0.0},
                     {"current_pause_duration", nullptr}};
  EXPECT_EQ(state(*slot_), idle);
  EXPECT_EQ(pause_recording(services()).error().message(), "No recording is currently active");
  EXPECT_EQ(resume_recording(services()).error().message(), "No recording is currently active");
  EXPECT_FALSE(is_recording(*slot_));
  EXPECT_FALSE(is_recording_paused(*slot_));
  EXPECT_EQ(get_meeting_folder_path(*slot_), std::nullopt);
  EXPECT_EQ(get_transcript_history(*slot_), nlohmann::ordered_json::array());
  EXPECT_EQ(get_recording_meeting_name(*slot_), std::nullopt);
  EXPECT_EQ(json::parse(get_reconnection_status(*slot_).dump()), json({{"is_reconnecting", false}, {"disconnected_device", nullptr}}));
  EXPECT_TRUE(poll_audio_device_events(*slot_).is_null());
  // The device type is valid here, so the refusal is about the missing recording. A wrong type
  // would be reported first, as the device command test shows.
  EXPECT_EQ(attempt_device_reconnect(*runtime_, *slot_, "USB Mic", "Microphone").error().message(),
            "Recording not active");
  // Neither the queries nor the refused pause and resume send anything to the interface.
  EXPECT_TRUE(all_events().empty());

  // A stop has taken the manager while the flag still stands.
  slot_->is_recording = true;
  // The flag is checked before the manager, so this half-stopped state gets a different text from
  // the idle one.
  EXPECT_EQ(pause_recording(services()).error().message(), "No recording manager found");
  json taken = idle;
  // The flag comes from the slot itself. Without a manager, the other fields stay as they are when
  // idle.
  taken["is_recording"] = true;
  EXPECT_EQ(state(*slot_), taken);
}

TEST_F(RecordingStatus, PauseAndResumeChangeTheStateAndTellTheInterface) {
  // Installed before start(), so the recording measures its times on this clock from the
  // beginning. Time then moves only through advance(), which makes exact durations possible.
  clock_ = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
      std::chrono::steady_clock::time_point(std::chrono::hours(1)));
  // A separate load and store are enough, since the test thread is the one place that moves the
  // clock.
  const auto advance = [&](std::chrono::milliseconds by) { clock_->store(clock_->load() + by); };
  start();
  advance(1s);
  EXPECT_TRUE(is_recording(*slot_));
  EXPECT_EQ(get_recording_meeting_name(*slot_), std::optional<std::string>("Standup"));
  ASSERT_TRUE(get_meeting_folder_path(*slot_));
  // The meeting folder lies two levels below the recordings root, hence the two parent_path()
  // steps.
  EXPECT_EQ(std::filesystem::path(*get_meeting_folder_path(*slot_)).parent_path().parent_path(), dir_.path() / "recordings");
  EXPECT_EQ(get_transcript_history(*slot_), nlohmann::ordered_json::array());
  auto running = state(*slot_);
  EXPECT_TRUE(running["is_active"].get<bool>());
  EXPECT_TRUE(running["recording_duration"].is_number());

  ASSERT_TRUE(pause_recording(services()));
  EXPECT_TRUE(is_recording_paused(*slot_));
  advance(250ms);
  auto paused = state(*slot_);
  EXPECT_TRUE(paused["is_paused"].get<bool>());
  EXPECT_FALSE(paused["is_active"].get<bool>());
  // The clock moved 250 ms since the pause. The values 0.25, 1.75 and 1.5 used in this test are
  // exact in binary, so doubles can be compared with EXPECT_EQ.
  EXPECT_EQ(paused["current_pause_duration"].get<double>(), 0.25);
  EXPECT_EQ(pause_recording(services()).error().message(), "Recording is already paused");

  ASSERT_TRUE(resume_recording(services()));
  EXPECT_EQ(resume_recording(services()).error().message(), "Recording is not paused");
  advance(500ms);
  auto resumed = state(*slot_);
  EXPECT_FALSE(resumed["is_paused"].get<bool>());
  EXPECT_TRUE(resumed["current_pause_duration"].is_null());
  EXPECT_EQ(resumed["total_pause_duration"].get<double>(), 0.25);
  // The whole span counts the pause: 1 s + 0.25 s + 0.5 s = 1.75 s. The active time leaves it out:
  // 1.75 s - 0.25 s = 1.5 s.
  EXPECT_EQ(resumed["recording_duration"].get<double>(), 1.75);
  EXPECT_EQ(resumed["active_duration"].get<double>(), 1.5);

  // One entry each, although pause and resume were both called twice: a refused call sends no
  // event.
  EXPECT_EQ(events("recording-paused"), std::vector<json>{json({{"message", "Recording paused"}})});
  EXPECT_EQ(events("recording-resumed"), std::vector<json>{json({{"message", "Recording resumed"}})});
  const auto entries = log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "tray"), 3);  // the start, the pause, the resume

  // A transcript reaches the history in the saver's key order.
  transcript_update_listener(*slot_, json{{"text", "Hello"},         {"timestamp", "00:01"},   {"source", "mixed"},
                                  {"sequence_id", 0u},        {"chunk_start_time", 1.0}, {"is_partial", false},
                                  {"confidence", 0.5},        {"audio_start_time", 1.0}, {"audio_end_time", 2.0},
                                  {"duration", 1.0},          {"recording_id", recording_id_}});
  // Compared as text because the key order matters. The id is built from sequence_id 0, timestamp
  // becomes display_time, and source, chunk_start_time, is_partial and recording_id are not passed
  // on.
  EXPECT_EQ(get_transcript_history(*slot_).dump(),
            R"([{"id":"seg_0","text":"Hello","audio_start_time":1.0,"audio_end_time":2.0,"duration":1.0,)"
            R"("display_time":"00:01","confidence":0.5,"sequence_id":0}])");
}

TEST_F(RecordingStatus, AnEventThatCannotBeSentLeavesThePauseInPlaceAndTheReplySuccessful) {
  start();
  auto s = services();
  // Only this copy of the services has the failing emit; start() above ran with the ordinary ones.
  // The pause must hold even though its event is lost.
  s.emit = [](std::string_view, const nlohmann::ordered_json&) -> Status { return fail("the window is gone"); };
  ASSERT_TRUE(pause_recording(s));
  EXPECT_TRUE(is_recording_paused(*slot_));
  ASSERT_TRUE(resume_recording(s));
  EXPECT_FALSE(is_recording_paused(*slot_));
}

TEST_F(RecordingStatus, DeviceCommandsCheckTheTypeExactlyAndFindOnlyPresentDevices) {
  // No recording runs yet, but the error is about the type, so the type is checked first. It must
  // match in case and without extra blanks.
  for (const char* type : {"System", "microphone", "", "Microphone "})
    EXPECT_EQ(attempt_device_reconnect(*runtime_, *slot_, "USB Mic", type).error().message(),
              std::string("Invalid device type: ") + type);
  start();
  const auto opened = host_->opened().size();
  // A device that is not present gives a successful reply of false, not an error.
  EXPECT_EQ(attempt_device_reconnect(*runtime_, *slot_, "Headset", "Microphone"), false);
  EXPECT_EQ(attempt_device_reconnect(*runtime_, *slot_, "USB Mic (input)", "Microphone"), false);  // a display name
  EXPECT_EQ(host_->opened().size(), opened) << "nothing was reopened";
  // A present device is opened again even though it was never lost, which adds exactly one to the
  // streams opened so far.
  EXPECT_EQ(attempt_device_reconnect(*runtime_, *slot_, "USB Mic", "Microphone"), true);
  EXPECT_EQ(host_->opened().size(), opened + 1);
  EXPECT_EQ(json::parse(get_reconnection_status(*slot_).dump()), json({{"is_reconnecting", false}, {"disconnected_device", nullptr}}));
  EXPECT_TRUE(poll_audio_device_events(*slot_).is_null());
}

TEST_F(RecordingStatus, DeviceEventsArePolledOneAtATimeInTheirOrder) {
  // Must be set before start(), so that the device monitoring waits on the scripted ticks instead
  // of real time.
  ticker_ = std::make_shared<pelko::testing::ScriptedTicker>();
  start();
  ticker_->await_waits(1);
  // One round passes with the speakers still present. The removal and the return then fall between
  // later ticks, so the monitoring sees them go and come back.
  ticker_->tick();
  host_->remove("Speakers");
  ticker_->tick(2);
  host_->add(audio_host::Flow::Render, "Speakers");
  ticker_->tick();

  std::vector<std::string> polled;
  // Each poll takes one event off the queue and null means it is empty. Plain json sorts its keys,
  // which is why device_name comes first in the expected texts.
  for (json event = json::parse(poll_audio_device_events(*slot_).dump()); !event.is_null();
       event = json::parse(poll_audio_device_events(*slot_).dump()))
    polled.push_back(event.dump());
  std::vector<std::string> devices;
  // How many list changes are reported is not fixed, so they are filtered out; the total is only
  // required to reach three, the two device events and at least one list change.
  for (const auto& e : polled)
    if (e != R"({"type":"DeviceListChanged"})") devices.push_back(e);
  EXPECT_GE(polled.size(), 3u);
  EXPECT_EQ(devices, (std::vector<std::string>{
                         R"({"device_name":"Speakers","device_type":"SystemAudio","type":"DeviceDisconnected"})",
                         R"({"device_name":"Speakers","device_type":"SystemAudio","type":"DeviceReconnected"})"}));
  EXPECT_TRUE(poll_audio_device_events(*slot_).is_null());
}

TEST(ActiveAudioOutput, NameDecidesBluetoothAndKind) {
  struct Case {
    const char* name;
    bool bluetooth;
    const char* kind;
  };
  // The two answers are decided separately. "Speaker and Headset" counts as Bluetooth because of
  // the headset, yet its kind is Speaker, so that word wins over headset. Upper and lower case
  // make no difference.
  const Case cases[] = {
      {"Bluetooth HEADSET", true, "Headphones"},
      {"Laptop Speakers", false, "Speaker"},
      {"Speaker and Headset", true, "Speaker"},
      {"BT Headphones", true, "Headphones"},
      {"Sony WH-1000XM4", true, "Unknown"},
      {"Monitor output", false, "Unknown"},
  };
  for (const auto& c : cases) {
    pelko::testing::FakeAudioHost host;
    host.add(audio_host::Flow::Render, c.name, {2, 44100}).set_default(audio_host::Flow::Render, c.name);
    auto output = get_active_audio_output(host);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(json::parse(output->dump()),
              json({{"device_name", c.name}, {"is_bluetooth", c.bluetooth}, {"sample_rate", 44100}, {"device_type", c.kind}}))
        << c.name;
  }
  // With no devices on the host, the text of the default output lookup is passed on behind this
  // query's own prefix.
  pelko::testing::FakeAudioHost none;
  EXPECT_EQ(get_active_audio_output(none).error().message(),
            "Failed to get audio output info: No default output device found");
}

TEST(AudioBackend, OnlyThePlatformsBackendIsOffered) {
  EXPECT_TRUE(set_audio_backend("screencapturekit"));
  // The id has to match exactly: other case, an empty text or a leading blank is refused, and the
  // text is repeated unchanged in the error.
  for (const char* other : {"ScreenCaptureKit", "", "coreaudio", " screencapturekit"})
    EXPECT_EQ(set_audio_backend(other).error().message(),
              std::string("Backend ") + other + " not available on this platform");
  EXPECT_EQ(get_available_audio_backends().dump(), R"(["screencapturekit"])");
  EXPECT_EQ(get_audio_backend_info().dump(),
            R"([{"id":"screencapturekit","name":"ScreenCaptureKit","description":"Default system audio capture"}])");
  EXPECT_EQ(get_current_audio_backend(), "screencapturekit");
}

}  // namespace
}  // namespace pelko::recording
