#pragma once
// How the application starts: what `pelko` and `pelko-invoke` hand the
// application they build, the test hooks among it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "analytics/analytics_client.hpp"
#include "builtin_ai/catalogue.hpp"
#include "diarization/models.hpp"
#include "llm/provider_hosts.hpp"
#include "parakeet_engine/catalog.hpp"
#include "platform/console/console.hpp"
#include "platform/credentials/backend.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "recording/incremental_saver.hpp"
#include "summary/service/run.hpp"
#include "whisper_engine/catalog.hpp"

namespace pelko {

// How the application starts. `pelko` starts with a window and a tray;
// `pelko-invoke` starts the same application (plugins, state, setup hook,
// database, exit clean-up) without them.
struct StartOptions {
  // False: no display is used: no window, no tray, no native dialogs.
  bool windows = true;
  // A WebDriver session may drive the main window (see automation_requested).
  bool automation = false;
  // The exit status after SIGTERM or SIGINT (which run the normal exit).
  int interrupted_status = 0;
  // Answers every dialog in place of native ones; unset: native dialogs.
  framework::plugins::DialogPresenter dialogs;
  // The monotonic clock consent tickets expire on; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
  // Ends this process when another instance of the application already runs
  // for this user and took the launch over; unset: end with status 0.
  std::function<void(int)> end_second_instance;
  // Where the machine's memory and processor figures are read.
  std::filesystem::path proc_root = "/proc";
  // The log console the console commands act on; unset: the GTK console.
  std::shared_ptr<console::Console> console;
  // The store every key of the application's data goes through; unset: the
  // system's keyring (the Secret Service).
  credentials::CredentialBackend* credentials = nullptr;
  // Model files trusted in place of the pinned manifests' (pelko-invoke's
  // --whisper-manifest, --parakeet-manifest and --builtin-ai-manifest);
  // empty: the pinned ones.
  whisper_engine::ManifestOverrides whisper_manifest;
  parakeet_engine::ParakeetManifestOverride parakeet_manifest;
  builtin_ai::BuiltinModelOverrides builtin_manifest;
  // The diarization models' files and sources; unset: the published ones.
  std::optional<diarization::Catalogue> diarization_catalogue;
  // The audio each checkpoint of a recording holds (tests shorten it).
  std::chrono::milliseconds checkpoint_interval = recording::kCheckpointInterval;
  // The FFmpeg recordings use; a path where no executable program is stands
  // for a machine without FFmpeg. Unset: the one Pelko finds
  // (audio::ffmpeg_path()).
  std::optional<std::filesystem::path> ffmpeg;
  // The longest a summary run may take (tests shorten it).
  std::chrono::milliseconds summary_time_limit = summary::kSummaryRunTimeLimit;
  // Where the hosted language-model providers are reached (the model lists
  // and the chat calls); unset: their public addresses.
  llm::ProviderHosts provider_hosts;
  // The analytics project key and ingestion address (the build's, see
  // analytics/build_settings.hpp); unset: a key-less build, nothing is sent.
  analytics::AnalyticsSettings analytics;
};

}  // namespace pelko
