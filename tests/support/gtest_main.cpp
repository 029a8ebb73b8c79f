#include <gtest/gtest.h>

#include "platform/base/log.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pelko::log::init_from_env();
  return RUN_ALL_TESTS();
}
