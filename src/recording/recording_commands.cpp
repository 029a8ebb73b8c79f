/*
 * Brings up one recording at a time. The ticket-taking commands pass the consent gate first; every
 * path then ends in start_body, which refuses overlaps, checks FFmpeg and the model, settles the
 * devices, and starts a RecordingManager before publishing it in the shared session. Until that
 * manager has started, a failure returns with the session untouched. The audio-operation lock is
 * held from the overlap check until is_recording is set, so two starts cannot both pass the check.
 * Transcription, the transcript listener and the events come after that.
 */
#include "recording/recording_commands.hpp"

#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "audio/devices/discovery.hpp"
#include "recording/recording_completions.hpp"
#include "recording/recording_preferences.hpp"
#include "audio/stream.hpp"
#include "platform/base/log.hpp"
#include "common/context.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::recording_commands");

using Json = nlohmann::ordered_json;

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. For "é",
// stored as C3 A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the result is 1. It
// counts code points, not visible characters: a letter followed by a combining accent gives 2.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A preference's name in its debug form: Some("name") or None.
std::string debug_form(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", log::untrusted(*name)) : std::string("None");
}

// Turns a missing sink into an ordinary error, since calling an empty std::function would throw.
// Callers for whom the event is a mere notice discard the result; the "recording-started" event is
// the one whose failure start_body returns.
Status emit(const RecordingServices& s, std::string_view event, const Json& payload) {
  if (!s.emit) return fail("no event sink");
  return s.emit(event, payload);
}

// Which body runs: they differ in their log lines, in where the devices come
// from and in the "recording-started" payload.
enum class Body { DefaultDevices, GivenDevices };

// Steps up to the model check, under the audio-operation lock; the refusal text.
std::optional<std::string> refuse_overlap(const RecordingServices& s) {
  // The caller must hold the audio-operation lock until it has set is_recording; otherwise a
  // second start could read false here while the first is still opening its devices.
  auto& g = *s.session;
  const bool recording = g.is_recording.load();
  kLog.info("🔍 IS_RECORDING state check: {}", recording);
  if (recording) return std::string(kRecordingAlreadyInProgress);
  // A shutdown in progress is reported with the same text as a running recording, so callers
  // cannot tell the two apart by the message.
  if (g.shutdown_in_progress.load()) return std::string(kRecordingAlreadyInProgress);
  if (g.completions.has_pending()) return std::string(kPreviousRecordingStillSaving);
  return std::nullopt;
}

CommandOutcome check_model(const RecordingServices& s) {
  kLog.info("🔍 Validating transcription model availability before starting recording...");
  // An unset check counts as passed, because a default-constructed CommandOutcome is a success.
  CommandOutcome valid = s.validate_model ? s.validate_model() : CommandOutcome{};
  if (!valid) {
    // The failure goes out twice: as an event carrying both the technical text and one worded for
    // the user, and as the returned error. The event's own result is dropped so that a missing
    // sink cannot hide the model's error.
    kLog.error("Model validation failed: {}", valid.error());
    (void)emit(
        s, "transcription-error",
        Json{{"error", valid.error().message()}, {"userMessage", kModelNotReadyUserMessage}, {"actionable", false}});
    return fail(valid.error());
  }
  kLog.info("✅ Transcription model validation passed");
  return {};
}

using SharedDevice = std::shared_ptr<const audio::AudioDevice>;

// The microphone of the default-devices body.
Result<SharedDevice> choose_microphone(audio_host::Host& host, const std::optional<std::string>& preferred) {
  // The flag only chooses the wording of the failure. It must be true only when `preferred` holds
  // a name, since that branch dereferences it; the call for a missing preference therefore passes
  // false.
  auto use_default = [&](bool after_preference) -> Result<SharedDevice> {
    auto device = default_input_device(host);
    if (!device) {
      if (!after_preference) {
        kLog.error("❌ No default microphone available");
        return fail(fmt::format("No microphone device available: {}", device.error()));
      }
      kLog.error("❌ No microphone available (preferred and default both failed)");
      return fail(fmt::format(
          "No microphone device available. Preferred device '{}' not found, and default microphone unavailable: {}",
          *preferred, device.error()));
    }
    kLog.info("✅ Using default microphone: '{}'", log::untrusted(device->name));
    return std::make_shared<const audio::AudioDevice>(std::move(*device));
  };
  if (!preferred) {
    kLog.info("🎤 No microphone preference set, using system default");
    return use_default(false);
  }
  kLog.info("🎤 Attempting to use preferred microphone: '{}'", log::untrusted(*preferred));
  // The host is asked only for the default device. A preferred name that from_display_name accepts
  // is returned without a lookup here, and one it rejects leads to the default instead of an
  // error.
  if (auto parsed = audio::AudioDevice::from_display_name(*preferred)) {
    kLog.info("✅ Using preferred microphone: '{}'", log::untrusted(parsed->name));
    return std::make_shared<const audio::AudioDevice>(std::move(*parsed));
  }
  kLog.warn("⚠️ Preferred microphone is unavailable; using system default");
  kLog.warn("   Falling back to system default microphone...");
  return use_default(true);
}

