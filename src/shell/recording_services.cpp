/*
 * Fills in the callbacks a recording start needs from the running application, and the state
 * queries its tray uses. The callbacks build on the general application services and add the model
 * check, the transcription task, the tray refresh and the started notice. The model check and the
 * transcription task each get a reader that looks up the stored transcript settings when it is
 * called. The tray queries read the global recording state instead and need no application handle.
 */
#include "shell/recording_services.hpp"

#include <string>

#include "audio/recording_completions.hpp"
#include "audio/transcription/transcription_task.hpp"
#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "shell/context.hpp"
#include "shell/shell_commands.hpp"
#include "shell/tray.hpp"

namespace pelko::shell {
namespace {
const log::Logger kLog("app_lib::api");
}  // namespace

audio::transcription::TranscriptConfigReader stored_transcript_config(const framework::AppHandle& app) {
  using audio::transcription::TranscriptConfig;
  // The state is looked up on each call, so the reader can be made before the database is open;
  // until then a call returns an error.
  return [app]() -> std::expected<std::optional<TranscriptConfig>, std::string> {
    auto state = app ? app->state().try_get<database::AppState>() : nullptr;
    if (!state || !state->db_manager)
      return std::unexpected(std::string("Failed to get transcript config: the database is not open"));
    auto row = database::repositories::SettingsRepository::get_transcript_settings(*state->db_manager->pool(),
                                                                                  resolve_auth_context());
    if (!row) return std::unexpected("Failed to get transcript config: " + row.error().text());
    // `row` holds two answers: the outer one says whether the query worked, the inner one whether
    // a row is stored. Only a missing row leads to the default; a failed query must not pass for
    // one.
    if (!*row) {
      kLog.info("No transcript config found, returning default.");
      return TranscriptConfig{std::string(audio::transcription::kParakeetProvider),
                              std::string(audio::transcription::kDefaultTranscriptModel)};
    }
    return TranscriptConfig{(*row)->provider, (*row)->model};
  };
}

audio::RecordingServices recording_services(const framework::AppHandle& app) {
  audio::RecordingServices s = audio::application_recording_services(app);
  s.validate_model = [read = stored_transcript_config(app)] {
    return audio::transcription::validate_transcription_model(read);
  };
  std::weak_ptr<framework::App> weak = app;
  s.start_transcription = [weak, read = stored_transcript_config(app)](
                              std::shared_ptr<audio::AudioChunkChannel> segments,
                              std::uint64_t recording_id) -> std::future<void> {
    auto a = weak.lock();
    // A default-made future has no shared state, so the caller must test `valid()` before waiting
    // on it.
    if (!a) return {};
    return audio::transcription::run_transcription_task(a, std::move(segments), recording_id, read,
                                                        get_language_preference);
  };
  s.refresh_tray = [weak] {
    if (auto a = weak.lock()) tray::spawn_tray_menu_update(a);
  };
  // No notification manager exists yet, and the recording-started
  // notification is off by default: nothing is shown.
  s.notify_started = [](const std::optional<std::string>& meeting_name) -> audio::CommandOutcome {
    kLog.debug("Recording started notification not shown (meeting name present: {})", meeting_name.has_value());
    return {};
  };
  return s;
}

void add_recording_tray_state(tray::TrayStateSource& source) {
  source.is_recording = [] { return audio::recording_globals().is_recording.load(); };
  source.is_recording_paused = [] {
    auto manager = audio::recording_globals().manager.lock();
    // An empty manager slot counts as not paused; the first test keeps the call from reaching a
    // null manager.
    return *manager && (*manager)->state()->is_paused();
  };
  source.has_pending_recording_completions = [] { return audio::pending_recording_completions().has_pending(); };
}

}  // namespace pelko::shell
