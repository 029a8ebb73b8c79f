/*
 * Answers pause, resume, status, transcript and backend requests around a recording held in a
 * shared slot. Pause and resume run through one function driven by a Transition entry: it checks
 * the slot, changes the recording state, then reports the change through an event, the tray and
 * the log. The queries that need the manager take its guard, treat a slot without one as a normal
 * case and return plain values. The backend functions touch no slot and answer from one constant.
 */
#include "recording/recording_status.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::recording_commands");
const log::Logger kManagerLog("app_lib::audio::recording_manager");

using Json = nlohmann::ordered_json;

// What differs between pause and resume.
struct Transition {
  const char* starting;  // "Pausing recording"
  // A pointer to member, so one function body can run either change; the change itself decides
  // whether it is legal and returns the error otherwise.
  Status (audio::RecordingState::*change)();
  const char* event;
  const char* event_message;
  const char* done;
};

constexpr Transition kPause{"Pausing recording", &audio::RecordingState::pause, "recording-paused", "Recording paused",
                            "Recording paused successfully"};
constexpr Transition kResume{"Resuming recording", &audio::RecordingState::resume, "recording-resumed", "Recording resumed",
                             "Recording resumed successfully"};

// The steps go from refusal to change to notice: nothing is emitted or refreshed unless the state
// accepted the change. The manager guard lives to the end of the function, so the emit and tray
// callbacks run while the slot is held.
CommandOutcome change_pause(const RecordingServices& s, const Transition& t) {
  kLog.info("{}", t.starting);
  auto& g = *s.session;
  if (!g.is_recording.load()) return fail(std::string(kNoRecordingActive));
  auto manager = g.manager.lock();
  if (!*manager) return fail(std::string(kNoRecordingManager));
  kManagerLog.info("{}", t.starting);
  if (auto changed = ((*(*manager)->state()).*t.change)(); !changed) return fail(changed.error().message());
  // The change has happened: a lost event must not make the interface think
  // otherwise; the next status poll shows the state.
  const Status sent = s.emit ? s.emit(t.event, Json{{"message", t.event_message}}) : fail("no event sink");
  // A missing sink arrives here as a failed send too, so both cases end in the log and the reply
  // stays a success.
  if (!sent) kLog.error("Failed to emit {} event: {}", t.event, sent.error().long_form());
  if (s.refresh_tray) s.refresh_tray();
  kLog.info("{}", t.done);
  return {};
}

Json seconds(std::optional<double> value) { return strict_json::optional_number(value); }

}  // namespace

CommandOutcome pause_recording(const RecordingServices& services) { return change_pause(services, kPause); }
CommandOutcome resume_recording(const RecordingServices& services) { return change_pause(services, kResume); }

bool is_recording(const RecordingSlot& session) { return session.is_recording.load(); }

bool is_recording_paused(RecordingSlot& session) {
  auto manager = session.manager.lock();
  return *manager && (*manager)->state()->is_paused();
}

Json get_recording_state(RecordingSlot& g) {
  const bool recording = g.is_recording.load();
  Json out;
  out["is_recording"] = recording;
  auto manager = g.manager.lock();
  // Without a manager the durations go out as null, except the pause total, which is 0.0. Both
  // branches set the same keys, so the reply keeps one shape.
  if (!*manager) {
    out["is_paused"] = false;
    out["is_active"] = false;
    out["recording_duration"] = nullptr;
    out["active_duration"] = nullptr;
    out["total_pause_duration"] = 0.0;
    out["current_pause_duration"] = nullptr;
    return out;
  }
  const auto& state = *(*manager)->state();
  out["is_paused"] = state.is_paused();
  // Derived from the state, not from the slot's flag above: a paused recording gives is_paused
  // true and is_active false.
  out["is_active"] = state.is_recording() && !state.is_paused();
  out["recording_duration"] = seconds(state.get_recording_duration());
  out["active_duration"] = seconds(state.get_active_recording_duration());
  out["total_pause_duration"] = strict_json::number(state.get_total_pause_duration());
  out["current_pause_duration"] = seconds(state.get_current_pause_duration());
  return out;
}

std::optional<std::string> get_meeting_folder_path(RecordingSlot& session) {
  auto manager = session.manager.lock();
  if (!*manager || !(*manager)->saver().meeting_folder()) return std::nullopt;
  return (*manager)->saver().meeting_folder()->string();
}

Json get_transcript_history(RecordingSlot& session) {
  std::vector<RecordingTranscriptSegment> segments;
  {
    // The guard ends with this block, so the slot is held only for copying the segments, not for
    // building JSON from a long history.
    auto manager = session.manager.lock();
    if (*manager) segments = (*manager)->saver().get_transcript_segments();
  }
  Json out = Json::array();
  for (const auto& s : segments) {
    out.push_back(Json{{"id", s.id},
                       {"text", s.text},
                       {"audio_start_time", strict_json::number(s.audio_start_time)},
                       {"audio_end_time", strict_json::number(s.audio_end_time)},
                       {"duration", strict_json::number(s.duration)},
                       {"display_time", s.display_time},
                       {"confidence", strict_json::number(s.confidence)},
                       {"sequence_id", s.sequence_id}});
  }
  return out;
}

std::optional<std::string> get_recording_meeting_name(RecordingSlot& session) {
  auto manager = session.manager.lock();
  if (!*manager) return std::nullopt;
  return (*manager)->saver().meeting_name();
}

CommandOutcome set_audio_backend(std::string_view backend) {
  // The comparison is case-sensitive: "screencapturekit" succeeds, while the display name
  // "ScreenCaptureKit" is refused.
  if (backend == kCaptureBackendId) return {};
  return fail(fmt::format("Backend {} not available on this platform", backend));
}

Json get_available_audio_backends() { return Json::array({kCaptureBackendId}); }

Json get_audio_backend_info() {
  // The inner braces become an object because each entry is a pair starting with a string;
  // Json::array keeps the outer level a list even with one entry.
  return Json::array(
      {Json{{"id", kCaptureBackendId}, {"name", "ScreenCaptureKit"}, {"description", "Default system audio capture"}}});
}

std::string get_current_audio_backend() { return std::string(kCaptureBackendId); }

}  // namespace pelko::recording