// The output device of the default-devices body; none means microphone only.
SharedDevice choose_system_device(audio_host::Host& host, const std::optional<std::string>& preferred) {
  // Unlike the microphone's counterpart this cannot fail: with no output device it logs a warning
  // and returns a null pointer, which start_body hands to the manager as "no system audio".
  auto use_default = [&](bool after_preference) -> SharedDevice {
    auto device = default_output_device(host);
    if (!device) {
      if (after_preference)
        kLog.warn("⚠️ No system audio available (preferred and default both failed): {}", device.error());
      else
        kLog.warn("⚠️ No default system audio available: {}", device.error());
      kLog.warn("   Recording will continue with microphone only");
      return nullptr;
    }
    kLog.info("✅ Using default system audio: '{}'", log::untrusted(device->name));
    return std::make_shared<const audio::AudioDevice>(std::move(*device));
  };
  if (!preferred) {
    kLog.info("🔊 No system audio preference set, using system default");
    return use_default(false);
  }
  kLog.info("🔊 Attempting to use preferred system audio: '{}'", log::untrusted(*preferred));
  if (auto parsed = audio::AudioDevice::from_display_name(*preferred)) {
    kLog.info("✅ Using preferred system audio: '{}'", log::untrusted(parsed->name));
    return std::make_shared<const audio::AudioDevice>(std::move(*parsed));
  }
  kLog.warn("⚠️ Preferred system audio is unavailable; using system default");
  kLog.warn("   Falling back to system default...");
  return use_default(true);
}

// An absent name is a success holding a null pointer, so the start goes on without that side; only
// a name that does not parse is an error. `what` names the side in the text, as in "Invalid
// microphone device 'X': ...".
Result<SharedDevice> given_device(const std::optional<std::string>& name, const char* what) {
  if (!name) return SharedDevice{};
  auto parsed = audio::AudioDevice::from_display_name(*name);
  if (!parsed) return fail(fmt::format("Invalid {} device '{}': {}", what, *name, parsed.error()));
  return std::make_shared<const audio::AudioDevice>(std::move(*parsed));
}

