/*
 * Builds the application's shared services from the start options, and from them the sets of
 * callbacks that recording, stopping, the tray and the chat calls run on. Callbacks that emit
 * events, refresh the tray or drop listeners reach the application through a weak handle, locked
 * anew on each call. Whatever is absent at that moment, such as an open database, becomes an
 * error, an empty value or no action. The start and stop callbacks share one recording slot, which
 * is how a stop finds the recording that a start made.
 */
#include "shell/services.hpp"

#include <exception>
#include <fmt/format.h>
#include <string>

#include "analytics/commands.hpp"
#include "api/search_commands.hpp"
#include "audio/ffmpeg.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "notifications/recording_notifications.hpp"
#include "parakeet_engine/commands.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/notify/notifier.hpp"
#include "recording/ffmpeg_check.hpp"
#include "recording/files/managed_folders.hpp"
#include "recording/recording_completions.hpp"
#include "secrets/secrets.hpp"
#include "shell/shell_commands.hpp"
#include "shell/start_options.hpp"
#include "shell/tray.hpp"
#include "transcription/transcription_task.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::shell {

// Members are initialised in the order the class declares them, whatever the order here. `builtin`
// reads `helper` and `diarization` reads `resampling`, so those two must stay declared above their
// users, or a pointer not yet constructed would be read.
Services::Services(const StartOptions& options)
    : credentials(std::make_shared<credentials::WatchedBackend>(
          [store = options.credentials]() -> credentials::CredentialBackend& {
            // The choice is made when the closure runs: the default backend is not asked for at
            // construction, and not at all when the options name a store.
            return store ? *store : secrets::default_backend();
          })),
      whisper(std::make_shared<whisper_engine::WhisperSlot>(options.whisper_manifest)),
      parakeet(std::make_shared<parakeet_engine::ParakeetSlot>(options.parakeet_manifest)),
      builtin(std::make_shared<builtin_ai::BuiltinAi>(helper, options.builtin_manifest)),
      summary_time_limit(options.summary_time_limit),
      provider_hosts(options.provider_hosts),
      console(options.console ? options.console : console::make_gtk_console()),
      checkpoint_interval(options.checkpoint_interval),
      ffmpeg(options.ffmpeg ? audio::locate_ffmpeg({}, *options.ffmpeg) : audio::ffmpeg_path()),
      diarization(std::make_shared<diarization::DiarizationSlot>(diarization::ServiceOptions{
          .catalogue = options.diarization_catalogue.value_or(diarization::published_catalogue()),
          .resampling = resampling})),
      notifications(std::make_shared<notifications::NotificationSlot>(
          &notifications::SettingsFile::in_user_config,
          notify::desktop_notifier(std::string(notifications::kProductName)))),
      analytics(std::make_shared<analytics::AnalyticsSlot>(options.analytics)),
      evidence_searches(std::make_shared<api::EvidenceSearches>()) {}

std::shared_ptr<Services> services_of(const framework::AppHandle& app) {
  // A null handle and an application that keeps no `Services` both give null, so callers need only
  // one test.
  return app ? app->state().try_get<Services>() : nullptr;
}

summary::templates::TemplateFolders template_folders(const framework::AppHandle& app) {
  std::optional<std::filesystem::path> bundled;
  // An empty resource folder means it is unknown. Without this test the path would become the
  // relative "templates" and be looked up in the current directory; with a folder of "/opt/app" it
  // is "/opt/app/templates".
  if (app && !app->resource_dir().empty()) bundled = app->resource_dir() / "templates";
  return summary::templates::TemplateFolders::users_and(std::move(bundled));
}

llm::LlmClientSettings llm_client_settings(const Services& services) {
  llm::LlmClientSettings settings;
  settings.hosts = services.provider_hosts;
  // Chat calls get the generation `builtin` already owns, so they share its one helper process and
  // do not set up another.
  settings.local_generation = services.builtin->generation;
  return settings;
}

