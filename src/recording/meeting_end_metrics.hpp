#pragma once
// What a stopped recording reports about itself when it ends: the
// measurements the stop notes from the recording state before it clears it,
// the number of transcript segments, the configured models and the kind of
// connection of each capture device. Sending them to a usage-analytics
// service is the business of whoever receives them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelko::recording {

class RecordingManager;

// Noted from the recording state when the stop takes the recording over.
struct MeetingEndMeasurements {
  std::optional<std::string> microphone_device;
  std::optional<std::string> system_audio_device;
  std::optional<double> total_duration_seconds;  // none when the recording never started
  double active_duration_seconds = 0.0;
  double pause_duration_seconds = 0.0;
  std::uint64_t chunks_processed = 0;
  bool had_fatal_error = false;

  // From the manager's state; call before the state is stopped and cleaned up.
  static MeetingEndMeasurements note(const RecordingManager& manager);
};

struct MeetingEndMetrics {
  std::string transcription_provider = "unknown";
  std::string transcription_model = "unknown";
  std::string summary_provider = "unknown";
  std::string summary_model = "unknown";
  std::optional<double> total_duration_seconds;
  double active_duration_seconds = 0.0;
  double pause_duration_seconds = 0.0;
  std::string microphone_device_type = "Unknown";    // "Bluetooth", "Wired" or "Unknown"
  std::string system_audio_device_type = "Unknown";
  std::uint64_t chunks_processed = 0;
  std::uint64_t transcript_segments_count = 0;
  bool had_fatal_error = false;
};

// A provider and model pair as configured; none when nothing is configured.
struct ConfiguredModel {
  std::string provider;
  std::string model;
};

// Gathers the metrics: the segment count from the manager's saver, the device
// types from the device names; a side whose configuration is missing or
// failed to read stays "unknown".
MeetingEndMetrics meeting_end_metrics(const RecordingManager& manager, const MeetingEndMeasurements& measured,
                                      const std::optional<ConfiguredModel>& transcription,
                                      const std::optional<ConfiguredModel>& summary);

}  // namespace pelko::recording
