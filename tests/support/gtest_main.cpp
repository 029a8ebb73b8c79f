#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "support/user_profile.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pelko::log::init_from_env();
  pelko::test::use_keyring_profile_of_this_process();
  return RUN_ALL_TESTS();
}