CommandOutcome start_body(const RecordingServices& s, Body body, const std::optional<std::string>& microphone_name,
                          const std::optional<std::string>& system_name, const std::optional<std::string>& meeting_name) {
  const bool given = body == Body::GivenDevices;
  // Only the title's presence and length are logged, never its text.
  const std::size_t title_chars = meeting_name ? char_count(*meeting_name) : 0;
  if (given) {
    kLog.info(
        "Starting recording with specific devices (microphone_selected={}, system_audio_selected={}, "
        "meeting_title_present={}, meeting_title_chars={})",
        microphone_name.has_value(), system_name.has_value(), meeting_name.has_value(), title_chars);
  } else {
    kLog.info("Starting recording with default devices (meeting_title_present={}, meeting_title_chars={})",
              meeting_name.has_value(), title_chars);
  }

  // Taken before the overlap check and released only after is_recording is set. A start that gets
  // the lock next therefore finds the flag true and is refused.
  auto audio_lock = audio::lock_audio_operation();
  if (auto refusal = refuse_overlap(s)) return fail(std::move(*refusal));
  // Before the model: without FFmpeg no model makes the recording savable.
  if (auto refusal = s.check_ffmpeg ? s.check_ffmpeg() : std::nullopt) return fail(std::move(*refusal));
  if (auto valid = check_model(s); !valid) return valid;
  if (!given) kLog.info("🚀 Starting async recording initialization");

  // A missing host source is made into the same kind of error as a failed connection, so the one
  // check below handles both and the text reads "Failed to start recording: no audio host".
  auto host = s.host ? s.host() : Result<std::shared_ptr<audio_host::Host>>(fail("no audio host"));
  if (!host) return fail(fmt::format("Failed to start recording: {}", host.error()));

  SharedDevice microphone, system;
  if (given) {
    auto mic = given_device(microphone_name, "microphone");
    if (!mic) return fail(mic.error());
    auto sys = given_device(system_name, "system");
    if (!sys) return fail(sys.error());
    microphone = std::move(*mic);
    system = std::move(*sys);
    kLog.info("🚀 Starting async recording initialization with custom devices");
  }

  // Works on a copy: the services are const and serve later starts too, so this recording's
  // runtime, host and sinks must not be written into them.
  RecordingManager::Options options = s.manager;
  options.runtime = s.runtime;
  options.host = *host;
  // The same source of hosts serves the recording again after the sound
  // server restarted.
  options.connect = s.host;
  options.emit = s.emit;
  // The manager stays local until it has started. An early return below destroys it and leaves the
  // slot with whatever it held before.
  auto manager = std::make_unique<RecordingManager>(std::move(options));

  // Loaded for both bodies, since auto_save is needed even when the devices were given; the
  // preferred device names are used only by the default-devices body.
  const RecordingPreferences preferences = load_recording_preferences(s.config_dir);
  if (given) {
    kLog.info("📋 Loaded recording preferences: auto_save={}", preferences.auto_save);
  } else {
    kLog.info("📋 Loaded recording preferences: auto_save={}, preferred_mic={}, preferred_system={}",
              preferences.auto_save, debug_form(preferences.preferred_mic_device),
              debug_form(preferences.preferred_system_device));
    auto mic = choose_microphone(**host, preferences.preferred_mic_device);
    if (!mic) return fail(mic.error());
    microphone = std::move(*mic);
    system = choose_system_device(**host, preferences.preferred_system_device);
  }

  // The name, the event sink and the error callback are all set before start_recording, so that an
  // error raised during the start already finds its callback. Only an absent name is replaced by a
  // generated one; an empty string counts as given.
  manager->saver().set_meeting_name(meeting_name ? *meeting_name
                                                 : default_meeting_name(std::chrono::system_clock::now()));
  manager->saver().set_event_sink(s.emit);
  // The sink is captured by value because the callback outlives this call, and with it possibly
  // the services `s` refers to.
  manager->state()->set_error_callback(
      [emit = s.emit](audio::AudioErrorKind kind, std::optional<audio::DeviceType> device) {
        if (emit) (void)emit("recording-error", Json(user_message(kind, device)));
      });

  auto segments = manager->start_recording(microphone, system, preferences.auto_save);
  if (!segments) return fail(fmt::format("Failed to start recording: {}", segments.error()));

  // The id and the notice, like the recorded device's name below, must be read before the manager
  // is moved into the slot; after that move the local pointer is null.
  const std::uint64_t recording_id = manager->recording_id();
  const auto system_notice = manager->system_audio_notice();
  // A system device asked for by name that matched nothing records the default
  // output (a headset unplugged must not stop the meeting): the event names
  // the device really recorded, and the user is told of the swap.
  std::optional<std::string> recorded_system = given && system_name ? system_name : std::nullopt;
  std::optional<std::string> fallback_notice;
  if (recorded_system) {
    const auto recorded = manager->system_device_recorded();
    const auto asked = audio::AudioDevice::from_display_name(*recorded_system);
    // The requested name is parsed and rebuilt as a system device so that both sides of the
    // comparison have the same display form. Asked for "Headset (output)" while "Speakers
    // (output)" is recorded, the two differ: the notice names both, and the event then carries
    // "Speakers (output)". When no recorded name is known, nothing is reported as swapped.
    if (recorded && asked && audio::AudioDevice{asked->name, audio::DeviceType::System}.display_name() != *recorded) {
      fallback_notice = fmt::format("{} was not found, so the system audio is recorded from {}", *recorded_system, *recorded);
      recorded_system = recorded;
    }
  }
  auto& g = *s.session;
  std::unique_ptr<RecordingManager> replaced;
  {
    // The previous manager is only swapped out inside this block and destroyed after it, so its
    // destructor does not run while the slot is locked and others wait for it.
    auto slot = g.manager.lock();
    replaced = std::exchange(*slot, std::move(manager));
  }
  replaced.reset();

  kLog.info("🔍 Setting IS_RECORDING to true and resetting SPEECH_DETECTED_EMITTED");
  // Set after the slot is filled, so code that sees true can find the manager there, and before
  // the unlock, so the next start is refused.
  g.is_recording.store(true);
  audio_lock.unlock();
  // Cleared before the transcription below starts, so that this recording's task does not meet the
  // value the previous one left.
  g.speech_detected_emitted.store(false);
  kLog.info("🔍 SPEECH_DETECTED_EMITTED reset to: {}", g.speech_detected_emitted.load());

  if (s.start_transcription) {
    // The token is taken from the handle's own stop source before the handle moves into the
    // session. Moving a stop source keeps its shared state, so a stop requested later through the
    // stored handle still reaches this task.
    TranscriptionTaskHandle task;
    task.done = s.start_transcription(std::move(*segments), recording_id, task.stop.get_token());
    *g.transcription_task.lock() = std::move(task);
  }
  if (s.listen_transcript_updates) {
    // The returned id is stored even when it is none, so an id from an earlier recording does not
    // linger in the session.
    auto id = s.listen_transcript_updates();
    *g.transcript_update_listener.lock() = id;
  }
  kLog.info("✅ Transcript-update event listener registered for history persistence");

  // With default devices both entries are the fixed labels, not the names of the devices chosen
  // above; real names appear only for devices that were given.
  const Json payload{
      {"message", given ? "Recording started with custom devices and parallel processing"
                        : "Recording started successfully with parallel processing"},
      {"devices", Json::array({given && microphone_name ? *microphone_name : "Default Microphone",
                               recorded_system ? *recorded_system : "Default System Audio"})},
      {"workers", 3},
  };
  if (auto sent = emit(s, "recording-started", payload); !sent) return fail(sent.error().long_form());
  // After the start, which clears the page's recording problems.
  if (system_notice) (void)emit(s, "recording-error", Json(*system_notice));
  if (fallback_notice) (void)emit(s, "recording-error", Json(*fallback_notice));

  // Comes after is_recording is set, so a tray that reads the session shows the running recording.
  if (s.refresh_tray) s.refresh_tray();
  kLog.info("{}", given ? "✅ Recording started with custom devices using async-first approach"
                        : "✅ Recording started successfully with async-first approach");
  return {};
}

