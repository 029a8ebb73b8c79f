#pragma once
// One recording: its shared state, the two input streams, the audio pipeline,
// the recording saver and the device monitor, brought up in a fixed order by
// start_recording(). A started manager lives in the application's recording
// slot until the stop takes it out again.
//
// Also here: that slot (the values the recording commands share), the
// listener that feeds each transcribed segment to the running recording's
// saver, and the final save.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/device_monitor.hpp"
#include "audio/pipeline.hpp"
#include "recording/recording_completions.hpp"
#include "recording/recording_saver.hpp"
#include "recording/sound_server_recovery.hpp"
#include "audio/recording_state.hpp"
#include "audio/stream.hpp"
#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace pelko::recording {

class RecordingManager {
 public:
  struct Options {
    std::shared_ptr<runtime::Runtime> runtime;
    std::shared_ptr<audio_host::Host> host;
    // The audio host as it is now: the application's shared host, which
    // connects again once a sound server that went away is back. Set: when
    // the server the streams run on goes away, the recording opens them
    // again on the server that comes back (SoundServerRecovery), and the
    // interface hears "the sound server is not running" through `emit` as
    // "recording-error" while none answers. The time without a server keeps
    // its place in the recording as silence (so the audio stays as long as
    // the meeting and its transcript's times), and once every stream is open
    // again the interface hears that capture is back (kCaptureBackPrefix).
    // Unset: the recording goes on without the streams it lost.
    std::function<Result<std::shared_ptr<audio_host::Host>>()> connect;
    SoundServerRecovery::Timing recovery;
    RecordingEventSink emit;
    RecordingSaver::Options saver;
    // Unset reader: the host's endpoints; unset ticker: the steady clock.
    audio::DeviceMonitor::Options monitor;
    // The clock the recording's durations are read from; unset: the steady clock.
    audio::RecordingState::MonotonicClock clock;
    // Makes the pipeline's speech detector; unset: the Silero detector.
    std::function<std::unique_ptr<audio::SpeechDetector>()> speech_detector;
    // The pause between the pipeline's start and the streams' start, and
    // between a stream's stop and its replacement on reconnection.
    std::chrono::milliseconds pipeline_settle{50};
    std::chrono::milliseconds reconnect_settle{100};
    // How long a stop waits for the devices to hand over the audio they
    // captured up to it (they deliver a period late, 100 ms on PulseAudio).
    std::chrono::milliseconds stream_drain{1000};
  };

  explicit RecordingManager(Options options);
  // Cleans the state up, then stops the streams and the monitor and lets go
  // of the pipeline (whose task ends once its channel is empty) and the saver.
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Starts the saver's accumulation, the pipeline, the state, the streams
  // (microphone first), the device monitor and, with `connect`, the watch
  // for the sound server going away. Returns the receiving end of
  // the speech segments for transcription; it closes when the pipeline ends.
  // Errors: the pipeline's, the microphone stream's, "No audio streams could
  // be created". Called once per manager.
  Result<std::shared_ptr<audio::AudioChunkChannel>> start_recording(std::shared_ptr<const audio::AudioDevice> microphone,
                                                             std::shared_ptr<const audio::AudioDevice> system,
                                                             bool auto_save);

  // Rebuilds the stream of `type` on the present device named `name` whose
  // kind matches the type (an input for Microphone, an output for
  // SystemAudio); the other stream keeps running. False when no such device
  // is present (nothing touched). When the new stream cannot be opened, the
  // recording goes on without that stream, a StreamFailed error is reported
  // (the interface gets "recording-error") and the error is returned.
  Result<bool> reconnect_device(const std::string& name, audio::MonitoredDeviceType type);

  // The stop's first steps: the sound server watch, the device monitor, then
  // the input streams. The state, the pipeline and the saver are left to the
  // caller.
  void stop_monitor_and_streams();
  // The whole capture side of a stop, in order: the sound server watch; the
  // device monitor; the input streams, once they have delivered the audio
  // captured up to the stop and none after it; the state (the pipeline's
  // sender goes); the pipeline's flush and
  // end (which closes the transcription channel); the state's clean-up. The
  // saver is left to the caller.
  void stop_streams_with_flush();

  // The next queued device event, without waiting.
  std::optional<audio::DeviceEvent> poll_device_event();

  // Tells this recording apart from every other one of the process (from 1).
  std::uint64_t recording_id() const { return recording_id_; }
  const std::shared_ptr<audio::RecordingState>& state() const { return state_; }
  RecordingSaver& saver() { return *saver_; }
  const RecordingSaver& saver() const { return *saver_; }
  audio::AudioPipelineManager& pipeline() { return *pipeline_; }
  audio::DeviceMonitor& device_monitor() { return *device_monitor_; }
  // "System audio is not being captured: <cause>" when the start was given
  // a system device whose stream did not open; the recording goes on with
  // the microphone alone, which the pipeline then never waits for.
  std::optional<std::string> system_audio_notice() const;
  // The display name ("<name> (output)") of the system device really recorded:
  // the default output when the one asked for matched nothing. Empty when no
  // system stream runs.
  std::optional<std::string> system_device_recorded() const;
  std::size_t stream_count() const;

 private:
  using SharedDevice = std::shared_ptr<const audio::AudioDevice>;
  using HostSlot = runtime::Mutex<std::shared_ptr<audio_host::Host>>;

