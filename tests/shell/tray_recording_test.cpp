// The tray's recording actions on stand-in recording operations: what each
// outcome of a stop, pause and resume does to the menu and the events, and
// the toggle's two ways.

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/start_options.hpp"
#include "shell/services.hpp"
#include "shell/tray_recording.hpp"
#include "support/fake_app.hpp"

namespace pelko::shell {
namespace {

using tray::Menu;
using tray::MenuItem;
using tray::TrayIcon;

using S = TrayRecordingState;

// A tray icon that keeps every menu it is given.
class RecordedTray : public TrayIcon {
 public:
  const std::string& id() const override { return id_; }
  Status set_menu(const Menu& menu) override {
    // Guards the list against a menu set on one thread while another reads it.
    std::lock_guard lock(mu_);
    menus_.push_back(menu);
    return {};
  }
  bool host_available() const override { return true; }
  // Returns a copy made under the lock, so a caller can walk through it while more menus arrive.
  std::vector<Menu> menus() const {
    std::lock_guard lock(mu_);
    return menus_;
  }

 private:
  std::string id_{TRAY_ID};
  // Mutable because the const reader has to lock it too.
  mutable std::mutex mu_;
  std::vector<Menu> menus_;
};

// Puts the recording tray and a fake application together and replaces the recording operations
// with lambdas that answer from the fixture's fields. A test sets those fields, runs an action,
// and then looks at the events, the menus and the save paths.
class TrayRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = std::make_shared<Services>(StartOptions{});
    services->tray->register_icon(tray_);
    TrayStateSource source;
    // Reads the field at each call, so a test can change recording_ after the set-up and the next
    // menu follows it.
    source.is_recording = [this] { return recording_; };
    services->tray->set_state_source(source);
    // The actions are handed only the application, so they reach the tray through the services
    // kept in its state.
    app_->state().manage(services);
  }

  // Built anew for each call, but the lambdas look at the fixture only when they run, so a result
  // set between two actions counts for the next one.
  TrayRecordingActions actions() {
    TrayRecordingOperations ops;
    ops.shutdown = [this](const framework::AppHandle&, const std::string& path) {
      save_paths_.push_back(path);
      return shutdown_result_;
    };
    ops.pause = [this](const framework::AppHandle&) { return pause_result_; };
    // Shares the result of pause, so one assignment makes both fail.
    ops.resume = [this](const framework::AppHandle&) { return pause_result_; };
    ops.is_recording = [this] { return recording_; };
    return tray_recording_actions(std::move(ops));
  }
  // The menu's first item: what the menu shows of the recording.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    // front() needs a menu with at least one item.
    for (const auto& m : tray_->menus()) out.push_back(m.front().label);
    return out;
  }

  std::shared_ptr<RecordedTray> tray_ = std::make_shared<RecordedTray>();
  std::shared_ptr<test::FakeApp> app_ = test::FakeApp::create();
  bool recording_ = true;
  // True means that this call did the stop, false that another caller owns it; an error is a
  // failed stop.
  Result<bool> shutdown_result_ = true;
  Result<void> pause_result_;
  std::vector<std::string> save_paths_;
};

TEST_F(TrayRecording, AStopThisCallPerformedEndsWithStopComplete) {
  actions().stop(app_);
  // Exactly one event, with true as its payload.
  EXPECT_EQ(app_->emitted("recording-stop-complete"), std::vector<framework::Json>{true});
  ASSERT_EQ(save_paths_.size(), 1u);
  // The time is written with dashes, not colons, which some file systems refuse in names.
  const std::regex name(R"(recording-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.wav)");
  EXPECT_EQ(std::filesystem::path(save_paths_[0]).parent_path(), app_->data_dir());
  EXPECT_TRUE(std::regex_match(std::filesystem::path(save_paths_[0]).filename().string(), name)) << save_paths_[0];
  EXPECT_TRUE(tray_->menus().empty()) << "the stop path refreshes the menu itself";
}

TEST_F(TrayRecording, AStopOwnedByAnotherCallerDoesNothingMoreAndAFailedOneShowsTheLiveStateAtOnce) {
  shutdown_result_ = false;
  actions().stop(app_);
  EXPECT_TRUE(app_->emitted("recording-stop-complete").empty());
  EXPECT_TRUE(tray_->menus().empty());

  shutdown_result_ = fail(std::string("no event sink"));
  actions().stop(app_);
  EXPECT_TRUE(app_->emitted("recording-stop-complete").empty());
  // recording_ is still true, so the refreshed menu offers a pause again.
  EXPECT_EQ(shown(), std::vector<std::string>{"\u23F8 Pause Recording"}) << "the menu of a running recording";
}

TEST_F(TrayRecording, AFailedPauseOrResumeRefreshesTheMenu) {
  actions().pause(app_);
  actions().resume(app_);
  EXPECT_TRUE(tray_->menus().empty());
  pause_result_ = fail(std::string("No recording manager found"));
  actions().pause(app_);
  actions().resume(app_);
  // One menu for each failure; the two successful calls before added none.
  EXPECT_EQ(shown().size(), 2u);
}

TEST_F(TrayRecording, TheToggleStopsARecordingAndHandsAStartToTheInterface) {
  actions().toggle(app_);
  // The toggle shows this menu itself. A successful stop adds no other, so it is the only one.
  EXPECT_EQ(shown(), std::vector<std::string>{"\u23F9 Stopping..."});
  EXPECT_EQ(app_->emitted("recording-stop-complete").size(), 1u);

  recording_ = false;
  // A start is handed to the page, so there has to be a main window to receive the script.
  auto main = app_->add_window("main");
  actions().toggle(app_);
  EXPECT_EQ(shown().back(), "\U0001F504 Starting Recording...");
  // The order matters: the flag has to be stored before the page is left, and session storage
  // survives the move to the new one.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"eval:sessionStorage.setItem('autoStartRecording', 'true')",
                                                     "eval:window.location.assign('/')"}));
  // The one path comes from the first toggle.
  EXPECT_EQ(save_paths_.size(), 1u) << "no stop while idle";
}

}  // namespace
}  // namespace pelko::shell
