// The start commands and bodies in process, on a scripted audio host: the
// refusals (each leaves nothing behind and uses the ticket up), the choice of
// devices from the preferences and the system's defaults, and what a
// successful start leaves in the recording slot.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/recording_commands.hpp"
#include "recording/recording_completions.hpp"
#include "recording/recording_preferences.hpp"
#include "recording_session.hpp"

namespace pelko::recording {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelko::testing::FakeAudioHost;
using Opt = std::optional<std::string>;

constexpr const char* kConsentRequired =
    "RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.";

// The "recording-started" payload.
json started_payload(const std::string& message, const std::string& microphone, const std::string& system) {
  // The inner braces hold two strings rather than two key and value pairs, so nlohmann makes an
  // array of them, with the microphone first: ["Default Microphone","Default System Audio"].
  return json{{"message", message}, {"devices", {microphone, system}}, {"workers", 3}};
}

// Swaps some hooks of the base services for counting or scripted ones, so a test can tell how far
// a start got. The members are shared by all starts within one test, and the counters grow until a
// test resets them.
class RecordingStart : public testing::RecordingSession {
 public:
  RecordingServices services() {
    RecordingServices s = RecordingSession::services();
    // The count goes up before the scripted failure is looked at, so a refused check counts too.
    // This lets the refusal table tell refusals before the model check from those at or after it.
    s.validate_model = [this]() -> CommandOutcome {
      ++model_checks_;
      if (model_failure_) return fail(*model_failure_);
      return {};
    };
    // The future is ready before it is returned, so code that waits for the transcription does not
    // block. The shared state outlives the promise, which has already been fulfilled when it is
    // destroyed.
    s.start_transcription = [](std::shared_ptr<audio::AudioChunkChannel>, std::uint64_t, std::stop_token) {
      std::promise<void> done;
      done.set_value();
      return done.get_future();
    };
    s.refresh_tray = [this] { ++tray_refreshes_; };
    s.notify_started = [this](const Opt&) -> CommandOutcome {
      ++notifications_;
      return {};
    };
    return s;
  }

  // Issued for the same workspace and user that the tests later pass to consume(), so a rejection
  // there cannot come from a different owner.
  std::string ticket() { return *consent_.issue(LOCAL_WORKSPACE_ID, LOCAL_USER_ID, consent_.now()); }
  // Starts from the defaults on each call, so std::nullopt clears a device saved by an earlier
  // call. A failed ASSERT_TRUE here returns from this helper only; the calling test goes on.
  void prefer(Opt microphone, Opt system) {
    auto p = default_recording_preferences();
    p.auto_save = false;
    p.preferred_mic_device = std::move(microphone);
    p.preferred_system_device = std::move(system);
    ASSERT_TRUE(save_recording_preferences(dir_.path() / "config", p));
  }
  bool recording_left_behind() {
    auto& g = *slot_;
    return g.is_recording || *g.manager.lock() != nullptr;
  }

