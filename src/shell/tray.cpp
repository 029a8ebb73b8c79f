/*
 * Builds the tray menu from the recording state and carries out what the user picks in it. The
 * Tray object holds the state callbacks, the recording actions and the icon behind one mutex, and
 * hands out copies so that callbacks run without the lock. A click goes to handle_tray_menu_event,
 * which may first show a transitional menu and then starts the action on the runtime; a later
 * update_tray_menu_async asks the callbacks for the live state and replaces that menu. create_tray
 * has to register the icon before any menu update can reach it.
 */
#include "shell/tray.hpp"

#include "platform/base/log.hpp"
#include "shell/services.hpp"

namespace pelko::shell {
namespace {

const log::Logger kLog("app_lib::tray");

// Does nothing without a main window, and drops the script's result: callers treat these page
// actions as best effort.
void eval_in_main(const framework::AppHandle& app, const std::string& script) {
  if (auto w = app->window("main")) (void)w->eval(script);
}

}  // namespace

std::string_view to_string(TrayRecordingState state) {
  switch (state) {
    case TrayRecordingState::Stopped: return "Stopped";
    case TrayRecordingState::Starting: return "Starting";
    case TrayRecordingState::Recording: return "Recording";
    case TrayRecordingState::Pausing: return "Pausing";
    case TrayRecordingState::Paused: return "Paused";
    case TrayRecordingState::Resuming: return "Resuming";
    case TrayRecordingState::Stopping: return "Stopping";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so the compiler
  // can warn when a new state is not handled.
  return "Stopped";
}

// The ids given to the items are the strings handle_tray_menu_event compares with; change them in
// both places together.
tray::Menu build_tray_menu(TrayRecordingState state, bool can_record) {
  using S = TrayRecordingState;
  tray::Menu m;
  // A missing model only matters before a recording runs. In Recording with can_record false the
  // menu still offers Pause and Stop, so a running recording can always be ended from here.
  const bool idle = state == S::Stopped || state == S::Starting;
  if (!can_record && idle) {
    m.push_back(tray::MenuItem::note("\u23F3 Downloading transcription model..."));
  } else {
    switch (state) {
      case S::Stopped: m.push_back(tray::MenuItem::item("toggle_recording", "Start Recording")); break;
      case S::Starting: m.push_back(tray::MenuItem::note("\U0001F504 Starting Recording...")); break;
      case S::Recording:
        m.push_back(tray::MenuItem::item("pause_recording", "\u23F8 Pause Recording"));
        m.push_back(tray::MenuItem::item("stop_recording", "\u23F9 Stop Recording"));
        break;
      case S::Pausing:
        // Pausing and Resuming replace just their own action with a note; Stop stays available
        // during the change.
        m.push_back(tray::MenuItem::note("\u23F8 Pausing..."));
        m.push_back(tray::MenuItem::item("stop_recording", "\u23F9 Stop Recording"));
        break;
      case S::Paused:
        m.push_back(tray::MenuItem::item("resume_recording", "\u25B6 Resume Recording"));
        m.push_back(tray::MenuItem::item("stop_recording", "\u23F9 Stop Recording"));
        break;
      case S::Resuming:
        m.push_back(tray::MenuItem::note("\u25B6 Resuming..."));
        m.push_back(tray::MenuItem::item("stop_recording", "\u23F9 Stop Recording"));
        break;
      case S::Stopping: m.push_back(tray::MenuItem::note("\u23F9 Stopping...")); break;
    }
  }
  m.push_back(tray::MenuItem::sep());
  m.push_back(tray::MenuItem::item("open_window", "Open Main Window"));
  m.push_back(tray::MenuItem::item("settings", "Settings"));
  m.push_back(tray::MenuItem::item("check_updates", "Check for Updates"));
  m.push_back(tray::MenuItem::sep());
  m.push_back(tray::MenuItem::item("quit", "Quit"));
  return m;
}

void Tray::set_state_source(TrayStateSource s) {
  std::lock_guard lock(mu_);
  source_ = std::move(s);
}

// Returns a copy, so the lock is released before a callback is called and a slow callback does not
// block the other accessors.
TrayStateSource Tray::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

void Tray::set_recording_actions(TrayRecordingActions a) {
  std::lock_guard lock(mu_);
  actions_ = std::move(a);
}

TrayRecordingActions Tray::recording_actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

// Null until register_icon has run; the menu functions then log a warning and return. The shared
// pointer keeps the icon alive while a caller uses it, even if another one is registered
// meanwhile.
std::shared_ptr<tray::TrayIcon> Tray::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

void Tray::register_icon(std::shared_ptr<tray::TrayIcon> icon) {
  std::lock_guard lock(mu_);
  icon_ = std::move(icon);
}

// Null when the application has no services or these hold no tray, so callers must check.
std::shared_ptr<Tray> tray_of(const framework::AppHandle& app) {
  auto services = services_of(app);
  return services ? services->tray : nullptr;
}

Status create_tray(const framework::AppHandle& app, const std::string& icon_path) {
  auto tray = tray_of(app);
  if (!tray) return fail("the application has no tray services");
  // The menu callback holds a weak handle, so the icon does not keep the application alive; a
  // click that arrives after its end is dropped.
  std::weak_ptr<framework::App> weak = app;
  tray::TrayOptions options{std::string(TRAY_ID), app->info().product_name, icon_path, [weak](const std::string& id) {
                        if (auto a = weak.lock()) handle_tray_menu_event(a, id);
                      }};
  // Starts with the plain "Start Recording" menu without asking the callbacks; the update
  // scheduled at the end corrects it to the live state.
  auto icon = tray::create_tray_icon(std::move(options), build_tray_menu(TrayRecordingState::Stopped, true));
  if (!icon) return std::unexpected(icon.error());
  // A missing tray host is no error: the icon is still registered and updated, and only the log
  // tells of it.
  if (!(*icon)->host_available()) {
    kLog.warn(
        "No tray host on this desktop: the tray icon is not shown. Closing the window quits Pelko; while a recording "
        "runs or is being saved it minimises the window instead.");
  }
  tray->register_icon(*icon);
  spawn_tray_menu_update(app);
  return {};
}

// Answers only Stopping, Stopped, Paused or Recording. Starting, Pausing and Resuming come solely
// from set_tray_intermediate_state, so the next live update replaces them.
TrayRecordingState Tray::current_recording_state() const {
  auto s = source();
  // Asked first, so that a stop still being processed shows as Stopping whatever is_recording
  // would say; otherwise the menu could offer a new start too early.
  if (s.is_stop_under_way()) {
    kLog.info("Tray: Recording post-processing is still pending");
    return TrayRecordingState::Stopping;
  }
  bool recording = s.is_recording();
  kLog.info("Tray: get_current_recording_state - is_recording: {}", recording);
  if (!recording) {
    kLog.info("Tray: Recording state is Stopped");
    return TrayRecordingState::Stopped;
  }
  bool paused = s.is_recording_paused();
  kLog.info("Tray: is_paused: {}", paused);
  if (paused) {
    kLog.info("Tray: Recording state is Paused");
    return TrayRecordingState::Paused;
  }
  kLog.info("Tray: Recording state is Recording");
  return TrayRecordingState::Recording;
}

// Completed onboarding is enough by itself and skips the model check. Before that, a failed check
// counts as no model, which makes an idle menu show the download note.
bool Tray::can_record() const {
  auto s = source();
  if (s.onboarding_completed()) return true;
  auto models = s.parakeet_has_available_models();
  if (!models) {
    kLog.warn("Tray: Failed to check Parakeet models: {}, assuming not ready", models.error().long_form());
    return false;
  }
  return *models;
}

// Despite its name, this does its work before returning; the delay and the hop to the runtime come
// from the callers.
void update_tray_menu_async(const framework::AppHandle& app) {
  kLog.info("Tray: update_tray_menu_async called");
  // An application without a tray still computes the menu, as the log shows.
  const auto owned = tray_of(app);
  // Stands in when there is no tray, so the code below needs no null checks. `held` is a plain
  // reference: `none` and `owned` must both outlive it, so keep them declared before it.
  const Tray none;
  const Tray& held = owned ? *owned : none;
  auto state = held.current_recording_state();
  kLog.info("Tray: Current recording state: {}", to_string(state));
  bool can_record = held.can_record();
  kLog.info("Tray: can_record: {}", can_record);
  tray::Menu menu = build_tray_menu(state, can_record);
  auto tray = held.icon();
  if (!tray) {
    kLog.warn("Tray: Could not find tray with id 'main-tray'");
    return;
  }
  auto result = tray->set_menu(menu);
  kLog.info("Tray: tray::Menu update result: {}", result ? std::string("Ok(())") : "Err(" + result.error().long_form() + ")");
}

// Waits 100 ms and reads the state when the timer fires, not when it is set, so a change made in
// between is shown. The weak handle lets the application end while a timer is pending.
void spawn_tray_menu_update(const framework::AppHandle& app) {
  std::weak_ptr<framework::App> weak = app;
  app->runtime().after(std::chrono::milliseconds(100), [weak] {
    if (auto a = weak.lock()) update_tray_menu_async(a);
  });
}

// Changes only the menu, not the recording, and lasts until the next menu update.
void set_tray_intermediate_state(const framework::AppHandle& app, TrayRecordingState state) {
  kLog.info("Tray: Setting intermediate state: {}", to_string(state));
  // can_record is passed as true because Starting counts as idle: with false the menu would show
  // the download note instead of "Starting Recording...".
  tray::Menu menu = build_tray_menu(state, true);
  const auto held = tray_of(app);
  auto tray = held ? held->icon() : nullptr;
  if (!tray) {
    kLog.warn("Tray: Could not find tray with id 'main-tray'");
    return;
  }
  auto result = tray->set_menu(menu);
  kLog.info("Tray: Intermediate state menu update result: {}",
            result ? std::string("Ok(())") : "Err(" + result.error().long_form() + ")");
}

void show_main_window(const framework::AppHandle& app) {
  auto w = app->window("main");
  if (!w) {
    kLog.warn("Could not find main window");
    return;
  }
  // Each step is tried even if the one before failed, since any of them may be enough to bring the
  // window up.
  if (auto r = w->unminimize(); !r) kLog.error("Failed to unminimize main window: {}", r.error().long_form());
  if (auto r = w->show(); !r) kLog.error("Failed to show main window: {}", r.error().long_form());
  if (auto r = w->set_focus(); !r) kLog.error("Failed to focus main window: {}", r.error().long_form());
  if (auto r = w->eval("window.focus()"); !r) kLog.error("Failed to focus main webview: {}", r.error().long_form());
}

void hand_start_to_interface(const framework::AppHandle& app) {
  set_tray_intermediate_state(app, TrayRecordingState::Starting);
  kLog.info("Emitting start recording event from tray");
  // The flag must be set before the navigation: sessionStorage survives a load within the same tab
  // and origin, so the page at '/' can find it. The other way round, that page could look before
  // the flag exists.
  eval_in_main(app, "sessionStorage.setItem('autoStartRecording', 'true')");
  eval_in_main(app, "window.location.assign('/')");
}

// An id that matches no branch is ignored. Without a tray the actions are empty, and the recording
// branches take their fallbacks.
void handle_tray_menu_event(const framework::AppHandle& app, const std::string& id) {
  const auto held = tray_of(app);
  auto a = held ? held->recording_actions() : TrayRecordingActions{};
  // The spawned functions outlive this call, so they capture copies of the handle and the action,
  // not references. The strong handle keeps the application alive until the action has finished.
  auto run_detached = [&](const std::function<void(const framework::AppHandle&)>& action) {
    framework::AppHandle handle = app;
    if (action) {
      app->runtime().spawn([handle, action] { action(handle); });
    } else {
      // No recording service to act on: show the live state again.
      app->runtime().spawn([handle] { update_tray_menu_async(handle); });
    }
  };
  if (id == "quit") {
    app->exit(0);
  } else if (id == "open_window") {
    show_main_window(app);
  } else if (id == "settings") {
    show_main_window(app);
    eval_in_main(app, "window.location.assign('/settings')");
  } else if (id == "check_updates") {
    show_main_window(app);
    eval_in_main(app, "window.dispatchEvent(new CustomEvent('check-updates-from-tray'))");
  } else if (id == "toggle_recording") {
    show_main_window(app);
    // Does not leave the empty case to run_detached, whose fallback would only refresh the menu;
    // the interface is asked to start the recording instead.
    if (a.toggle) {
      run_detached(a.toggle);
    } else {
      hand_start_to_interface(app);
    }
  } else if (id == "stop_recording") {
    // The transitional menu comes before the action is spawned, so that it cannot overwrite a menu
    // update the action itself causes. The same order holds for pause and resume, which leave the
    // window as it is.
    set_tray_intermediate_state(app, TrayRecordingState::Stopping);
    show_main_window(app);
    run_detached(a.stop);
  } else if (id == "pause_recording") {
    set_tray_intermediate_state(app, TrayRecordingState::Pausing);
    run_detached(a.pause);
  } else if (id == "resume_recording") {
    set_tray_intermediate_state(app, TrayRecordingState::Resuming);
    run_detached(a.resume);
  }
}

}  // namespace pelko::shell
