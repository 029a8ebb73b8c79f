/*
 * Checks the two text forms of each model status, the JSON form and the debug form.
 */
#include "speech_engine/model_status.hpp"

#include <gtest/gtest.h>

namespace pelko::speech_engine {
namespace {

TEST(ModelStatus, JsonAndDebugForms) {
  struct Case {
    ModelStatus status;
    const char* json;
    const char* debug;
  };
  // The error row holds a real quote and a real line break. Both forms must show them escaped, as
  // the raw strings on the right spell out. A status without data is a bare JSON string, the
  // others are objects with one key.
  const Case cases[] = {
      {ModelStatus::available(), R"("Available")", "Available"},
      {ModelStatus::missing(), R"("Missing")", "Missing"},
      {ModelStatus::downloading(80), R"({"Downloading":{"progress":80}})", "Downloading { progress: 80 }"},
      {ModelStatus::error("disk \"full\"\n"), R"({"Error":"disk \"full\"\n"})", R"(Error("disk \"full\"\n"))"},
      {ModelStatus::corrupted(62914560, 69206016), R"({"Corrupted":{"file_size":62914560,"expected_min_size":69206016}})",
       "Corrupted { file_size: 62914560, expected_min_size: 69206016 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_json().dump(), c.json);
    EXPECT_EQ(c.status.debug(), c.debug);
  }
}

}  // namespace
}  // namespace pelko::speech_engine
