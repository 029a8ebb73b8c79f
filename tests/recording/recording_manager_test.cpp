// The recording manager: its start in order and its failures, the
// reconnection of one device (only that device's stream is rebuilt, and a
// rebuild that fails is reported), the transcript listener, and, on the test
// sound server, a sink unloaded and loaded again during a recording; on a
// sound server of the test's own, the server killed and started again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/recording_manager.hpp"
#include "support/fake_audio_host.hpp"
#include "support/own_sound_server.hpp"
#include "support/pulse_module.hpp"
#include "support/scripted_ticker.hpp"
#include "support/temp_dir.hpp"

namespace pelko::recording {
namespace {

using namespace std::chrono_literals;
using pelko::testing::FakeAudioHost;
using pelko::testing::ScriptedTicker;
namespace fs = std::filesystem;

using Device = std::shared_ptr<const audio::AudioDevice>;
Device mic(std::string name) { return std::make_shared<const audio::AudioDevice>(audio::AudioDevice{std::move(name), audio::DeviceType::Microphone}); }
Device output(std::string name) { return std::make_shared<const audio::AudioDevice>(audio::AudioDevice{std::move(name), audio::DeviceType::System}); }

// The errors a recording reported to its interface.
struct ErrorLog {
  // Guards `kinds`, since errors may be reported from a thread other than the one running the
  // test.
  std::mutex mu;
  std::vector<audio::AudioErrorKind> kinds;
  void add(audio::AudioErrorKind kind) {
    std::lock_guard lock(mu);
    kinds.push_back(kind);
  }
  // Returns a copy made under the lock, so the caller can compare it while further errors arrive.
  std::vector<audio::AudioErrorKind> seen() {
    std::lock_guard lock(mu);
    return kinds;
  }
};

// Builds managers whose outside influences the test controls: recordings go to a temporary folder,
// the device monitor advances on a scripted ticker and reported errors land in a log. Each test
// creates its manager as a local, so that manager is gone before TearDown shuts the runtime down.
class RecordingManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<RecordingManager> make(std::shared_ptr<audio_host::Host> host,
                                         const std::function<void(RecordingManager::Options&)>& adjust = {}) {
    RecordingManager::Options o;
    o.runtime = runtime_;
    o.host = std::move(host);
    o.saver.recordings_root = root_.path();
    o.monitor.ticker = ticker_;
    // The settling pauses are cut to zero, so starts and reconnections do not slow the tests.
    o.pipeline_settle = 0ms;
    o.reconnect_settle = 0ms;
    // Runs after the defaults are set, so a test can override any of them, and before the options
    // are moved into the manager.
    if (adjust) adjust(o);
    auto manager = std::make_unique<RecordingManager>(std::move(o));
    manager->state()->set_error_callback(
        [log = errors_](audio::AudioErrorKind kind, std::optional<audio::DeviceType>) { log->add(kind); });
    return manager;
  }
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<runtime::Runtime> runtime_ = runtime::Runtime::create();
  pelko::testing::TempDir root_{"pelko-recording-manager"};
  std::shared_ptr<ScriptedTicker> ticker_ = std::make_shared<ScriptedTicker>();
  std::shared_ptr<ErrorLog> errors_ = std::make_shared<ErrorLog>();
};

TEST_F(RecordingManagerTest, StartBringsEverythingUpAndADestroyedManagerLetsThePipelineEnd) {
  auto host = std::make_shared<FakeAudioHost>();
  host->add(audio_host::Flow::Capture, "USB Mic").add(audio_host::Flow::Render, "Speakers");
  auto manager = make(host);
  manager->saver().set_meeting_name("Weekly planning");

  // The channel returned here outlives the manager, which lets the test watch it close after the
  // manager is destroyed.
  auto segments = manager->start_recording(mic("USB Mic"), nullptr, false);
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(manager->stream_count(), 1u);
  EXPECT_EQ(host->opened(), std::vector<std::string>{"USB Mic"});
  EXPECT_TRUE(manager->state()->is_recording());
  ASSERT_NE(manager->state()->get_microphone_device(), nullptr);
  EXPECT_EQ(manager->state()->get_microphone_device()->name, "USB Mic");
  EXPECT_EQ(manager->state()->get_system_device(), nullptr);
  EXPECT_TRUE(manager->device_monitor().running());
  ASSERT_TRUE(manager->saver().meeting_folder());
  EXPECT_TRUE(fs::exists(*manager->saver().meeting_folder() / "metadata.json"));

  // Destroys the manager without stopping the recording first; the pipeline has to end all the
  // same.
  manager.reset();
  // An empty result can mean a closed channel or ten seconds without a segment, so the next check
  // on closed() is the one that tells them apart.
  EXPECT_FALSE((*segments)->recv_for(10s)) << "no segment without sound";
  EXPECT_TRUE((*segments)->closed()) << "the pipeline ended and closed the speech channel";
}

TEST_F(RecordingManagerTest, StartFailuresNameTheStreamThatCouldNotOpen) {
  struct Case {
    const char* what;
    Device microphone;
    Device system;
    std::string error;
    // The streams the host should have opened before the start gave up; it is empty in all three
    // cases.
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"no device", nullptr, nullptr, "No audio streams could be created", {}},
      {"a broken microphone stops the start before the system stream", mic("Broken Mic"), output("Speakers"),
       "No compatible input configuration found for device: Broken Mic", {}},
      {"only a system device whose stream fails", nullptr, output("Gone Speakers"),
       "No audio streams could be created", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = std::make_shared<FakeAudioHost>();
    host->add(audio_host::Flow::Render, "Speakers");
    // The two empty options leave the device listed but without a usable configuration, so it is
    // found by name and then fails to open.
    host->add({{"broken", "Broken Mic", audio_host::Flow::Capture}, std::nullopt, std::nullopt});
    host->add({{"gone", "Gone Speakers", audio_host::Flow::Render}, std::nullopt, std::nullopt});
    auto manager = make(host);
    // The streams are opened microphone first, and a microphone that fails ends the start, so the
    // working "Speakers" stay untouched in the second case. A failing system stream does not end
    // it by itself: in the third case the error is that no stream was created at all, and it names
    // no device.
    auto started = manager->start_recording(c.microphone, c.system, false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().long_form(), c.error);
    EXPECT_EQ(host->opened(), c.opened);
  }
}

TEST_F(RecordingManagerTest, ReconnectionRebuildsOnlyTheStreamOfAPresentDeviceOfTheRightKind) {
  auto host = std::make_shared<FakeAudioHost>();
  host->add(audio_host::Flow::Capture, "USB Mic").add(audio_host::Flow::Render, "Speakers");
  host->add(audio_host::Flow::Render, "Desk");  // an output that shares no name with the microphone
  auto manager = make(host);
  ASSERT_TRUE(manager->start_recording(mic("USB Mic"), output("Speakers"), false));
  ASSERT_EQ(manager->stream_count(), 2u);
  // Keeping this pointer also keeps the old device object alive, so a new object cannot reuse its
  // address and the inequality checked later is meaningful.
  const auto first_system = manager->state()->get_system_device();

  struct Case {
    const char* what;
    std::string name;
    audio::MonitoredDeviceType type;
    // False is not an error: the call succeeded but found no such device of that kind, and the
    // existing streams go on.
    bool reconnected;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"a device that is not present", "Nowhere", audio::MonitoredDeviceType::Microphone, false, {}},
      {"an output is no microphone", "Speakers", audio::MonitoredDeviceType::Microphone, false, {}},
      {"a display name is not a device name", "Speakers (output)", audio::MonitoredDeviceType::SystemAudio, false, {}},
      {"the system device", "Speakers", audio::MonitoredDeviceType::SystemAudio, true, {"Speakers"}},
      {"the microphone", "USB Mic", audio::MonitoredDeviceType::Microphone, true, {"USB Mic"}},
  };
  // The cases share one manager and run in order, so the log of opened streams keeps growing from
  // case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Marks where this case begins in the log. The start opened two streams, the three refused
    // cases add none, the system device makes it three and the microphone four.
    const auto before = host->opened().size();
    auto r = manager->reconnect_device(c.name, c.type);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.reconnected);
    const auto opened = host->opened();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + static_cast<long>(before), opened.end()), c.opened)
        << "only the reconnected device's stream is opened again";
    // A rebuild replaces the old stream; were the old one kept, the count would rise to three.
    EXPECT_EQ(manager->stream_count(), 2u);
  }
  ASSERT_NE(manager->state()->get_system_device(), nullptr);
  EXPECT_NE(manager->state()->get_system_device(), first_system) << "the state holds the new device";
  EXPECT_EQ(manager->state()->get_system_device()->name, "Speakers");
  EXPECT_TRUE(errors_->seen().empty());

  // The microphone comes back unusable: the recording goes on with the
  // system audio alone and the interface is told.
  host->remove("USB Mic").add({{"usb", "USB Mic", audio_host::Flow::Capture}, std::nullopt, std::nullopt});
  auto failed = manager->reconnect_device("USB Mic", audio::MonitoredDeviceType::Microphone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().long_form(), "No compatible input configuration found for device: USB Mic");
  // The old microphone stream is let go although its replacement did not open, so the count falls
  // from two to one.
  EXPECT_EQ(manager->stream_count(), 1u);
  EXPECT_EQ(manager->state()->get_system_device()->name, "Speakers");
  EXPECT_EQ(errors_->seen(), std::vector<audio::AudioErrorKind>{audio::AudioErrorKind::StreamFailed});
  EXPECT_TRUE(manager->state()->is_recording());

  // When the devices cannot be listed the call returns an error, not false, because nothing is
  // known about whether the device is there.
  host->fail_enumeration();
  EXPECT_FALSE(manager->reconnect_device("Speakers", audio::MonitoredDeviceType::SystemAudio));
  EXPECT_EQ(manager->stream_count(), 1u) << "a failed enumeration touches no stream";
}

