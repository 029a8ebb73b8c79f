#include "shell/services.hpp"

#include "api/search_commands.hpp"
#include "audio/ffmpeg.hpp"
#include "platform/notify/notifier.hpp"
#include "secrets/secrets.hpp"
#include "shell/start_options.hpp"

namespace pelko::shell {

Services::Services(const StartOptions& options)
    : credentials(std::make_shared<credentials::WatchedBackend>(
          [store = options.credentials]() -> credentials::CredentialBackend& {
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
  return app ? app->state().try_get<Services>() : nullptr;
}

summary::templates::TemplateFolders template_folders(const framework::AppHandle& app) {
  std::optional<std::filesystem::path> bundled;
  if (app && !app->resource_dir().empty()) bundled = app->resource_dir() / "templates";
  return summary::templates::TemplateFolders::users_and(std::move(bundled));
}

}  // namespace pelko::shell