namespace {
const log::Logger kLog("app_lib::api");

// The recording's events to the running application's pages, while it runs.
recording::RecordingEventSink application_events(const framework::AppHandle& app) {
  // The weak handle keeps the sink from prolonging the application's life. Once the application is
  // gone an event is reported as an error to the sender, not silently dropped.
  std::weak_ptr<framework::App> weak = app;
  return [weak](std::string_view event, const framework::Json& payload) -> Status {
    auto a = weak.lock();
    if (!a) return fail("the application is gone");
    a->emit(std::string(event), payload);
    return {};
  };
}

// The services of the running application on its recording `session`: its
// runtime, events and listeners.
recording::RecordingServices application_recording_services(const framework::AppHandle& app,
                                                            std::shared_ptr<recording::RecordingSlot> session) {
  // `app` must not be null here: it is dereferenced at once, and only the callbacks made below
  // cope with an application that has gone.
  recording::RecordingServices s;
  s.session = std::move(session);
  // Shared ownership lets the runtime be used without holding the application. `shared_from_this`
  // requires that a shared pointer already owns the runtime.
  s.runtime = app->runtime().shared_from_this();
  s.config_dir = app->config_dir();
  s.emit = application_events(app);
  std::weak_ptr<framework::App> weak = app;
  // The callback captures `s.session` because the parameter was moved from above and is now empty.
  // It returns the listener's id, which a stop must hand to `unlisten`, or nothing when the
  // application is gone.
  s.listen_transcript_updates = [weak, session = s.session]() -> std::optional<std::uint64_t> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    // The listener owns a share of the session, so the session stays valid for as long as the
    // listener is registered.
    return a->listen("transcript-update", [session](const nlohmann::json& payload) {
      recording::transcript_update_listener(*session, payload);
    });
  };
  return s;
}

}  // namespace

transcription::TranscriptConfigReader stored_transcript_config(const framework::AppHandle& app) {
  using transcription::TranscriptConfig;
  // Each call reads the database again, so settings saved after the reader was made are seen by
  // the next call.
  return [app]() -> Result<std::optional<TranscriptConfig>> {
    auto state = app ? app->state().try_get<database::AppState>() : nullptr;
    if (!state || !state->db_manager)
      return fail(std::string("Failed to get transcript config: the database is not open"));
    auto row = database::repositories::SettingsRepository::get_transcript_settings(*state->db_manager->pool(),
                                                                                  resolve_auth_context());
    if (!row) return fail("Failed to get transcript config: " + row.error().message());
    // Only a missing row selects the default. A stored row is passed on as it stands, without
    // checking its provider or model here.
    if (!*row) {
      kLog.info("No transcript config found, returning default.");
      return TranscriptConfig{std::string(transcription::kParakeetProvider),
                              std::string(transcription::kDefaultTranscriptModel)};
    }
    return TranscriptConfig{(*row)->provider, (*row)->model};
  };
}