  std::shared_ptr<audio_host::Host> current_host() const { return *host_->lock(); }
  // The recovery's hooks (see SoundServerRecovery::Hooks).
  bool server_answers();
  void streams_lost();
  void server_not_running();
  bool reopen_streams(const std::shared_ptr<audio_host::Host>& host);
  // When the lost streams' last audio came, in active time.
  double stopped_capturing_at() const;
  // Hands the pipeline silence for `role` from `since` to now (active time);
  // now, up to which the silence reaches.
  double fill_gap(audio::DeviceType role, double since);
  void streams_recovered();
  void queue_device_events(audio::DeviceEvent::Kind kind, const std::vector<SharedDevice>& devices);

  Options options_;
  const std::uint64_t recording_id_;
  std::shared_ptr<audio::RecordingState> state_;
  // The host the streams are opened on, replaced by a connection to the new
  // server after the old one went away; the device monitor reads it too.
  std::shared_ptr<HostSlot> host_;
  // Held for every use of the streams: the commands, the stop and the
  // recovery's thread reach them. Never held while waiting for a server.
  mutable std::mutex streams_mutex_;
  std::unique_ptr<audio::AudioStreamManager> streams_;
  // The devices whose streams died with the sound server and are not open
  // again yet (under streams_mutex_), and those reopened so far.
  std::vector<SharedDevice> reopening_;
  std::vector<SharedDevice> reopened_;
  // When each lost stream stopped capturing, in seconds of the recording's
  // active time (under streams_mutex_): its silence runs from there to the
  // moment it opens again. The earliest, for what the interface is told.
  std::optional<double> microphone_lost_at_;
  std::optional<double> system_lost_at_;
  std::optional<double> outage_started_at_;
  std::unique_ptr<SoundServerRecovery> recovery_;
  std::unique_ptr<audio::AudioPipelineManager> pipeline_;
  std::unique_ptr<RecordingSaver> saver_;
  std::shared_ptr<runtime::Channel<audio::DeviceEvent>> device_events_;
  std::unique_ptr<audio::DeviceMonitor> device_monitor_;
};

// What the interface hears, as "recording-error", once the streams a sound
// server restart took are open again: "Capture is back: ..." with the
// seconds that were filled with silence.
inline constexpr std::string_view kCaptureBackPrefix = "Capture is back";
// What the interface hears, as "recording-error", after a start whose
// system device could not be opened, followed by the cause.
inline constexpr std::string_view kSystemAudioNotCaptured = "System audio is not being captured";
// The most silence one outage puts into a recording; a longer outage keeps
// only this much of its time.
inline constexpr double kMaxGapSeconds = 30 * 60;

// The transcription task of one recording: `done` becomes ready when the task
// has ended (its exception, if it failed); a stop requested on `stop` asks it
// to end soon, dropping what it has not transcribed yet.
struct TranscriptionTaskHandle {
  std::future<void> done;
  std::stop_source stop;
};

// The recording commands' shared values: the running recording and what goes
// with it. All empty or false when the application starts; the application
// keeps one for its life. Each mutex is held only for the work on its own
// value.
struct RecordingSlot {
  // The running recording.
  runtime::Mutex<std::unique_ptr<RecordingManager>> manager;
  // Set by a successful start, cleared by the stop.
  std::atomic<bool> is_recording{false};
  // Claimed by a stop for its length.
  std::atomic<bool> shutdown_in_progress{false};
  // "speech-detected" is sent once per recording.
  std::atomic<bool> speech_detected_emitted{false};
  // The running recording's transcription task.
  runtime::Mutex<std::optional<TranscriptionTaskHandle>> transcription_task;
  // The registered "transcript-update" listener.
  runtime::Mutex<std::optional<std::uint64_t>> transcript_update_listener;
  // The recording a stop has taken out of `manager` and still owns while the
  // transcription queue drains: updates that arrive meanwhile still reach its
  // files. Lock order: `manager`, then this.
  runtime::Mutex<RecordingManager*> stopping_manager{nullptr};
  // The completion tokens the stop issues and the save and post-processing
  // commands redeem; a start waits while one is pending.
  RecordingCompletions completions;
  // Ready once the start's pass over the folders earlier runs left
  // unfinished has rebuilt their damaged metadata; the listing of interrupted
  // recordings waits for that, never for the joins of audio that follow.
  runtime::Mutex<std::shared_future<void>> unfinished_pass;
  // When this process began: a folder "recording" since then is not
  // interrupted.
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
};
// The handler of "transcript-update": adds the update's segment (id
// "seg_<sequence_id>") to its recording's saver: the running recording's, or
// that of the recording whose stop is draining the transcription queue;
// replacing one with the same sequence id. A payload that does not parse, or
// an update of no such recording (a transcription task left running after
// its stop), is dropped silently.
void transcript_update_listener(RecordingSlot& session, const nlohmann::ordered_json& payload);

// Finishes the recording's files through its saver with the active duration
// the stop noted; a failure is logged and returned (kind Cancelled when a stop
// requested on `cancel` cut the save short).
Status save_recording_with_transcripts(RecordingManager& manager, std::optional<double> active_duration,
                                       const RecordingEventSink& emit, std::stop_token cancel = {});

}  // namespace pelko::recording