// Returns nothing on purpose: the recording already runs, so a notification that fails is logged
// and does not turn the start into a failure.
void notify_started(const RecordingServices& s, const std::optional<std::string>& meeting_name, bool log_success) {
  if (!s.notify_started) return;
  if (auto shown = s.notify_started(meeting_name); !shown) {
    kLog.error("Failed to show recording started notification: {}", shown.error());
  } else if (log_success) {
    kLog.info("Successfully showed recording started notification");
  }
}

// Called first by the three commands that take a ticket. start_recording_from_command and the
// starters below it do not run this gate.
CommandOutcome consent(RecordingConsentTicketState& state, std::string_view ticket) {
  return require_recording_consent(state, ticket, resolve_auth_context());
}

}  // namespace

// Goes straight to the given-devices body, so a name left out means that side is not recorded,
// even when both are missing; it does not fall back to the defaults as
// start_recording_from_command does.
CommandOutcome start_recording(const RecordingServices& services, RecordingConsentTicketState& consent_state,
                               std::string_view consent_ticket, const std::optional<std::string>& microphone,
                               const std::optional<std::string>& system,
                               const std::optional<std::string>& meeting_name) {
  kLog.info("start_recording called (microphone_selected={}, system_audio_selected={}, meeting_title_present={})",
            microphone.has_value(), system.has_value(), meeting_name.has_value());
  if (auto passed = consent(consent_state, consent_ticket); !passed) return passed;
  // An early answer taken without the lock; start_body repeats the check under it, and that one
  // decides. Answering here also returns the bare text, where a refusal from start_body would come
  // back as "Failed to start recording: Recording already in progress".
  if (services.session->is_recording.load()) return fail(std::string(kRecordingAlreadyInProgress));
  if (auto started = start_recording_with_devices_impl(services, microphone, system, meeting_name); !started) {
    kLog.error("Failed to start audio recording: {}", started.error());
    return fail(fmt::format("Failed to start recording: {}", started.error()));
  }
  if (services.refresh_tray) services.refresh_tray();
  kLog.info("Recording started successfully");
  notify_started(services, meeting_name, true);
  return {};
}

