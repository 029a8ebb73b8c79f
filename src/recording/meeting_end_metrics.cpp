/*
 * Builds a recording's closing metrics in two steps, because the recording state is cleared in
 * between. First note() copies the device names, durations, chunk count and error flag out of the
 * state; later meeting_end_metrics() joins that copy with the configured models and the segment
 * count. The second step reads the manager only through its saver, so the saver must still hold
 * its segments then.
 */
#include "recording/meeting_end_metrics.hpp"

#include "audio/device_detection.hpp"
#include "recording/recording_manager.hpp"

namespace pelko::recording {

MeetingEndMeasurements MeetingEndMeasurements::note(const RecordingManager& manager) {
  const audio::RecordingState& state = *manager.state();
  MeetingEndMeasurements m;
  if (auto device = state.get_microphone_device()) m.microphone_device = device->name;
  if (auto device = state.get_system_device()) m.system_audio_device = device->name;
  m.total_duration_seconds = state.get_recording_duration();
  // An active duration the state cannot give becomes 0.0, while the total above keeps its absence,
  // so a missing total stays distinct from a length of zero.
  m.active_duration_seconds = state.get_active_recording_duration().value_or(0.0);
  m.pause_duration_seconds = state.get_total_pause_duration();
  m.chunks_processed = state.get_stats().chunks_sent;
  m.had_fatal_error = state.has_fatal_error();
  return m;
}

MeetingEndMetrics meeting_end_metrics(const RecordingManager& manager, const MeetingEndMeasurements& measured,
                                      const std::optional<ConfiguredModel>& transcription,
                                      const std::optional<ConfiguredModel>& summary) {
  MeetingEndMetrics m;
  if (transcription) {
    m.transcription_provider = transcription->provider;
    m.transcription_model = transcription->model;
  }
  if (summary) {
    m.summary_provider = summary->provider;
    m.summary_model = summary->model;
  }
  m.total_duration_seconds = measured.total_duration_seconds;
  m.active_duration_seconds = measured.active_duration_seconds;
  m.pause_duration_seconds = measured.pause_duration_seconds;
  // Without a noted name the classification is skipped and the type keeps its initial "Unknown".
  if (measured.microphone_device) m.microphone_device_type = audio::classify_device_connection(*measured.microphone_device);
  if (measured.system_audio_device)
    m.system_audio_device_type = audio::classify_device_connection(*measured.system_audio_device);
  m.chunks_processed = measured.chunks_processed;
  m.transcript_segments_count = manager.saver().get_transcript_segments().size();
  m.had_fatal_error = measured.had_fatal_error;
  return m;
}

}  // namespace pelko::recording
