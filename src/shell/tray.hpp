#pragma once
// The tray icon and its menu: the recording controls that fit the current
// recording state, the main window, settings, update check and quit. The menu
// is rebuilt whole and swapped in whenever something it shows may have changed.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/framework/app.hpp"
#include "platform/tray/tray_icon.hpp"

namespace pelko::shell {

inline constexpr std::string_view TRAY_ID = "main-tray";

enum class TrayRecordingState { Stopped, Starting, Recording, Pausing, Paused, Resuming, Stopping };
std::string_view to_string(TrayRecordingState state);

// The menu for a state. When no transcription model is ready yet the start
// item is replaced by a note; a recording that runs keeps its controls.
tray::Menu build_tray_menu(TrayRecordingState state, bool can_record);

// What the menu is computed from: the recording services and the readiness of
// a transcription model. Until those services exist, nothing records.
struct TrayStateSource {
  // A stopped recording whose meeting's first save has not answered yet.
  // Once it has, saved or not, the stop is over and the menu offers what it
  // offers when idle; a failed save waits for the page's Retry.
  std::function<bool()> is_stop_under_way = [] { return false; };
  std::function<bool()> is_recording = [] { return false; };
  std::function<bool()> is_recording_paused = [] { return false; };
  std::function<bool()> onboarding_completed = [] { return true; };
  std::function<Result<bool>()> parakeet_has_available_models = [] { return Result<bool>(false); };
};

// The actions the recording items start; until the recording services exist
// they are absent and the items refresh the menu only.
struct TrayRecordingActions {
  std::function<void(const framework::AppHandle&)> stop;
  std::function<void(const framework::AppHandle&)> pause;
  std::function<void(const framework::AppHandle&)> resume;
  std::function<void(const framework::AppHandle&)> toggle;
};

// The application's tray: its icon (none until created, and none without a
// display), where its state comes from and what its recording items do.
class Tray {
 public:
  void set_state_source(TrayStateSource source);
  void set_recording_actions(TrayRecordingActions actions);
  TrayRecordingActions recording_actions() const;
  // The icon registered under TRAY_ID, or null.
  std::shared_ptr<tray::TrayIcon> icon() const;
  // Replaces the registered icon (tests use an in-process double).
  void register_icon(std::shared_ptr<tray::TrayIcon> icon);

  TrayRecordingState current_recording_state() const;
  bool can_record() const;

 private:
  TrayStateSource source() const;

  mutable std::mutex mu_;
  std::shared_ptr<tray::TrayIcon> icon_;
  TrayStateSource source_;
  TrayRecordingActions actions_;
};

// The tray of the application's services; null for an application without them.
std::shared_ptr<Tray> tray_of(const framework::AppHandle& app);

// Creates the icon with the initial menu and asks for a refresh.
Status create_tray(const framework::AppHandle& app, const std::string& icon_path);

void update_tray_menu_async(const framework::AppHandle& app);
void spawn_tray_menu_update(const framework::AppHandle& app);
void set_tray_intermediate_state(const framework::AppHandle& app, TrayRecordingState state);
// Starting is the interface's own flow: the menu shows Starting and the main
// window is asked to start a recording on its home page.
void hand_start_to_interface(const framework::AppHandle& app);
void handle_tray_menu_event(const framework::AppHandle& app, const std::string& id);
void show_main_window(const framework::AppHandle& app);

}  // namespace pelko::shell
