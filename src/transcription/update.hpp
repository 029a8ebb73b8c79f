#pragma once
// The record of one accepted transcription, sent to the interface as the
// payload of "transcript-update" and read back by the recording's listener,
// which stores it in the recording's transcript; and the fixed reply of
// get_transcription_status.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pelko::transcription {

inline constexpr float kDefaultConfidence = 0.85f;

struct TranscriptUpdate {
  std::string text;
  std::string timestamp;  // HH:MM:SS, UTC, when the record was built
  std::string source = "Audio";
  std::uint64_t sequence_id = 0;
  double chunk_start_time = 0.0;  // seconds from the start of the recording
  bool is_partial = false;
  float confidence = kDefaultConfidence;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;  // seconds
  // The recording whose audio this is; the listener of any other recording
  // ignores the update.
  std::uint64_t recording_id = 0;
};

// Members in field order; numbers in the shortest form that reads back the
// same (the confidence as a 32-bit value: 0.85 stays 0.85).
nlohmann::ordered_json to_json(const TranscriptUpdate& update);

// The next value of the process-wide sequence counter (0 first, never reset).
std::uint64_t next_sequence_id();

// HH:MM:SS of `now` in UTC; 00:00:00 before the epoch.
std::string utc_time_of_day(std::chrono::system_clock::time_point now);

// The record of an accepted transcription of the segment starting at `start`
// and lasting `duration` seconds; draws the next sequence id.
TranscriptUpdate make_transcript_update(std::string text, std::optional<float> confidence, bool is_partial,
                                        double start, double duration, std::uint64_t recording_id,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The reply of get_transcription_status: always idle (0, false, 0).
nlohmann::ordered_json get_transcription_status();

}  // namespace pelko::transcription
