#pragma once
// The application's long-lived services, built once at start-up from the
// start options and kept as the framework's managed state for the life of the
// process. Commands reach them through their call (`Call::services`); each
// subsystem is handed the part it needs and never sees this object. What a
// subsystem is handed is built here too, below the object.

#include <atomic>
#include <filesystem>
#include <optional>
#include <memory>
#include <string_view>

#include "analytics/analytics_slot.hpp"
#include "audio/decoder.hpp"
#include "audio/devices/discovery.hpp"
#include "audio/permissions.hpp"
#include "audio/simple_level_monitor.hpp"
#include "builtin_ai/builtin_ai.hpp"
#include "builtin_ai/sidecar.hpp"
#include "diarization/slot.hpp"
#include "learning/llm_miner.hpp"
#include "llm/completion.hpp"
#include "llm/anthropic/models.hpp"
#include "llm/groq/models.hpp"
#include "llm/model_list.hpp"
#include "llm/ollama/metadata.hpp"
#include "llm/ollama/pull.hpp"
#include "llm/openai/models.hpp"
#include "llm/provider_hosts.hpp"
#include "notifications/slot.hpp"
#include "parakeet_engine/commands.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_shutdown.hpp"
#include "summary/service/cancellation.hpp"
#include "summary/service/run.hpp"
#include "summary/templates/loader.hpp"
#include "platform/base/result.hpp"
#include "platform/console/console.hpp"
#include "platform/credentials/watched_backend.hpp"
#include "platform/framework/app.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/shell_commands.hpp"
#include "shell/tray.hpp"
#include "transcription/model_check.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko {
struct StartOptions;
}

namespace pelko::api {
class EvidenceSearches;
}

namespace pelko::shell {

class Services {
 public:
  explicit Services(const StartOptions& options);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The store every key of the application's data goes through, watched so
  // that a wait on a locked keyring can be named.
  const std::shared_ptr<credentials::WatchedBackend> credentials;

  // The two speech engines, each created once on its models folder.
  const std::shared_ptr<whisper_engine::WhisperSlot> whisper;
  const std::shared_ptr<parakeet_engine::ParakeetSlot> parakeet;

  transcription::EngineSlots engine_slots() const { return {whisper, parakeet}; }

  // The built-in model's helper process.
  const std::shared_ptr<builtin_ai::SidecarSlot> helper = std::make_shared<builtin_ai::SidecarSlot>();
  // The built-in models (their manager, on the test manifest when one is
  // given) and the generation that runs them through `helper`.
  const std::shared_ptr<builtin_ai::BuiltinAi> builtin;

  // The summary runs under way, which the start and cancel commands share.
  const std::shared_ptr<summary::SummaryRuns> summary_runs = std::make_shared<summary::SummaryRuns>();
  // The generation summary runs use, installed by the setup hook.
  summary::InstalledSummaryGeneration summary_generation;
  // The longest a summary run may take.
  const std::chrono::milliseconds summary_time_limit;

  // Where the hosted language-model providers are reached.
  const llm::ProviderHosts provider_hosts;
  // The last model list of each keyed provider.
  const std::shared_ptr<llm::ModelListCache<openai::OpenAIModel>> openai_models =
      std::make_shared<llm::ModelListCache<openai::OpenAIModel>>();
  const std::shared_ptr<llm::ModelListCache<groq::GroqModel>> groq_models =
      std::make_shared<llm::ModelListCache<groq::GroqModel>>();
  const std::shared_ptr<llm::ModelListCache<anthropic::AnthropicModel>> anthropic_models =
      std::make_shared<llm::ModelListCache<anthropic::AnthropicModel>>();
  // The Ollama models' metadata the context-size command read, and apart from
  // it what summary runs read.
  const std::shared_ptr<ollama::OllamaMetadataCache> ollama_metadata = std::make_shared<ollama::OllamaMetadataCache>();
  const std::shared_ptr<ollama::OllamaMetadataCache> summary_ollama_metadata =
      std::make_shared<ollama::OllamaMetadataCache>();
  // The Ollama model pulls under way.
  const std::shared_ptr<ollama::OllamaPulls> ollama_pulls = std::make_shared<ollama::OllamaPulls>();