TEST_F(RecordingManagerTest, TranscriptUpdatesReachTheRunningRecordingOnly) {
  RecordingSlot slot;
  std::uint64_t recording = 0;
  // Builds a complete, valid update. It captures `recording` by reference, so each call carries
  // the id set last, and the malformed updates below differ from a valid one in a single field.
  auto update = [&recording](std::uint64_t sequence, std::string text) {
    return nlohmann::json{{"text", text},          {"timestamp", "00:01"}, {"source", "mixed"},
                          {"sequence_id", sequence}, {"chunk_start_time", 1.0}, {"is_partial", false},
                          {"confidence", 0.5},        {"audio_start_time", 1.0}, {"audio_end_time", 2.5},
                          {"duration", 1.5},          {"recording_id", recording}};
  };
  transcript_update_listener(slot, update(1, "nobody records this"));  // no recording: dropped

  auto host = std::make_shared<FakeAudioHost>();
  host->add(audio_host::Flow::Capture, "USB Mic");
  auto manager = make(host);
  manager->saver().set_meeting_name("Listener");
  ASSERT_TRUE(manager->start_recording(mic("USB Mic"), nullptr, false));
  // Taken before the manager moves into the slot, which then owns it. The lock on the slot lasts
  // only for the moving statement, so the listener can take it afterwards.
  RecordingManager* running = manager.get();
  *slot.manager.lock() = std::move(manager);

  // The task of an earlier recording, still running after its stop, must not
  // write into this one.
  recording = running->recording_id() - 1;
  transcript_update_listener(slot, update(9, "from the recording before"));
  recording = running->recording_id();
  transcript_update_listener(slot, update(1, "first words"));
  transcript_update_listener(slot, update(2, "second"));
  // The sequence number 1 was used before, so this text replaces the first segment and does not
  // add a third.
  transcript_update_listener(slot, update(1, "first words, corrected"));
  auto not_a_number = update(3, "bad");
  // The number as text: a field of the wrong type drops the update and is not converted.
  not_a_number["sequence_id"] = "3";
  transcript_update_listener(slot, not_a_number);
  auto missing = update(4, "bad");
  missing.erase("is_partial");
  transcript_update_listener(slot, missing);
  // Valid JSON but not an object, so it has no fields to look up.
  transcript_update_listener(slot, nlohmann::json("text"));
  auto no_recording = update(5, "bad");
  no_recording.erase("recording_id");
  transcript_update_listener(slot, no_recording);

  const auto segments = running->saver().get_transcript_segments();
  // Of the nine updates sent, three are accepted, with sequence numbers 1, 2 and 1, which leaves
  // two segments in sequence order.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].id, "seg_1");
  EXPECT_EQ(segments[0].text, "first words, corrected");
  EXPECT_EQ(segments[0].display_time, "00:01");
  EXPECT_DOUBLE_EQ(segments[0].audio_end_time, 2.5);
  EXPECT_DOUBLE_EQ(segments[0].duration, 1.5);
  EXPECT_FLOAT_EQ(segments[0].confidence, 0.5f);
  EXPECT_EQ(segments[1].id, "seg_2");
  EXPECT_TRUE(fs::exists(*running->saver().meeting_folder() / "transcripts.json"));

  // Takes the manager out of the slot, so it is destroyed at the end of the test with the slot's
  // lock no longer held, and before the runtime shuts down.
  std::unique_ptr<RecordingManager> taken = std::move(*slot.manager.lock());
}

