// The summary process commands through pelko-invoke, against the profile's
// real database. No model is installed in the driver, so a started run ends
// as failed with the meeting's earlier summary put back.

#include <gtest/gtest.h>

#include "support/invoke.hpp"

namespace pelko::summary {
namespace {

using nlohmann::json;

constexpr const char* kSample = "meeting-sample-0001";

std::string start(const std::string& more) {
  return R"(api_process_transcript {"text": "Anna: ship on Friday", "model": "ollama", "modelName": "llama3")" +
         more + "}";
}

TEST(SummaryProcessCommands, StartCancelAndStatusThroughTheDispatch) {
  test::UserProfile profile;
  const std::string sample = std::string(R"({"meetingId": ")") + kSample + "\"}";
  auto run = test::invoke(profile, {
                                       "initialize_fresh_database",
                                       "api_get_summary " + sample,
                                       R"(api_get_summary {"meetingId": "meeting-unknown", "authToken": "x"})",
                                       start(R"(, "meetingId": "meeting-sample-0001", "chunkSize": 2.5)"),
                                       start(R"(, "meetingId": "meeting-sample-0001", "chunkSize": 3000000000)"),
                                       start(R"(, "meetingId": "meeting-sample-0001", "structured": "yes")"),
                                       start(R"(, "meetingId": "meeting-unknown")"),
                                       start(""),
                                       "api_get_summary " + sample,
                                       "api_cancel_summary " + sample,
                                       start(R"(, "meetingId": "meeting-sample-0001", "structured": false)"),
                                       "@sleep 1500",
                                       "api_get_summary " + sample,
                                       "api_cancel_summary " + sample,
                                   });
  ASSERT_EQ(run.status, 0) << run.describe();

  json idle = run.ok("api_get_summary", 0);
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_TRUE(idle["meetingName"].is_string());
  EXPECT_EQ(idle["meeting_id"], kSample);
  EXPECT_EQ(run.ok("api_get_summary", 1).dump(),
            R"({"data":null,"end":null,"error":null,"meetingName":null,"meeting_id":"meeting-unknown",)"
            R"("start":null,"status":"idle"})");

  // Arguments of the wrong kind never reach the database.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(run.error("api_process_transcript", i).empty());
  const std::string unavailable =
      "Failed to initialize process: encountered unexpected or invalid data: Parent meeting is unavailable in this "
      "workspace";
  EXPECT_EQ(run.error("api_process_transcript", 3), unavailable);
  EXPECT_EQ(run.error("api_process_transcript", 4), unavailable);  // a generated id names no meeting
  EXPECT_EQ(run.ok("api_get_summary", 2)["status"], "idle");
  EXPECT_EQ(run.ok("api_cancel_summary", 0).dump(),
            R"({"meeting_id":"meeting-sample-0001","message":"No active summary generation to cancel"})");

  EXPECT_EQ(run.ok("api_process_transcript", 5).dump(),
            R"({"message":"Summary generation started","process_id":"meeting-sample-0001"})");
  json failed = run.ok("api_get_summary", 3);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Summary generation is not available");
  EXPECT_TRUE(failed["data"].is_object()) << failed;  // the sample's earlier summary is back
  EXPECT_TRUE(failed["start"].is_string());
  EXPECT_TRUE(failed["end"].is_string());
  EXPECT_EQ(run.ok("api_cancel_summary", 1)["message"], "No active summary generation to cancel");
}

}  // namespace
}  // namespace pelko::summary