  // The model-assisted rule mining passes that run, one per workspace.
  const std::shared_ptr<learning::LlmMiningRuns> llm_mining = std::make_shared<learning::LlmMiningRuns>();

  // The language the interface asks transcription for.
  const std::shared_ptr<LanguagePreference> language = std::make_shared<LanguagePreference>();
  // The log console window the console commands act on.
  const std::shared_ptr<console::Console> console;

  // The audio host every device and recording command uses.
  const std::shared_ptr<audio::SharedAudioHost> audio_host = std::make_shared<audio::SharedAudioHost>();
  // The device meters' level events.
  const std::shared_ptr<audio::LevelMonitoring> levels = std::make_shared<audio::LevelMonitoring>();
  // Whether the system-audio detector runs.
  const std::shared_ptr<audio::SystemAudioMonitoring> system_audio = std::make_shared<audio::SystemAudioMonitoring>();

  // The running recording and its pending completions.
  const std::shared_ptr<recording::RecordingSlot> recording = std::make_shared<recording::RecordingSlot>();
  // The audio each checkpoint of a recording holds.
  const std::chrono::milliseconds checkpoint_interval;
  // The FFmpeg that encodes and joins recordings' audio; none when this
  // machine has no usable one (the window says so at start).
  const std::optional<std::filesystem::path> ffmpeg;

  // The workers long recordings' audio is resampled on.
  const std::shared_ptr<runtime::ThreadPool> resampling = audio::make_resampling_pool();

  // Speaker diarization over the models folder under the data folder, its
  // audio resampled on `resampling`.
  const std::shared_ptr<diarization::DiarizationSlot> diarization;

  // The notification manager, once the start-up task (or a first use) made it.
  const std::shared_ptr<notifications::NotificationSlot> notifications;

  // The usage-analytics client, present once the user opted in.
  const std::shared_ptr<analytics::AnalyticsSlot> analytics;

  // The sidebar's evidence searches, so that a newer one stops those it supersedes.
  const std::shared_ptr<api::EvidenceSearches> evidence_searches;

  // The tray icon, its state source and its recording actions.
  const std::shared_ptr<Tray> tray = std::make_shared<Tray>();
};

// Where the application's summary templates are looked for: the user's own
// folder and the shipped one in the resource folder (none when that folder
// is unknown).
summary::templates::TemplateFolders template_folders(const framework::AppHandle& app);

// The services the running application keeps; null before the application
// is built (and in tests whose application has none).
std::shared_ptr<Services> services_of(const framework::AppHandle& app);

// What the application's subsystems are handed, built from its services:

// The chat calls' settings: the provider hosts and the built-in model's
// generation.
llm::LlmClientSettings llm_client_settings(const Services& services);

// The transcript configuration as stored for the local workspace: the
// default (Parakeet) configuration when none is stored; the failure text
// "Failed to get transcript config: {}" when the database cannot be read.
transcription::TranscriptConfigReader stored_transcript_config(const framework::AppHandle& app);

// What a recording start of the running application uses: its events,
// listeners and runtime, the audio host of its services, the transcription
// model check on the stored transcript settings, the transcription task and
// the tray.
recording::RecordingServices recording_services(const framework::AppHandle& app, const Services& services);

// What a stop of the running application uses: its events and listeners, the
// stored configurations, the engines' slots and the tray.
recording::ShutdownServices shutdown_services(const framework::AppHandle& app, const Services& services);
// The same for the stop command, whose save folder may lie only in the
// application's data folder or the managed recordings folder.
recording::StopServices stop_services(const framework::AppHandle& app, const Services& services);

// The yes/no question the recording asks (consent, unlocking): a native
// dialog, shown from the runtime's blocking pool and waited for; true only for
// Yes, an error when no dialog could be shown.
Result<bool> ask_yes_no(const framework::AppHandle& app, std::string_view title, std::string_view text);

// The tray's view of the recording `session`: running, paused, a save still
// pending.
void add_recording_tray_state(TrayStateSource& source, std::shared_ptr<recording::RecordingSlot> session);

}  // namespace pelko::shell