CommandOutcome start_recording_with_devices(const RecordingServices& services,
                                            RecordingConsentTicketState& consent_state,
                                            std::string_view consent_ticket,
                                            const std::optional<std::string>& microphone,
                                            const std::optional<std::string>& system) {
  if (auto passed = consent(consent_state, consent_ticket); !passed) return passed;
  // Passes no title, so start_body generates one from the current time.
  return start_recording_from_command(services, microphone, system, std::nullopt);
}

CommandOutcome start_recording_with_devices_and_meeting(const RecordingServices& services,
                                                        RecordingConsentTicketState& consent_state,
                                                        std::string_view consent_ticket,
                                                        const std::optional<std::string>& microphone,
                                                        const std::optional<std::string>& system,
                                                        const std::optional<std::string>& meeting_name) {
  kLog.info(
      "start_recording_with_devices_and_meeting called (microphone_selected={}, system_audio_selected={}, "
      "meeting_title_present={})",
      microphone.has_value(), system.has_value(), meeting_name.has_value());
  if (auto passed = consent(consent_state, consent_ticket); !passed) return passed;
  return start_recording_from_command(services, microphone, system, meeting_name);
}

CommandOutcome start_recording_from_command(const RecordingServices& services,
                                            const std::optional<std::string>& microphone,
                                            const std::optional<std::string>& system,
                                            const std::optional<std::string>& meeting_name) {
  CommandOutcome started;
  // One name is enough to choose the given-devices path. With a microphone named and no system
  // device, the system side stays null and only the microphone is recorded; the defaults are not
  // filled in.
  if (!microphone && !system) {
    kLog.info("Starting recording with default devices");
    started = start_recording_with_default_devices(services, meeting_name);
  } else {
    kLog.info("Starting recording with explicitly selected devices");
    started = start_recording_with_devices_impl(services, microphone, system, meeting_name);
  }
  if (!started) {
    kLog.error("{}", started.error());
    // The error is returned as it came, without the prefix start_recording adds.
    return started;
  }
  kLog.info("Recording started from the command");
  notify_started(services, meeting_name, false);
  return {};
}

CommandOutcome start_recording_with_default_devices(const RecordingServices& services,
                                                    const std::optional<std::string>& meeting_name) {
  // The empty device names are placeholders: this body takes its devices from the preferences or
  // the host.
  return start_body(services, Body::DefaultDevices, std::nullopt, std::nullopt, meeting_name);
}

CommandOutcome start_recording_with_devices_impl(const RecordingServices& services,
                                                 const std::optional<std::string>& microphone,
                                                 const std::optional<std::string>& system,
                                                 const std::optional<std::string>& meeting_name) {
  return start_body(services, Body::GivenDevices, microphone, system, meeting_name);
}

Result<audio::AudioDevice> default_input_device(audio_host::Host& host) {
  auto endpoint = host.default_endpoint(audio_host::Flow::Capture);
  if (!endpoint) return fail(endpoint.error());
  // The host can succeed and still have no default endpoint; that case gets its own text, while a
  // failed query passes on the host's error.
  if (!*endpoint) return fail("No default input device found");
  return audio::AudioDevice{(*endpoint)->name, audio::DeviceType::Microphone};
}

Result<audio::AudioDevice> default_output_device(audio_host::Host& host) {
  // Starts as a success without an endpoint only to have a value before the loop, which always
  // runs at least once and overwrites it.
  Result<std::optional<audio_host::Endpoint>> endpoint = std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    endpoint = host.default_endpoint(audio_host::Flow::Render);
    // Both a failed query and an empty answer lead to the second try. If neither finds a device,
    // the last answer decides the error: a failure followed by an empty answer gives "No default
    // output device found".
    if (endpoint && *endpoint) return audio::AudioDevice{(*endpoint)->name, audio::DeviceType::System};
  }
  if (!endpoint) return fail(endpoint.error());
  return fail("No default output device found");
}

std::string default_meeting_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r writes into the caller's struct, whereas localtime uses a shared static one that
  // another thread could overwrite.
  localtime_r(&t, &local);
  // A four-digit year gives 19 characters and the terminator, which fits in 32 bytes. The name
  // resolves to one second, so two calls within the same second return the same text.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("Meeting ") + text;
}

}  // namespace pelko::recording
