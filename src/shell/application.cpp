#include "shell/application.hpp"


#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "api/interface_theme.hpp"
#include "api/onboarding.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_consent.hpp"
#include "recording/interrupted_recordings.hpp"
#include "recording/files/managed_folders.hpp"
#include "recording/files/recording_files.hpp"
#include "audio/ffmpeg.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "secrets/secrets.hpp"
#include "shell/database_setup.hpp"
#include "parakeet_engine/commands.hpp"
#include "shell/dispatch.hpp"
#include "platform/base/log.hpp"
#include "platform/credentials/watched_backend.hpp"
#include "platform/framework/main_thread.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/process_plugin.hpp"
#include "platform/framework/plugins/single_instance.hpp"
#include "platform/framework/plugins/store_plugin.hpp"
#include "platform/framework/plugins/updater_plugin.hpp"
#include "platform/paths/paths.hpp"
#include "platform/paths/private_files.hpp"
#include "platform/runtime/own_thread.hpp"
#include "summary/service/structured_run.hpp"
#include "builtin_ai/builtin_ai.hpp"
#include "builtin_ai/sidecar.hpp"
#include "summary/templates/loader.hpp"
#include "shell/services.hpp"
#include "shell/settings_check.hpp"
#include "shell/tray.hpp"
#include "shell/tray_recording.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/commands.hpp"
#include "platform/sysinfo/sysinfo.hpp"
#include "whisper_engine/parallel_commands.hpp"