// On the test sound server: the speakers' sink goes away in the middle of a
// recording and comes back; the monitor reports both in order, and the
// system audio is reconnected while the microphone keeps its stream.
TEST_F(RecordingManagerTest, OnTheSoundServerAnUnloadedSinkIsReportedAndReconnected) {
  using pelko::testing::PulseModule;
  // Held by pointer because the test unloads this sink and later replaces it with a new module of
  // the same name.
  auto speakers = std::make_unique<PulseModule>(PulseModule::null_sink("pelko_rc_speakers"));
  PulseModule mic_sink(PulseModule::null_sink("pelko_rc_micsink"));
  // Presents what is played into the null sink as a microphone, so no real device is needed.
  PulseModule mic_source(PulseModule::remapped_source("pelko_rc_micsink", "pelko_rc_mic"));
  ASSERT_TRUE(speakers->loaded() && mic_sink.loaded() && mic_source.loaded()) << "run inside scripts/with-test-services";
  auto host = audio_host::open_pulse_host();
  ASSERT_TRUE(host) << host.error().long_form();

  auto manager = make(*host);
  ASSERT_TRUE(manager->start_recording(mic("pelko_rc_mic"), output("pelko_rc_speakers"), false));
  ASSERT_EQ(manager->stream_count(), 2u);
  const auto microphone = manager->state()->get_microphone_device();

  // Waits until the monitor is waiting on the ticker, so that the first tick is not sent before it
  // listens.
  ticker_->await_waits(1);
  ticker_->tick();
  ASSERT_TRUE(speakers->unload());
  // The sink is absent for both ticks, yet the list below expects a single disconnection: the
  // monitor reports the change and not each look.
  ticker_->tick(2);
  speakers = std::make_unique<PulseModule>(PulseModule::null_sink("pelko_rc_speakers"));
  ASSERT_TRUE(speakers->loaded());
  ticker_->tick();

  // Other tests add and remove devices on the same server: only this
  // recording's device events are compared.
  std::vector<std::string> own;
  // Drains the queue to its end, keeping the order in which the events were raised.
  while (auto event = manager->poll_device_event()) {
    if (event->kind != audio::DeviceEvent::Kind::DeviceListChanged) own.push_back(to_json(*event).dump());
  }
  EXPECT_EQ(own, (std::vector<std::string>{
                     R"({"type":"DeviceDisconnected","device_name":"pelko_rc_speakers","device_type":"SystemAudio"})",
                     R"({"type":"DeviceReconnected","device_name":"pelko_rc_speakers","device_type":"SystemAudio"})"}));

  auto reconnected = manager->reconnect_device("pelko_rc_speakers", audio::MonitoredDeviceType::SystemAudio);
  ASSERT_TRUE(reconnected) << reconnected.error();
  EXPECT_TRUE(*reconnected);
  EXPECT_EQ(manager->stream_count(), 2u);
  EXPECT_EQ(manager->state()->get_system_device()->name, "pelko_rc_speakers");
  // Compares the pointers, not the names: a rebuilt microphone would have put a new device object
  // into the state.
  EXPECT_EQ(manager->state()->get_microphone_device(), microphone) << "the microphone stream was left alone";

  // Audio keeps arriving from the rebuilt streams.
  const auto sent = manager->state()->get_stats().chunks_sent;
  // Waits at most 100 times 50 ms, five seconds, and ends early once more than four further chunks
  // have arrived.
  for (int i = 0; i < 100 && manager->state()->get_stats().chunks_sent <= sent + 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(manager->state()->get_stats().chunks_sent, sent + 4);
}

// Waits (at most a minute) until `done` holds, looking every 50 ms.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the final pause, so a condition that came true during it still counts.
  return done();
}

