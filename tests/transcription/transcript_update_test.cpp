// The transcript-update record and the status reply.

#include <chrono>

#include <gtest/gtest.h>

#include "transcription/update.hpp"

namespace pelko::transcription {
namespace {

using namespace std::chrono;

TEST(TranscriptUpdate, IsWrittenMemberByMemberInFieldOrder) {
  // 13:05:09 UTC+2 is 11:05:09 UTC.
  const auto at = sys_days(year(2026) / 12 / 17) + hours(11) + minutes(5) + seconds(9) + milliseconds(700);
  // 24000 samples at 16000 Hz last 1.5 s, so a start of 12.5 gives an end of 14.0. These values
  // are exact in binary, which allows plain equality below.
  const auto first = make_transcript_update("hello there", std::nullopt, false, 12.5, 24000.0 / 16000.0, 42, at);
  const auto second = make_transcript_update("again", 0.7f, true, 20.0, 1.0, 42, at);
  // Only the difference is compared, since the counter's value depends on the updates made before.
  EXPECT_EQ(second.sequence_id, first.sequence_id + 1) << "one process-wide counter";

  const auto json = to_json(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "timestamp", "source", "sequence_id", "chunk_start_time",
                                            "is_partial", "confidence", "audio_start_time", "audio_end_time",
                                            "duration", "recording_id"}));
  // The 700 ms are cut off, not rounded up to 11:05:10.
  EXPECT_EQ(json["timestamp"], "11:05:09");
  EXPECT_EQ(json["source"], "Audio");
  EXPECT_EQ(json["chunk_start_time"], 12.5);
  EXPECT_EQ(json["audio_start_time"], 12.5);
  EXPECT_EQ(json["duration"], 1.5);
  EXPECT_EQ(json["audio_end_time"], 14.0);
  EXPECT_EQ(json["is_partial"], false);
  EXPECT_EQ(json["recording_id"], 42u);
  // Checked in the dumped text: a float 0.85 widened to double would print as 0.8500000238418579.
  // The comma after it rules out further digits.
  EXPECT_NE(json.dump().find("\"confidence\":0.85,"), std::string::npos) << "the default, written as 32-bit 0.85";
  EXPECT_NE(to_json(second).dump().find("\"confidence\":0.7,"), std::string::npos);
}

TEST(TranscriptUpdate, TimeOfDayIsUtcAndZeroBeforeTheEpoch) {
  // 49 h and 61 s is two days and 01:01:01; whole days drop out.
  EXPECT_EQ(utc_time_of_day(system_clock::time_point{} + hours(49) + seconds(61)), "01:01:01");
  // Five seconds before the epoch gives zero rather than wrapping round to 23:59:55.
  EXPECT_EQ(utc_time_of_day(system_clock::time_point{} - seconds(5)), "00:00:00");
}

TEST(TranscriptionStatus, IsAlwaysIdle) {
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(get_transcription_status().dump(), R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");
}

}  // namespace
}  // namespace pelko::transcription