namespace pelko {
namespace {

const log::Logger kLog("app_lib");

[[noreturn]] void stop_process(const std::string& message, int code = 101) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(code);
}

// The title of the dialog that tells why the start-up stopped.
constexpr const char* kStartFailedTitle = "Pelko could not start";
// The title of the dialog that tells why nothing can be saved.
constexpr const char* kReadOnlyTitle = "Pelko opened your meetings read-only";
// The title of the dialog that tells which settings files could not be read.
constexpr const char* kUnreadableSettingsTitle = "Pelko could not read some of your settings";
// The title of the dialog that tells why recordings cannot be saved.
constexpr const char* kNoFfmpegTitle = "Pelko cannot save recordings";

// The title of the dialog that tells where changes the database lacks are kept.
constexpr const char* kKeptChangesTitle = "Pelko kept changes it could not read back";

// The longest a refused start waits for its start-up tasks to end.
constexpr auto kStartUpTasksLimit = std::chrono::seconds(60);

// Ends the process with `code` once the start-up tasks (the engines, the
// notification manager, the pass over unfinished recordings, the built-in
// models) have ended: exit() destroys the logger and every other static
// object under a task that still runs and logs. The runtime stops taking work
// and joins its threads with the main loop turning (a task may wait on it).
// Tasks that have not ended within kStartUpTasksLimit are left to the system:
// the process then ends without running static destructors.
[[noreturn]] void exit_after_start_up_tasks(const framework::AppHandle& app, int code) {
  auto joined = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> joiner;
  try {
    joiner.emplace([runtime = &app->runtime(), joined] {
      runtime->shutdown();
      joined->store(true);
    });
  } catch (const std::system_error& e) {
    kLog.error("Failed to start waiting for the start-up tasks: {}", e.what());
  }
  if (joiner) {
    const auto deadline = std::chrono::steady_clock::now() + kStartUpTasksLimit;
    framework::main_thread::turn_until(
        [&] { return joined->load() || std::chrono::steady_clock::now() >= deadline; },
        std::chrono::milliseconds(50));
  }
  if (joiner && joined->load()) {
    joiner->join();
    std::exit(code);
  }
  kLog.error("Start-up tasks were still running when the start was refused; ending without waiting for them");
  if (joiner) joiner->detach();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The database could not be opened: the reason goes to standard error and
// into a message dialog (native when there is a display; pelko-invoke answers
// it itself), and the process ends with 101 once the dialog is dismissed or
// could not be shown and the start-up tasks have ended. Runs on the main
// thread, which keeps turning while the dialog is up.
[[noreturn]] void stop_start_up(const framework::AppHandle& app, const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(stderr);
  if (auto main = app->window("main")) (void)main->hide();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  framework::plugins::show_dialog(
      *app,
      framework::plugins::MessageDialog{
          .title = kStartFailedTitle,
          .message = "Pelko could not open its database and has to stop.\n\n" + reason,
          .kind = framework::plugins::DialogKind::Error,
      },
      [answered](Result<bool>) { answered->store(true); });
  framework::main_thread::turn_until([&] { return answered->load(); });
  exit_after_start_up_tasks(app, 101);
}

constexpr const char* kWaitingForKeyring =
    "Pelko is waiting for the keyring to be unlocked. Unlock it in the prompt to open your meetings.";
constexpr const char* kOpeningDatabase = "Pelko is opening its database…";
// How long the start waits for the database before the window says why.
constexpr auto kNoticeAfter = std::chrono::milliseconds(300);

// Opens the database on the runtime. A quick open is simply waited for; a
// slow one (the keyring's unlock prompt is up, usually) is waited for with
// the main loop turning, so that termination signals and a second launch are
// served, while the main window shows why in place of the interface: the
// interface loads only once the database is open.
Status open_database_serving_the_window(const framework::AppHandle& app, const StartOptions& options,
                                        const shell::Services& services) {
  const credentials::WatchedBackend& watched = *services.credentials;
  shell::SetupOptions setup;
  setup.manager.credentials = services.credentials.get();
  auto pending = app->runtime().spawn([app, setup] { return shell::initialize_database(app, setup); });
  if (pending.wait_for(kNoticeAfter) == std::future_status::ready) return pending.get();

  const std::shared_ptr<framework::Window> main = options.windows ? app->window("main") : nullptr;
  std::string shown;
  // The loop must wake up to see the open finish.
  framework::main_thread::turn_until([&] {
    if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    const std::string notice = watched.waiting_since() ? kWaitingForKeyring : kOpeningDatabase;
    if (notice != shown) {
      kLog.info("{}", notice);
      if (main) {
        if (auto noted = main->show_notice(notice == kWaitingForKeyring ? "Pelko — waiting for the keyring"
                                                                        : "Pelko — opening the database",
                                           notice);
            !noted) {
          kLog.warn("Failed to show why the start is waiting: {}", noted.error().long_form());
        }
      }
      shown = notice;
    }
    return false;
  }, std::chrono::milliseconds(50));
  auto opened = pending.get();
  if (opened && main) {
    if (auto loaded = main->navigate("/"); !loaded) {
      kLog.error("Failed to load the interface after the start: {}", loaded.error().long_form());
    }
  }
  return opened;
}

// The interface's own background (its "--background" colour token) in the
// light and the dark theme: what the main window shows before the page draws.
constexpr framework::Colour kLightPageBackground{255, 255, 255};
constexpr framework::Colour kDarkPageBackground{9, 14, 26};

// The main window's background before its page draws: the page's background
// in the theme the page last handed over, or, before it ever did (or when
// that cannot be read), in the desktop's preference.
framework::PageBackground main_window_background() {
  framework::PageBackground background{.light = kLightPageBackground, .dark = kDarkPageBackground, .theme = {}};
  if (auto dir = paths::app_config_dir()) {
    if (auto stored = api::load_interface_theme(*dir)) {
      background.theme = *stored == api::InterfaceTheme::Dark ? framework::Theme::Dark : framework::Theme::Light;
    }
  }
  return background;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
framework::AppContext build_context_on_large_stack(const framework::AssetTable& interface) {
  struct Job {
    std::optional<framework::AppContext> context;
    std::string error;
  } job;
  const bool ran = runtime::run_on_own_thread(8 * 1024 * 1024, "app-context", [&job, &interface] {
    try {
      job.context = framework::generate_app_context(interface);
    } catch (const std::exception& e) {
      job.error = e.what();
    }
  });
  if (!ran) stop_process("unable to create thread with 8MiB stack");
  if (!job.context) {
    std::fprintf(stderr, "building the application context failed: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

// SIGTERM and SIGINT ask for the same normal exit as the tray's quit item.
void install_signal_handlers(const framework::AppHandle& app, int exit_status) {
  framework::main_thread::on_termination_signal([weak_app = std::weak_ptr<framework::App>(app), exit_status] {
    if (auto a = weak_app.lock()) {
      kLog.info("Termination signal received, exiting");
      a->exit(exit_status);
    }
  });
}

// Records the Parakeet models folder, then creates the engine as a task of
// its own that nothing waits for; the tray asks the engine whether a model is
// ready.
void start_parakeet_engine(const framework::AppHandle& app, shell::Services& services) {
  parakeet_engine::set_parakeet_models_directory(*services.parakeet, app->data_dir());
  try {
    (void)app->runtime().spawn([slot = services.parakeet] {
      if (auto r = parakeet_engine::parakeet_init(*slot); !r) {
        kLog.error("Failed to initialize Parakeet engine on startup: {}", r.error());
      }
    });
  } catch (const std::exception& e) {
    kLog.error("Failed to start the Parakeet engine's start-up task: {}", e.what());
  }
  shell::TrayStateSource source;
  source.onboarding_completed = [weak = std::weak_ptr<framework::App>(app)] {
    auto a = weak.lock();
    return a && api::load_onboarding_status(a->config_dir()).completed;
  };
  source.parakeet_has_available_models = [slot = services.parakeet] {
    auto r = parakeet_engine::parakeet_has_available_models(*slot);
    if (!r) return Result<bool>(std::unexpected(Error(r.error())));
    return Result<bool>(*r);
  };
  shell::add_recording_tray_state(source, services.recording);
  services.tray->set_state_source(std::move(source));
  services.tray->set_recording_actions(shell::application_tray_recording_actions(services.recording));
}

}  // namespace

Status setup_app(const framework::AppHandle& app, const StartOptions& options) {
  kLog.info("Application setup complete");
  const std::shared_ptr<shell::Services> services = shell::services_of(app);
  if (!services) stop_process("The application's services are not managed");
  install_signal_handlers(app, options.interrupted_status);

  if (options.windows) {
    auto icon = app->resource_dir() / "icons" / "pelko.png";
    if (auto tray = shell::create_tray(app, icon.string()); !tray) {
      kLog.error("Failed to create system tray: {}", tray.error().long_form());
    }
  }

  // Before anything reads or replaces them: settings files that cannot be
  // read are said so once the database is open, not taken for the defaults.
  const std::string unreadable_settings = shell::unreadable_settings_notice(*services->notifications, app->config_dir());

  // The notification manager is made off the main thread: it reads its file
  // and asks the session bus whether a notification service answers.
  kLog.info("Initializing notification system...");
  try {
    (void)app->runtime().spawn([slot = services->notifications] { notifications::start_up(*slot); });
  } catch (const std::exception& e) {
    kLog.error("Failed to start the notification manager's start-up task: {}", e.what());
  }

  // The Whisper models folder is settled before anything can create the
  // engine; the engine's start-up then runs as a task nobody waits for.
  if (app->data_dir().empty()) stop_process("Failed to get app data dir");
  whisper_engine::set_models_directory(*services->whisper, app->data_dir());
  try {
    (void)app->runtime().spawn([slot = services->whisper] { whisper_engine::run_whisper_startup(*slot); });
  } catch (const std::exception& e) {
    kLog.error("Failed to start the Whisper engine's start-up task: {}", e.what());
  }
  start_parakeet_engine(app, *services);
  // Recordings an earlier run left unfinished get their audio joined in the
  // background; recordings started from now on are not touched. The listing
  // of interrupted recordings waits only for their damaged metadata to be
  // rebuilt, never for FFmpeg.
  try {
    auto rebuilt = std::make_shared<std::promise<void>>();
    *services->recording->unfinished_pass.lock() = rebuilt->get_future().share();
    (void)app->runtime().spawn([rebuilt, started = services->recording->started_at, ffmpeg = services->ffmpeg,
                                weak = std::weak_ptr<framework::App>(app)] {
      const auto root =
          recording::default_recordings_folder() / recording::workspace_folder_name(resolve_auth_context().tenant_id);
      // What a conversion that crashed left beside a meeting's audio goes first.
      if (const auto leftovers = recording::remove_conversion_leftovers(root, started); leftovers > 0)
        kLog.info("Removed {} leftover audio conversion files", leftovers);
      bool told = false;
      const auto tell = [&] {
        if (!std::exchange(told, true)) rebuilt->set_value();
      };
      const auto report = recording::finish_unfinished_recordings(root, ffmpeg, started, {}, tell);
      tell();
      if (report.rebuilt + report.interrupted + report.joined + report.still_unjoined > 0)
        kLog.info("Unfinished recordings: {} rebuilt, {} interrupted, {} joined, {} still not joined", report.rebuilt,
                  report.interrupted, report.joined, report.still_unjoined);
      // The interface lists interrupted recordings again: their audio is joined now.
      if (auto held = weak.lock())
        held->emit(std::string(recording::kUnfinishedRecordingsFinishedEvent),
                   framework::Json{{"rebuilt", report.rebuilt},
                                   {"interrupted", report.interrupted},
                                   {"joined", report.joined},
                                   {"still_unjoined", report.still_unjoined}});
    });
  } catch (const std::exception& e) {
    kLog.error("Failed to start the pass over unfinished recordings: {}", e.what());
  }
  // The built-in models: their manager is made and its folder scanned in the
  // background; the first command that needs it makes it if that has not
  // happened (or failed).
  services->builtin->set_models_directory(app->data_dir());
  try {
    (void)app->runtime().spawn([builtin = services->builtin] { builtin->initialize_models(); });
  } catch (const std::exception& e) {
    kLog.error("Failed to start the built-in model manager's start-up task: {}", e.what());
  }

  if (auto db = open_database_serving_the_window(app, options, *services); !db) {
    stop_start_up(app, "Failed to initialize database: " + db.error().long_form());
  }
  if (auto state = app->state().try_get<database::AppState>(); state && state->db_manager->read_only()) {
    // The start goes on: the meetings can be read. Nobody waits for the answer.
    framework::plugins::show_dialog(*app,
                                    framework::plugins::MessageDialog{
                                        .title = kReadOnlyTitle,
                                        .message = state->db_manager->read_only_notice(),
                                        .kind = framework::plugins::DialogKind::Warning,
                                    },
                                    [](Result<bool>) {});
  }
  if (auto state = app->state().try_get<database::AppState>(); state) {
    // A log cut short or damaged: the start goes on with what SQLite read,
    // and the user learns that the newest changes may be missing and where
    // the files that may hold them are.
    if (const std::string notice = state->db_manager->kept_changes_notice(); !notice.empty()) {
      kLog.warn("{}", notice);
      framework::plugins::show_dialog(*app,
                                      framework::plugins::MessageDialog{
                                          .title = kKeptChangesTitle,
                                          .message = notice,
                                          .kind = framework::plugins::DialogKind::Warning,
                                      },
                                      [](Result<bool>) {});
    }
  }

  if (!unreadable_settings.empty()) {
    kLog.warn("{}", unreadable_settings);
    framework::plugins::show_dialog(*app,
                                    framework::plugins::MessageDialog{
                                        .title = kUnreadableSettingsTitle,
                                        .message = unreadable_settings,
                                        .kind = framework::plugins::DialogKind::Warning,
                                    },
                                    [](Result<bool>) {});
  }

  if (!services->ffmpeg) {
    // Said before a recording is attempted, not after its audio failed to
    // save: everything else works, and installing FFmpeg is one command.
    framework::plugins::show_dialog(
        *app,
        framework::plugins::MessageDialog{
            .title = kNoFfmpegTitle,
            .message = std::string("Pelko needs FFmpeg to save the audio of a recording, and this computer does not "
                                   "have it. Until it is installed, a recording cannot be saved; your meetings, "
                                   "search and summaries work as usual.\n\n") +
                       std::string(audio::kFfmpegInstallAdvice),
            .kind = framework::plugins::DialogKind::Warning,
        },
        [](Result<bool>) {});
  }

  kLog.info("Initializing bundled templates directory...");
  auto resources = app->resource_dir();
  if (resources.empty()) {
    kLog.warn("Failed to resolve resource directory for templates");
  } else {
    kLog.info("Bundled templates directory: {}", (resources / "templates").string());
  }

  // Every summary run from now on drafts a structured, source-linked summary.
  summary::StructuredRunEnvironment summaries;
  summaries.state = [weak = std::weak_ptr<framework::App>(app)]() -> std::shared_ptr<database::AppState> {
    auto held = weak.lock();
    return held ? held->state().try_get<database::AppState>() : nullptr;
  };
  if (!app->data_dir().empty()) summaries.app_data_dir = app->data_dir();
  summaries.templates = shell::template_folders(app);
  summaries.llm.hosts = services->provider_hosts;
  summaries.llm.local_generation = services->builtin->generation;
  summaries.contexts = summary::ContextLookups::standard(services->summary_ollama_metadata);
  services->summary_generation.install(summary::structured_summary_generation(std::move(summaries)));
  return {};
}

// Closing the main window hides it when the desktop shows the tray icon
// (the icon brings it back, and its menu quits). Without a tray host nothing
// would bring a hidden window back nor quit the application, so closing the
// window quits it, as a window of a program without a tray does; only while a
// recording runs or its meeting is still being saved is the window minimised
// instead (quitting then would end the recording), and the user is told why.
void handle_window_event(const shell::Services& services, const framework::AppHandle& app,
                         const std::shared_ptr<framework::Window>& window, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEvent::Kind::CloseRequested || !window || window->label() != "main") return;
  event.prevent_close();
  const auto icon = services.tray->icon();
  if (icon && icon->host_available()) {
    if (auto hidden = window->hide(); hidden) {
      kLog.info("Main window hidden to tray on close request");
    } else {
      kLog.error("Failed to hide main window on close request: {}", hidden.error().long_form());
    }
    return;
  }
  const bool recording_busy = services.recording->is_recording.load() || services.recording->completions.has_pending();
  if (!recording_busy && app) {
    kLog.info("Main window closed with no tray host on this desktop and no recording running: quitting");
    app->exit(0);
    return;
  }
  if (auto minimised = window->minimize(); !minimised) {
    kLog.error("Failed to minimise main window on close request: {}", minimised.error().long_form());
    return;
  }
  kLog.info("Main window minimised on close request: a recording is running and no tray host is on this desktop");
  kLog.info("Telling the user why closing the window minimises it while a recording runs");
  const framework::plugins::Notifier notifier("Pelko");
  const auto shown = notifier.show({.title = "Pelko is still recording",
                                    .body = "Closing the window minimises Pelko while a recording runs or is being "
                                            "saved. Stop the recording, then close the window to quit.",
                                    .icon = ""});
  if (!shown) kLog.warn("Failed to show the notice about the minimised window: {}", shown.error().long_form());
}

void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  kLog.info("Second app instance requested");
  shell::show_main_window(app);
}

void cleanup_on_exit(const framework::AppHandle& app) {
  // A recording still running is stopped as a stop would: its transcripts
  // drain and its folder is finished (the meeting itself is not saved: that
  // is the interface's step, and the interface is going).
  const std::shared_ptr<shell::Services> services = shell::services_of(app);
  if (services && services->recording->is_recording.load()) {
    kLog.warn("A recording was still running at exit; stopping it");
    if (auto stopped = recording::shutdown_recording(shell::shutdown_services(app, *services), ""); !stopped)
      kLog.error("Failed to stop the recording at exit: {}", stopped.error());
  }
  auto state = app->state().try_get<database::AppState>();
  if (!state) {
    kLog.warn("AppState not available for database cleanup (likely first launch)");
  } else {
    kLog.info("Starting database cleanup...");
    const auto outcome = state->db_manager->cleanup();
    if (outcome.complete()) {
      kLog.info("Database cleanup completed successfully");
    } else {
      // The data is safe either way (the log is read at the next start);
      // the line says what was left undone.
      kLog.warn("Database cleanup incomplete: {}{}",
                outcome.checkpoint_failure ? "the WAL checkpoint did not complete ("
                                                 + outcome.checkpoint_failure->long_form() + ")"
                                           : std::string("the WAL checkpoint completed"),
                outcome.pool_closed ? "" : "; the connection pool did not close in time");
    }
  }
  kLog.info("Cleaning up sidecar...");
  if (services) services->helper->force_shutdown();
  // Events of the last moments (the stop's meeting_ended) get a short while to
  // leave; a service that does not answer cannot hold the exit up longer.
  if (services) services->analytics->flush(std::chrono::seconds(2));
}

void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::Exit) return;
  kLog.info("Application exiting, cleaning up resources...");
  try {
    app->runtime().spawn([app] { cleanup_on_exit(app); }).get();
  } catch (const std::exception& e) {
    // The runtime is already gone: clean up on this thread.
    cleanup_on_exit(app);
  }
  kLog.info("Application cleanup complete");
}

bool automation_requested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") return true;
  }
  const char* env = std::getenv("PELKO_AUTOMATION");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