recording::RecordingServices recording_services(const framework::AppHandle& app, const Services& services) {
  recording::RecordingServices s = application_recording_services(app, services.recording);
  // The host is asked for when a recording needs it, not while these services are being built.
  s.host = [host = services.audio_host] { return host->get(); };
  s.manager.saver.checkpoint_interval = services.checkpoint_interval;
  s.manager.saver.ffmpeg = services.ffmpeg;
  // The check judges the same path the saver was given above, so a recording is not accepted on
  // one FFmpeg and then encoded with another.
  s.check_ffmpeg = [ffmpeg = services.ffmpeg] { return recording::ffmpeg_refusal(ffmpeg); };
  // The model check and the transcription task are given the same slots, so the engine that was
  // checked is looked for where the task will look.
  const transcription::EngineSlots slots = services.engine_slots();
  s.validate_model = [slots, read = stored_transcript_config(app)] {
    return transcription::validate_transcription_model(slots, read);
  };
  std::weak_ptr<framework::App> weak = app;
  s.start_transcription = [weak, slots, session = services.recording, language = services.language,
                           read = stored_transcript_config(app)](
                              std::shared_ptr<audio::AudioChunkChannel> segments, std::uint64_t recording_id,
                              std::stop_token stop) -> std::future<void> {
    auto a = weak.lock();
    // The empty future has no shared state; the caller must test `valid()` before waiting on it or
    // reading it.
    if (!a) return {};
    // Unlike the sink from `application_events`, this one reports nothing when the application is
    // gone: the event is dropped and the task carries on.
    transcription::EmitEvent emit = [weak](const std::string& event, const nlohmann::ordered_json& payload) {
      if (auto app = weak.lock()) app->emit(event, payload);
    };
    // The language is passed as a function, so the task can ask for the current choice while it
    // runs. The speech flag is a plain pointer into the session, so the session must outlive the
    // task.
    return transcription::run_transcription_task(a->runtime().shared_from_this(), std::move(emit), std::move(segments),
                                                 recording_id, slots, read, [language] { return language->get(); },
                                                 &session->speech_detected_emitted, std::move(stop));
  };
  s.refresh_tray = [weak] {
    if (auto a = weak.lock()) spawn_tray_menu_update(a);
  };
  s.notify_started = [slot = services.notifications](
                         const std::optional<std::string>& meeting_name) -> recording::CommandOutcome {
    // A notification that could not be shown is returned as a failure with its full text; what
    // that means for the recording is left to the caller.
    if (auto shown = notifications::show_recording_started_notification(*slot, meeting_name); !shown)
      return fail(shown.error().long_form());
    return {};
  };
  return s;
}

namespace {

// The engine in a slot as the stop sees it; the slot is read once.
std::optional<recording::SpeechEngineHandle> engine_handle(std::shared_ptr<speech_engine::SpeechEngine> engine) {
  // Both callbacks hold this one engine, so the model that is named and the model that is unloaded
  // belong to the same engine even if the slot changes in between. An empty slot gives no handle.
  if (!engine) return std::nullopt;
  return recording::SpeechEngineHandle{[engine] { return engine->get_current_model(); },
                                   [engine] { return engine->unload_model(); }};
}

}  // namespace

recording::ShutdownServices shutdown_services(const framework::AppHandle& app, const Services& services) {
  // Built only for its runtime and event sink; the rest is discarded and no listener is
  // registered. The variable shares its name with the namespace, but `recording::` below still
  // finds the namespace, since lookup before `::` ignores variables.
  const recording::RecordingServices recording = application_recording_services(app, services.recording);
  recording::ShutdownServices s;
  s.session = services.recording;
  s.runtime = recording.runtime;
  s.emit = recording.emit;
  std::weak_ptr<framework::App> weak = app;
  // Takes the id that `listen_transcript_updates` returned. With the application gone there is no
  // listener left to remove, so nothing is done.
  s.unlisten = [weak](std::uint64_t id) {
    if (auto a = weak.lock()) a->unlisten(id);
  };
  s.read_transcript_config =
      [read = stored_transcript_config(app)]() -> Result<std::optional<recording::ConfiguredModel>> {
    auto config = read();
    if (!config) return fail(config.error());
    // The reader used here fills in a default when no row is stored, so a successful read has a
    // value; the test still guards the dereference that follows, as the reader's type allows an
    // empty one.
    if (!*config) return std::nullopt;
    return recording::ConfiguredModel{(*config)->provider, (*config)->model};
  };
  s.read_summary_config = [weak]() -> Result<std::optional<recording::ConfiguredModel>> {
    auto a = weak.lock();
    auto state = a ? a->state().try_get<database::AppState>() : nullptr;
    if (!state || !state->db_manager) return fail(std::string("the database is not open"));
    auto row = database::repositories::SettingsRepository::get_settings(*state->db_manager->pool(), resolve_auth_context());
    if (!row) return fail(row.error().message());
    // No default is substituted for the summary model, unlike the transcript one: without a stored
    // row the stop learns that none is configured.
    if (!*row) return std::nullopt;
    return recording::ConfiguredModel{(*row)->provider, (*row)->model};
  };
  auto whisper = services.whisper;
  auto parakeet = services.parakeet;
  // The slot is read when the stop asks, so an engine created after these services were built is
  // still found.
  s.whisper_engine = [whisper] { return engine_handle(whisper->engine()); };
  s.parakeet_engine = [parakeet] { return engine_handle(parakeet->engine()); };
  s.refresh_tray = [weak] {
    if (auto a = weak.lock()) spawn_tray_menu_update(a);
  };
  // Fields are matched by name, but designated initialisers must also follow the order in which
  // the target type declares them, so a new field has to go in its proper place.
  s.record_meeting_end = [slot = services.analytics](const recording::MeetingEndMetrics& m) {
    return analytics::track_meeting_ended(
        *slot, {.transcription_provider = m.transcription_provider,
                .transcription_model = m.transcription_model,
                .summary_provider = m.summary_provider,
                .summary_model = m.summary_model,
                .total_duration_seconds = m.total_duration_seconds,
                .active_duration_seconds = m.active_duration_seconds,
                .pause_duration_seconds = m.pause_duration_seconds,
                .microphone_device_type = m.microphone_device_type,
                .system_audio_device_type = m.system_audio_device_type,
                .chunks_processed = m.chunks_processed,
                .transcript_segments_count = m.transcript_segments_count,
                .had_fatal_error = m.had_fatal_error});
  };
  return s;
}

