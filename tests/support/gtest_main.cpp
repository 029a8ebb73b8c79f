#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "platform/base/log.hpp"
#include "support/own_display.hpp"
#include "support/user_profile.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pelko::log::init_from_env();
  // A window test draws on a display of its own, started before any test
  // reads DISPLAY and stopped when the tests are done.
  std::optional<pelko::test::OwnDisplay> display;
  if (pelko::test::wants_own_display(argc, argv)) {
    auto started = pelko::test::OwnDisplay::start();
    if (!started) {
      std::cerr << "no display of this test's own: " << started.error().long_form() << "\n";
      return 1;
    }
    display.emplace(std::move(*started));
    ::setenv("DISPLAY", display->name().c_str(), 1);
  }
  pelko::test::use_keyring_profile_of_this_process();
  return RUN_ALL_TESTS();
}
