/*
 * Checks the tray menu built for a recording state and a can-record flag, and the two values a
 * Tray derives from its callbacks. The menu test compares whole item lists: a block chosen by
 * state and flag, followed by a tail that is the same in every case. The state test puts plain
 * lambdas into a TrayStateSource and hands it to one Tray through set_state_source, once more
 * after each change of a callback. The derived state and can_record are then read back from that
 * Tray.
 */
#include <gtest/gtest.h>

#include "shell/tray.hpp"

namespace pelko::shell {
namespace {

using tray::Menu;
using tray::MenuItem;

using S = TrayRecordingState;

// The state block of each menu, then the fixed block that every menu ends with.
TEST(TrayMenu, EveryStateAndCanRecordGivesItsItems) {
  // The tail opens with its own separator, so no state block has to end with one. The second
  // separator sets Quit apart.
  const Menu fixed = {MenuItem::sep(), MenuItem::item("open_window", "Open Main Window"),
                      MenuItem::item("settings", "Settings"), MenuItem::item("check_updates", "Check for Updates"),
                      MenuItem::sep(), MenuItem::item("quit", "Quit")};
  const MenuItem stop = MenuItem::item("stop_recording", "\u23F9 Stop Recording");
  // A note is made from a label alone, while an item also has an id.
  const MenuItem downloading = MenuItem::note("\u23F3 Downloading transcription model...");
  struct Case {
    S state;
    bool can_record;
    Menu block;
  };
  // Seven states with two flag values give 14 rows. Only Stopped and Starting change with the
  // flag.
  const Case cases[] = {
      {S::Stopped, true, {MenuItem::item("toggle_recording", "Start Recording")}},
      {S::Starting, true, {MenuItem::note("\U0001F504 Starting Recording...")}},
      {S::Recording, true, {MenuItem::item("pause_recording", "\u23F8 Pause Recording"), stop}},
      {S::Pausing, true, {MenuItem::note("\u23F8 Pausing..."), stop}},
      {S::Paused, true, {MenuItem::item("resume_recording", "\u25B6 Resume Recording"), stop}},
      {S::Resuming, true, {MenuItem::note("\u25B6 Resuming..."), stop}},
      {S::Stopping, true, {MenuItem::note("\u23F9 Stopping...")}},
      // Without a ready model nothing can be started ...
      {S::Stopped, false, {downloading}},
      {S::Starting, false, {downloading}},
      // ... but a recording that runs can still be paused, resumed and stopped.
      {S::Recording, false, {MenuItem::item("pause_recording", "\u23F8 Pause Recording"), stop}},
      {S::Pausing, false, {MenuItem::note("\u23F8 Pausing..."), stop}},
      {S::Paused, false, {MenuItem::item("resume_recording", "\u25B6 Resume Recording"), stop}},
      {S::Resuming, false, {MenuItem::note("\u25B6 Resuming..."), stop}},
      {S::Stopping, false, {MenuItem::note("\u23F9 Stopping...")}},
  };
  for (const auto& c : cases) {
    Menu expected = c.block;
    // For example Stopped with a ready model expects 1 + 6 = 7 items, and Recording expects 2 + 6
    // = 8.
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    Menu got = build_tray_menu(c.state, c.can_record);
    // A size mismatch must end the test here, because the loop below indexes expected by the size
    // of got.
    ASSERT_EQ(got.size(), expected.size()) << to_string(c.state) << " " << c.can_record;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], expected[i]) << to_string(c.state) << " " << c.can_record << " item " << i << " "
                                     << got[i].label;
    }
  }
}

TEST(TrayState, DerivedFromTheRecordingServicesAndModelReadiness) {
  Tray tray;
  struct Case {
    bool pending, recording, paused;
    S expected;
  };
  // The first row shows that a pending stop is weighed before the recording flag: nothing records
  // any more, yet the state is Stopping and not Stopped. The second shows that paused counts only
  // while recording.
  const Case cases[] = {
      {true, false, false, S::Stopping},
      {false, false, true, S::Stopped},
      {false, true, false, S::Recording},
      {false, true, true, S::Paused},
  };
  for (const auto& c : cases) {
    TrayStateSource src;
    src.is_stop_under_way = [&] { return c.pending; };
    src.is_recording = [&] { return c.recording; };
    src.is_recording_paused = [&] { return c.paused; };
    tray.set_state_source(src);
    EXPECT_EQ(tray.current_recording_state(), c.expected);
  }

  // The counter proves that finished onboarding settles can_record by itself, without a question
  // to the engine.
  int parakeet_asked = 0;
  TrayStateSource src;
  src.onboarding_completed = [] { return true; };
  src.parakeet_has_available_models = [&] {
    ++parakeet_asked;
    return Result<bool>(false);
  };
  tray.set_state_source(src);
  EXPECT_TRUE(tray.can_record());
  EXPECT_EQ(parakeet_asked, 0);
  // With onboarding unfinished the answer of the model callback decides, and it still says false
  // here.
  src.onboarding_completed = [] { return false; };
  tray.set_state_source(src);
  EXPECT_FALSE(tray.can_record());
  src.parakeet_has_available_models = [] { return Result<bool>(true); };
  tray.set_state_source(src);
  EXPECT_TRUE(tray.can_record());
  // A failed model query counts as no model, so recording stays off.
  src.parakeet_has_available_models = [] { return Result<bool>(fail("engine not initialized")); };
  tray.set_state_source(src);
  EXPECT_FALSE(tray.can_record());
}

}  // namespace
}  // namespace pelko::shell