recording::StopServices stop_services(const framework::AppHandle& app, const Services& services) {
  recording::StopServices s;
  s.shutdown = shutdown_services(app, services);
  // Both folders are worked out once, when the services are built, and `app` must not be null.
  s.own_folders = {app->data_dir(), recording::default_recordings_folder()};
  s.notify_stopped = [slot = services.notifications]() -> recording::CommandOutcome {
    if (auto shown = notifications::show_recording_stopped_notification(*slot); !shown)
      return fail(shown.error().long_form());
    return {};
  };
  return s;
}

Result<bool> ask_yes_no(const framework::AppHandle& app, std::string_view title, std::string_view text) {
  // Tested before the runtime is touched, so a missing application gives an `Unavailable` error
  // that callers can tell from a dialog that failed.
  if (!app) return fail("no application handle", ErrorKind::Unavailable);
  try {
    // The views are copied into strings because the job runs on another thread. Two waits are
    // nested: the pool's worker waits for the dialog's answer, and the calling thread waits for
    // the worker, so it is blocked until the user replies.
    return app->runtime()
        .spawn_blocking([app, title = std::string(title), text = std::string(text)] {
          return framework::plugins::show_dialog(*app, framework::plugins::MessageDialog{
                                                           .title = title,
                                                           .message = text,
                                                           .kind = framework::plugins::DialogKind::Warning,
                                                           .buttons = framework::plugins::DialogButtons::YesNo})
              .get();
        })
        .get();
  } catch (const std::exception& e) {
    // An exception from starting the job or waiting for it ends here as a `Cancelled` error, so a
    // dialog that failed is not mistaken for the answer No.
    return fail(fmt::format("the dialog did not run: {}", e.what()), ErrorKind::Cancelled);
  }
}

void add_recording_tray_state(TrayStateSource& source, std::shared_ptr<recording::RecordingSlot> session) {
  // The callbacks share ownership of the session, so the tray can query it at any time, and each
  // query reads the state of that moment.
  source.is_recording = [session] { return session->is_recording.load(); };
  source.is_recording_paused = [session] {
    auto manager = session->manager.lock();
    // Between recordings the slot may hold no manager; that counts as not paused and keeps the
    // call from reaching a null pointer.
    return *manager && (*manager)->state()->is_paused();
  };
  // This is asked of the completions and not of the manager, so it can be answered even when the
  // manager slot is empty.
  source.is_stop_under_way = [session] { return session->completions.has_stop_under_way(); };
}

}  // namespace pelko::shell