// Counts the windows the pipeline mixed; hears no speech.
class CountingDetector : public audio::SpeechDetector {
 public:
  // The counter is shared because the pipeline owns the detector while the test reads the count,
  // and it is atomic because the two run on different threads.
  explicit CountingDetector(std::shared_ptr<std::atomic<std::size_t>> windows) : windows_(std::move(windows)) {}
  audio::vad::VadOutput process(std::span<const float>) override {
    ++*windows_;
    // An empty output reports no speech, so the count grows without segments being produced.
    return {};
  }
  Result<std::vector<audio::vad::SpeechSegment>> flush() override { return std::vector<audio::vad::SpeechSegment>{}; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> windows_;
};

// The sound server's host, whose loopback captures of an output are
// refused, as a sound server that does not allow recording what plays does.
class RefusingLoopbackHost final : public audio_host::Host {
 public:
  explicit RefusingLoopbackHost(std::shared_ptr<audio_host::Host> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  Result<std::vector<audio_host::Endpoint>> endpoints() override { return inner_->endpoints(); }
  Result<std::optional<audio_host::Endpoint>> default_endpoint(audio_host::Flow flow) override {
    return inner_->default_endpoint(flow);
  }
  Result<audio_host::StreamConfig> default_config(const audio_host::Endpoint& e) override {
    return inner_->default_config(e);
  }
  Result<std::vector<audio_host::SupportedRange>> supported_configs(const audio_host::Endpoint& e) override {
    return inner_->supported_configs(e);
  }
  Result<std::unique_ptr<audio_host::InputStream>> open_input(const audio_host::Endpoint& e,
                                                              const audio_host::StreamConfig& config,
                                                              audio_host::DataCallback on_data,
                                                              audio_host::ErrorCallback on_error) override {
    // Only the opening is refused: the output is still listed and its configuration can be read,
    // so the failure comes at the last step. Captures from a microphone pass through to the real
    // host.
    if (e.flow == audio_host::Flow::Render) return fail("Access denied to the monitor of " + e.name);
    return inner_->open_input(e, config, std::move(on_data), std::move(on_error));
  }

 private:
  std::shared_ptr<audio_host::Host> inner_;
};

// On the test sound server, a recording whose system audio cannot be
// opened: it records the microphone alone, tells the interface that system
// audio is not being captured, and its pipeline no longer waits for the
// system stream, so the microphone's windows are mixed as they fill.
TEST_F(RecordingManagerTest, ASystemStreamThatDoesNotOpenIsReportedAndNotWaitedFor) {
  using pelko::testing::PulseModule;
  PulseModule speakers(PulseModule::null_sink("pelko_ns_speakers"));
  PulseModule mic_sink(PulseModule::null_sink("pelko_ns_micsink"));
  PulseModule mic_source(PulseModule::remapped_source("pelko_ns_micsink", "pelko_ns_mic"));
  ASSERT_TRUE(speakers.loaded() && mic_sink.loaded() && mic_source.loaded()) << "run inside scripts/with-test-services";
  auto pulse = audio_host::open_pulse_host();
  ASSERT_TRUE(pulse) << pulse.error().long_form();
  auto host = std::make_shared<RefusingLoopbackHost>(*pulse);

  auto windows = std::make_shared<std::atomic<std::size_t>>(0);
  auto manager = make(host, [&](RecordingManager::Options& o) {
    // The manager makes its own detector through this function; the counter is captured by value,
    // so both sides hold the same one.
    o.speech_detector = [windows] { return std::make_unique<CountingDetector>(windows); };
  });
  // The start succeeds although one of the two streams fails, because the microphone alone is
  // enough to record.
  ASSERT_TRUE(manager->start_recording(mic("pelko_ns_mic"), output("pelko_ns_speakers"), false));
  EXPECT_EQ(manager->stream_count(), 1u);
  const auto notice = manager->system_audio_notice();
  ASSERT_TRUE(notice) << "the interface is not told";
  EXPECT_TRUE(notice->starts_with("System audio is not being captured: ")) << *notice;
  // The notice carries the host's own reason after the fixed beginning, so the user can see which
  // device was refused and why.
  EXPECT_NE(notice->find("Access denied to the monitor of pelko_ns_speakers"), std::string::npos) << *notice;
  const auto& state = *manager->state();
  EXPECT_FALSE(state.is_capturing(audio::DeviceType::System));
  EXPECT_TRUE(state.is_capturing(audio::DeviceType::Microphone));

  // Windows are mixed only if the pipeline has stopped expecting system audio; otherwise it would
  // hold the microphone's samples back for a stream that never delivers.
  ASSERT_TRUE(eventually([&] { return windows->load() >= 2; })) << "the microphone's windows are not mixed";
  manager->stop_streams_with_flush();
  EXPECT_EQ(manager->stream_count(), 0u);
}

// The server the recording runs on is killed in the middle of it and started
// again: while none answers the interface hears so and the state says a
// reconnection is under way; once it is back the same recording captures
// again from both devices, and the device events tell both ways.
TEST_F(RecordingManagerTest, AfterTheSoundServerRestartsTheSameRecordingCapturesAgain) {
  pelko::testing::TempDir dir("pelko-own-pulse");
  // A server of the test's own, since killing the shared one would break the tests running beside
  // this one.
  pelko::testing::OwnSoundServer server(
      dir.path(), {"module-null-sink sink_name=rs_speakers sink_properties=device.description=rs_speakers",
                   "module-null-sink sink_name=rs_micsink sink_properties=device.description=rs_micsink",
                   "module-remap-source master=rs_micsink.monitor source_name=rs_mic "
                   "source_properties=device.description=rs_mic"});
  ASSERT_TRUE(server.start()) << "pulseaudio did not start";
  auto shared = std::make_shared<audio::SharedAudioHost>(server.address());
  auto host = shared->get();
  ASSERT_TRUE(host) << host.error().long_form();

  struct Events {
    std::mutex mu;
    std::vector<std::string> sent;
  };
  // Shared with the emit function, which may be called from another thread while the test reads,
  // hence the mutex inside.
  auto events = std::make_shared<Events>();
  auto manager = make(*host, [&](RecordingManager::Options& o) {
    // Recovery asks here for a host each time it tries to connect; the one given to make() belongs
    // to the server that is about to be killed.
    o.connect = [shared] { return shared->get(); };
    // Short retries bring the recovery well within the minute that eventually() allows.
    o.recovery.first_retry = 20ms;
    o.recovery.longest_retry = 200ms;
    o.emit = [events](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
      std::lock_guard lock(events->mu);
      events->sent.push_back(std::string(event) + ": " + payload.dump());
      return {};
    };
  });
  ASSERT_TRUE(manager->start_recording(mic("rs_mic"), output("rs_speakers"), false));
  ASSERT_EQ(manager->stream_count(), 2u);
  const auto& state = *manager->state();
  // Audio must be flowing before the kill, or the test would not show that a running recording was
  // interrupted.
  ASSERT_TRUE(eventually([&] { return state.get_stats().chunks_sent > 4; })) << "no audio before the restart";

  server.stop();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(events->mu);
    return !events->sent.empty();
  })) << "the interface was not told";
  {
    std::lock_guard lock(events->mu);
    // Both streams died with the server, but the interface is told once and not once for each
    // stream.
    EXPECT_EQ(events->sent, std::vector<std::string>{R"(recording-error: "the sound server is not running")"});
  }
  EXPECT_TRUE(state.is_reconnecting());
  ASSERT_TRUE(state.get_disconnected_device());
  // Two devices were lost and this call names one of them, the microphone.
  EXPECT_EQ(state.get_disconnected_device()->first->name, "rs_mic");
  EXPECT_EQ(manager->stream_count(), 0u) << "the dead streams are let go";

  ASSERT_TRUE(server.start());
  // The end of the reconnecting state is the signal that the streams are back, so the counts below
  // are read after it.
  ASSERT_TRUE(eventually([&] { return !state.is_reconnecting(); })) << "the streams did not come back";
  EXPECT_EQ(manager->stream_count(), 2u);
  EXPECT_TRUE(state.is_recording());
  // Counted anew after the recovery, so chunks from before the kill cannot satisfy the next check.
  const auto sent = state.get_stats().chunks_sent;
  EXPECT_TRUE(eventually([&] { return state.get_stats().chunks_sent > sent + 4; })) << "no audio after the restart";
  // Asks the server itself, so the manager's own stream count is confirmed from the other side.
  EXPECT_EQ(server.pelko_recording_streams(), 2u) << "both devices record from the new server";

  std::vector<std::string> device_events;
  while (auto event = manager->poll_device_event()) {
    if (event->kind != audio::DeviceEvent::Kind::DeviceListChanged) device_events.push_back(to_json(*event).dump());
  }
  // The order matters as well: both losses come before both returns, with the microphone ahead of
  // the speakers each time.
  EXPECT_EQ(device_events,
            (std::vector<std::string>{
                R"({"type":"DeviceDisconnected","device_name":"rs_mic","device_type":"Microphone"})",
                R"({"type":"DeviceDisconnected","device_name":"rs_speakers","device_type":"SystemAudio"})",
                R"({"type":"DeviceReconnected","device_name":"rs_mic","device_type":"Microphone"})",
                R"({"type":"DeviceReconnected","device_name":"rs_speakers","device_type":"SystemAudio"})"}));
  // The stop takes the recovery down with the streams.
  manager->stop_streams_with_flush();
  EXPECT_EQ(manager->stream_count(), 0u);
}

}  // namespace
}  // namespace pelko::recording
