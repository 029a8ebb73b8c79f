#pragma once
// The tray icon and its menu: the recording controls that fit the current
// recording state, the main window, settings, update check and quit. The menu
// is rebuilt whole and swapped in whenever something it shows may have changed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/framework/app.hpp"
#include "platform/tray/tray_icon.hpp"

namespace pelko::tray {

inline constexpr std::string_view TRAY_ID = "main-tray";

enum class TrayRecordingState { Stopped, Starting, Recording, Pausing, Paused, Resuming, Stopping };
std::string_view to_string(TrayRecordingState state);

// The menu for a state. When no transcription model is ready yet the start
// item is replaced by a note; a recording that runs keeps its controls.
Menu build_tray_menu(TrayRecordingState state, bool can_record);

// What the menu is computed from: the recording services and the readiness of
// a transcription model. Until those services exist, nothing records.
struct TrayStateSource {
  std::function<bool()> has_pending_recording_completions = [] { return false; };
  std::function<bool()> is_recording = [] { return false; };
  std::function<bool()> is_recording_paused = [] { return false; };
  std::function<bool()> onboarding_completed = [] { return true; };
  std::function<Result<bool>()> parakeet_has_available_models = [] { return Result<bool>(false); };
};
void set_tray_state_source(TrayStateSource source);

// The actions the recording items start; until the recording services exist
// they are absent and the items refresh the menu only.
struct TrayRecordingActions {
  std::function<void(const framework::AppHandle&)> stop;
  std::function<void(const framework::AppHandle&)> pause;
  std::function<void(const framework::AppHandle&)> resume;
  std::function<void(const framework::AppHandle&)> toggle;
};
void set_tray_recording_actions(TrayRecordingActions actions);

// Creates the icon with the initial menu and asks for a refresh.
Status create_tray(const framework::AppHandle& app, const std::string& icon_path);
// The icon registered under TRAY_ID, or null.
std::shared_ptr<TrayIcon> find_tray();
// Replaces the registered icon (tests use an in-process double).
void register_tray(std::shared_ptr<TrayIcon> icon);

TrayRecordingState get_current_recording_state();
bool compute_can_record();
void update_tray_menu_async(const framework::AppHandle& app);
void spawn_tray_menu_update(const framework::AppHandle& app);
void set_tray_intermediate_state(const framework::AppHandle& app, TrayRecordingState state);
// Starting is the interface's own flow: the menu shows Starting and the main
// window is asked to start a recording on its home page.
void hand_start_to_interface(const framework::AppHandle& app);
void handle_tray_menu_event(const framework::AppHandle& app, const std::string& id);
void show_main_window(const framework::AppHandle& app);

}  // namespace pelko::tray