  RecordingConsentTicketState consent_;
  std::optional<std::string> model_failure_;
  int model_checks_ = 0;
  int tray_refreshes_ = 0;
  int notifications_ = 0;
};

TEST_F(RecordingStart, RefusalsLeaveNothingBehindAndUseTheTicketUp) {
  // An empty arrange means nothing needs preparing. The error is compared as a whole, and
  // model_checked says whether the refusal comes only once the model check has run.
  struct Case {
    const char* what;
    std::function<void(RecordingStart&)> arrange;
    std::function<CommandOutcome(RecordingStart&, const std::string& ticket)> start;
    std::string error;
    bool model_checked;
  };
  // Captures the two names by value, because the returned function is kept in the table and runs
  // long after this call has ended. Passing {} for a name means that no device was given.
  auto with_meeting = [](Opt mic, Opt sys) {
    return [=](RecordingStart& t, const std::string& ticket) {
      return start_recording_with_devices_and_meeting(t.services(), t.consent_, ticket, mic, sys, Opt("Standup"));
    };
  };
  const std::string no_input = "No default input device found";
  // The rows follow the order of the checks: the first three are refused because of the slot's
  // state, before the model is looked at, and the remaining ones reach the model check.
  const std::vector<Case> cases = {
      {"a recording runs", [](RecordingStart& t) { t.slot_->is_recording = true; }, with_meeting({}, {}),
       "Recording already in progress", false},
      {"a stop runs", [](RecordingStart& t) { t.slot_->shutdown_in_progress = true; }, with_meeting({}, {}),
       "Recording already in progress", false},
      {"an earlier recording is not saved yet",
       [](RecordingStart& t) { (void)t.slot_->completions.issue(std::nullopt, AuthContext::local()); },
       with_meeting({}, {}), std::string(kPreviousRecordingStillSaving), false},
      {"the model is not ready", [](RecordingStart& t) { t.model_failure_ = "No Whisper models are available."; },
       with_meeting({}, {}), "No Whisper models are available.", true},
      {"a microphone name without its kind", {}, with_meeting("Desk", {}),
       "Invalid microphone device 'Desk': Device type (input/output) not specified in the name", true},
      {"a system name without its kind", {}, with_meeting("USB Mic (input)", "Speakers"),
       "Invalid system device 'Speakers': Device type (input/output) not specified in the name", true},
      {"no default microphone", [](RecordingStart& t) { t.host_->remove("USB Mic"); }, with_meeting({}, {}),
       "No microphone device available: " + no_input, true},
      {"a malformed preference and no default microphone",
       [](RecordingStart& t) {
         // The name lacks a kind such as "(input)", so the start turns to the default microphone.
         // That one is removed next, which is why the expected error names both the preference and
         // the missing default.
         t.prefer("Broken", std::nullopt);
         t.host_->remove("USB Mic");
       },
       with_meeting({}, {}),
       "No microphone device available. Preferred device 'Broken' not found, and default microphone unavailable: " +
           no_input,
       true},
      {"a preferred microphone that is not connected", [](RecordingStart& t) { t.prefer("Gone Mic (input)", {}); },
       with_meeting({}, {}), "Failed to start recording: Device not found or no compatible configuration available: Gone Mic",
       true},
      {"start_recording without devices wraps the manager's text twice", {},
       [](RecordingStart& t, const std::string& ticket) {
         // The manager's error already begins with "Failed to start recording: " and this command
         // puts the same words in front again, so the expected text has them twice.
         return start_recording(t.services(), t.consent_, ticket, {}, {}, {});
       },
       "Failed to start recording: Failed to start recording: No audio streams could be created", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases may remove devices, so each gets a new host. SetUp is then called by hand, in addition
    // to the call gtest makes before the test body.
    host_ = std::make_shared<FakeAudioHost>();
    SetUp();
    // Calling an empty std::function would throw std::bad_function_call, and several rows have no
    // arrangement.
    if (c.arrange) c.arrange(*this);
    // The base class's SetUp cannot reach this counter, so it is cleared by hand; otherwise checks
    // from earlier cases would count for this one.
    model_checks_ = 0;
    const std::string presented = ticket();
    auto r = c.start(*this, presented);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(model_checks_ > 0, c.model_checked);
    // The refused start must have consumed the ticket itself: the same ticket for the same owner
    // is now unknown. This holds even for the cases refused before the model check.
    EXPECT_EQ(consent_.consume(presented, LOCAL_WORKSPACE_ID, LOCAL_USER_ID, consent_.now()).error(),
              ConsentTicketRejection::Missing)
        << "the ticket is used up";
    // Undo the arrangement.
    slot_->is_recording = false;
    slot_->shutdown_in_progress = false;
    // Only the case that issued a completion finds one here. Abandoning it takes its token, so the
    // pending entry is looked up first.
    if (auto pending = slot_->completions.get_pending(AuthContext::local()))
      slot_->completions.abandon(AuthContext::local(), pending->completion_token);
    // Like the counter, this belongs to the derived fixture and survives SetUp. Left set, it would
    // make the later cases fail with the model's text instead of their own.
    model_failure_.reset();
    prefer(std::nullopt, std::nullopt);
    EXPECT_FALSE(recording_left_behind());
    std::error_code ec;
    // With the error code passed in, a missing recordings folder gives the end iterator instead of
    // an exception, so the loop simply has nothing to visit.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "recordings", ec))
      if (e.path().filename() == "metadata.json") ADD_FAILURE() << "a failed start left " << e.path();
  }
  EXPECT_EQ(events("recording-started").size(), 0u);
  // Checked once for all cases together: only the model refusal may send this event, so the list
  // has exactly one entry.
  EXPECT_EQ(events("transcription-error"),
            std::vector<json>{json({{"error", "No Whisper models are available."},
                                    {"userMessage", std::string(kModelNotReadyUserMessage)},
                                    {"actionable", false}})});
}

TEST_F(RecordingStart, DefaultDevicesFollowThePreferencesAndAMissingOutputMeansMicrophoneOnly) {
  // The microphone preference can be used, but the system one has no kind and the default output
  // is removed below. A missing output only drops the system stream, whereas a missing microphone
  // refuses the start.
  prefer("USB Mic (input)", "speakers-without-kind");
  host_->remove("Speakers");
  const std::string presented = ticket();
  ASSERT_TRUE(start_recording_with_devices_and_meeting(services(), consent_, presented, {}, {}, {}));

  // The payload carries general labels because the command named no devices, although the state
  // checked below knows the microphone as "USB Mic".
  EXPECT_EQ(events("recording-started"),
            std::vector<json>{started_payload("Recording started successfully with parallel processing", "Default Microphone", "Default System Audio")});
  auto& g = *slot_;
  EXPECT_TRUE(g.is_recording);
  EXPECT_EQ(*g.transcript_update_listener.lock(), std::optional<std::uint64_t>(7));
  EXPECT_TRUE(g.transcription_task.lock()->has_value());
  EXPECT_EQ(tray_refreshes_, 1);
  EXPECT_EQ(notifications_, 1);
  {
    // The block limits how long the manager stays locked, so the second start below does not run
    // while the test holds it.
    auto manager = g.manager.lock();
    ASSERT_NE(*manager, nullptr);
    EXPECT_EQ((*manager)->stream_count(), 1u);
    EXPECT_EQ((*manager)->state()->get_microphone_device()->name, "USB Mic");
    EXPECT_EQ((*manager)->state()->get_system_device(), nullptr);
    const auto name = (*manager)->saver().meeting_name().value_or("");
    // The time of the start is not fixed, so only the prefix and the length are compared: 8
    // characters for "Meeting " and 19 for the date and time.
    EXPECT_TRUE(name.starts_with("Meeting ") && name.size() == std::string("Meeting 2025-03-07_14-05-09").size()) << name;
  }

  // A second start while this one runs: refused, and its ticket is gone too.
  const std::string second = ticket();
  auto again = start_recording(services(), consent_, second, Opt("USB Mic (input)"), {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Recording already in progress");
  EXPECT_EQ(consent_.consume(second, LOCAL_WORKSPACE_ID, LOCAL_USER_ID, consent_.now()).error(),
            ConsentTicketRejection::Missing);
  EXPECT_EQ(events("recording-started").size(), 1u);
}

TEST_F(RecordingStart, GivenDevicesMayLeaveTheMicrophoneOutAndAnEmptyMeetingNameStaysEmpty) {
  // Naming just the system device means the microphone stays out: the default one is not filled
  // in, unlike a start with no devices at all.
  ASSERT_TRUE(start_recording_with_devices_and_meeting(services(), consent_, ticket(), {}, Opt("Speakers (output)"),
                                                       Opt("")));
  EXPECT_EQ(events("recording-started"),
            std::vector<json>{started_payload("Recording started with custom devices and parallel processing", "Default Microphone", "Speakers (output)")});
  auto manager = slot_->manager.lock();
  ASSERT_NE(*manager, nullptr);
  EXPECT_EQ((*manager)->state()->get_microphone_device(), nullptr);
  EXPECT_EQ((*manager)->state()->get_system_device()->name, "Speakers");
  // An empty string differs from std::nullopt here: it is kept as given, while a missing name is
  // replaced by a generated one.
  EXPECT_EQ((*manager)->saver().meeting_name(), std::optional<std::string>(""));
}

// A system device whose stream cannot be opened: the recording starts with
// the microphone, and after the start (which clears the page's recording
// problems) the interface hears that system audio is not being captured.
TEST_F(RecordingStart, ASystemDeviceThatDoesNotOpenIsReportedAfterTheStart) {
  // Unlike a removed device, this one is on the host's list and can be made the default; opening
  // it is what fails.
  host_->add({{"gone", "Gone Speakers", audio_host::Flow::Render}, std::nullopt, std::nullopt});
  host_->set_default(audio_host::Flow::Render, "Gone Speakers");
  ASSERT_TRUE(start_recording_with_devices_and_meeting(services(), consent_, ticket(), Opt("USB Mic (input)"),
                                                       Opt("Gone Speakers (output)"), {}));
  // Both kinds of event are gathered from the one list of all events, because events() picks a
  // single name and could not show which came first.
  std::vector<std::string> seen;
  for (const auto& e : all_events()) {
    const std::string name = e.at("event").get<std::string>();
    if (name == "recording-started") seen.push_back(name);
    if (name == "recording-error") seen.push_back(name + ": " + e.at("payload").get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "recording-started",
                      "recording-error: System audio is not being captured: Device not found or no compatible "
                      "configuration available: Gone Speakers"}));
  auto manager = slot_->manager.lock();
  ASSERT_NE(*manager, nullptr);
  EXPECT_EQ((*manager)->stream_count(), 1u);
  EXPECT_FALSE((*manager)->state()->is_capturing(audio::DeviceType::System));
}

TEST(RecordingDefaults, DefaultDevicesAndMeetingName) {
  FakeAudioHost host;
  EXPECT_EQ(default_input_device(host).error().message(), "No default input device found");
  EXPECT_EQ(default_output_device(host).error().message(), "No default output device found");
  host.add(audio_host::Flow::Capture, "Mic").add(audio_host::Flow::Render, "Out");
  host.set_default(audio_host::Flow::Capture, "Mic").set_default(audio_host::Flow::Render, "Out");
  EXPECT_EQ(*default_input_device(host), (audio::AudioDevice{"Mic", audio::DeviceType::Microphone}));
  EXPECT_EQ(*default_output_device(host), (audio::AudioDevice{"Out", audio::DeviceType::System}));

  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. With tm_isdst at -1 mktime works
  // out daylight saving itself, and the name shows the same local time in whichever zone the test
  // runs.
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  EXPECT_EQ(default_meeting_name(std::chrono::system_clock::from_time_t(std::mktime(&local))),
            "Meeting 2025-03-07_14-05-09");
}

}  // namespace
}  // namespace pelko::recording