framework::Builder application_builder(const StartOptions& options) {
  // Before any thread exists: the engines' start-up must not write the
  // environment while the desktop libraries' threads read it.
  whisper_engine::WhisperEngine::set_library_log_environment();
  framework::plugins::SingleInstanceOptions instance;
  instance.exit = options.end_second_instance;
  framework::Builder builder;
  builder.plugin(std::make_shared<framework::plugins::SingleInstancePlugin>(on_second_instance, std::move(instance)))
      .plugin(std::make_shared<framework::plugins::NotificationPlugin>())
      .plugin(std::make_shared<framework::plugins::StorePlugin>())
      .plugin(std::make_shared<framework::plugins::DialogPlugin>(options.dialogs))
      .plugin(std::make_shared<framework::plugins::UpdaterPlugin>())
      .plugin(std::make_shared<framework::plugins::ProcessPlugin>());
  auto services = std::make_shared<shell::Services>(options);
  builder.manage(services);
  builder.manage(std::make_shared<whisper_engine::ParallelProcessorState>(
      std::make_shared<whisper_engine::SystemMonitor>(sysinfo::proc_system_info(options.proc_root))));
  builder.manage(options.monotonic_clock
                     ? std::make_shared<recording::RecordingConsentTicketState>(options.monotonic_clock)
                     : std::make_shared<recording::RecordingConsentTicketState>());
  // The window events need the application, which exists from its setup on.
  auto running = std::make_shared<std::weak_ptr<framework::App>>();
  builder.setup([options, running](const framework::AppHandle& app) {
           *running = app;
           return setup_app(app, options);
         })
      .on_window_event([services, running](const std::shared_ptr<framework::Window>& window,
                                           framework::WindowEvent& event) {
        handle_window_event(*services, running->lock(), window, event);
      })
      .invoke_handler(commands::invoke_handler)
      .options(framework::RunOptions{.headless = !options.windows, .automation = options.automation});
  return builder;
}

framework::Application build_application(const framework::AssetTable& interface, const StartOptions& options) {
  // Folders and files an older version (or the web view) left open to other
  // users are closed before anything reads or writes them.
  if (auto repaired = paths::repair_private_modes(paths::private_trees()); !repaired) {
    kLog.warn("Could not make every application file private: {}", repaired.error().long_form());
  } else if (repaired->folders + repaired->files > 0) {
    kLog.log(log::Level::Info, "Made the application's folders and files private",
             {{"folders", repaired->folders}, {"files", repaired->files}});
  }
  framework::Builder builder = application_builder(options);
  framework::AppContext context = build_context_on_large_stack(interface);
  if (!options.windows) context.windows.clear();
  for (auto& window : context.windows) {
    if (window.label == "main") window.page_background = main_window_background();
  }
  auto application = builder.build(std::move(context));
  if (!application) stop_process("pelko: could not start: " + application.error().long_form());
  return std::move(*application);
}

void run(const framework::AssetTable& interface, const StartOptions& options) {
  build_application(interface, options).run(handle_run_event);
}

}  // namespace pelko
