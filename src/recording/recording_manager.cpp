#include "recording/recording_manager.hpp"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/device_detection.hpp"
#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::recording_manager");

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::uint32_t kDetectionBufferSize = 512;

audio::PipelineDevice describe(const std::shared_ptr<const audio::AudioDevice>& device, const char* absent) {
  if (!device) return audio::PipelineDevice{absent, audio::DeviceKind::Unknown, false};
  return audio::PipelineDevice{device->name, audio::detect_device_type(device->name, kDetectionBufferSize, kSampleRate)};
}

std::optional<audio::AudioDevice> copy_of(const std::shared_ptr<const audio::AudioDevice>& device) {
  if (!device) return std::nullopt;
  return *device;
}

// The members of a transcript update the listener needs, when every member of
// the record is there with its type.
std::optional<RecordingTranscriptSegment> segment_of(const nlohmann::ordered_json& update) {
  if (!update.is_object()) return std::nullopt;
  auto has = [&](const char* key, auto check) { return update.contains(key) && check(update.at(key)); };
  auto string = [](const nlohmann::ordered_json& v) { return v.is_string(); };
  auto number = [](const nlohmann::ordered_json& v) { return v.is_number(); };
  auto unsigned_number = [](const nlohmann::ordered_json& v) { return v.is_number_unsigned(); };
  auto boolean = [](const nlohmann::ordered_json& v) { return v.is_boolean(); };
  if (!has("text", string) || !has("timestamp", string) || !has("source", string) ||
      !has("sequence_id", unsigned_number) || !has("chunk_start_time", number) || !has("is_partial", boolean) ||
      !has("confidence", number) || !has("audio_start_time", number) || !has("audio_end_time", number) ||
      !has("duration", number) || !has("recording_id", unsigned_number)) {
    return std::nullopt;
  }
  RecordingTranscriptSegment segment;
  segment.sequence_id = update.at("sequence_id").get<std::uint64_t>();
  segment.id = fmt::format("seg_{}", segment.sequence_id);
  segment.text = update.at("text").get<std::string>();
  segment.display_time = update.at("timestamp").get<std::string>();
  segment.audio_start_time = update.at("audio_start_time").get<double>();
  segment.audio_end_time = update.at("audio_end_time").get<double>();
  segment.duration = update.at("duration").get<double>();
  segment.confidence = update.at("confidence").get<float>();
  return segment;
}

// Random, so that no page can name the running recording before it has
// heard of it; within JavaScript's exact integers, since the page reads the
// id as a number.
std::uint64_t next_recording_id() {
  std::random_device source;  // the kernel's random source
  const std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) | source();
  return (bits & ((std::uint64_t{1} << 53) - 1)) | 1;
}

}  // namespace

RecordingManager::RecordingManager(Options options)
    : options_(std::move(options)), recording_id_(next_recording_id()) {
  state_ = options_.clock ? std::make_shared<audio::RecordingState>(options_.clock) : audio::RecordingState::create();
  host_ = std::make_shared<HostSlot>(options_.host);
  if (options_.connect) {
    recovery_ = std::make_unique<SoundServerRecovery>(
        SoundServerRecovery::Hooks{
            .server_answers = [this] { return server_answers(); },
            .streams_lost = [this] { streams_lost(); },
            .connect = options_.connect,
            .server_not_running = [this] { server_not_running(); },
            .reopen = [this](const std::shared_ptr<audio_host::Host>& host) { return reopen_streams(host); },
            .recovered = [this] { streams_recovered(); },
        },
        options_.recovery);
  }
  // Runs inside a failing stream's callback: it only wakes the recovery.
  auto on_loss = [recovery = recovery_.get()](audio::DeviceType) {
    if (recovery) recovery->stream_lost();
  };
  streams_ = std::make_unique<audio::AudioStreamManager>(options_.host, state_, std::move(on_loss));
  device_events_ = std::make_shared<runtime::Channel<audio::DeviceEvent>>();
  audio::DeviceMonitor::Options monitor = options_.monitor;
  // The monitor lists the devices of whichever server the streams run on.
  if (!monitor.read_devices && options_.host) {
    monitor.read_devices = [hosts = host_]() -> Result<std::vector<std::string>> {
      const auto host = *hosts->lock();  // not held across the enumeration
      return audio::host_device_names(host)();
    };
  }
  device_monitor_ = std::make_unique<audio::DeviceMonitor>(device_events_, std::move(monitor));
  saver_ = std::make_unique<RecordingSaver>(options_.runtime, options_.saver);
  pipeline_ = std::make_unique<audio::AudioPipelineManager>();
}

RecordingManager::~RecordingManager() {
  if (recovery_) recovery_->stop();
  state_->cleanup();
  // The monitor's task and the streams' threads are joined here; the
  // pipeline's and the saver's tasks end by themselves once their channels
  // have no sender left.
  device_monitor_->stop();
  streams_.reset();
  pipeline_.reset();
  saver_.reset();
  device_events_->close();
}

Result<std::shared_ptr<audio::AudioChunkChannel>> RecordingManager::start_recording(
    std::shared_ptr<const audio::AudioDevice> microphone, std::shared_ptr<const audio::AudioDevice> system, bool auto_save) {
  kLog.info("Starting recording manager (auto_save: {})", auto_save);
  auto transcription = std::make_shared<audio::AudioChunkChannel>();
  auto saver_sender = saver_->start_accumulation(auto_save);

  const audio::PipelineDevice microphone_info = describe(microphone, "No Microphone");
  const audio::PipelineDevice system_info = describe(system, "No System Audio");
  saver_->set_device_info(microphone ? std::optional(microphone->name) : std::nullopt,
                          system ? std::optional(system->name) : std::nullopt);

  // A start that fails leaves no folder behind: nothing was recorded into it.
  auto refuse = [this](const Error& error) {
    saver_->discard_folder();
    return fail(error);
  };
  if (!options_.runtime) return refuse(Error("no runtime to run the audio pipeline on"));
  if (auto started = pipeline_->start(*options_.runtime, state_, runtime::sending_end(transcription), kSampleRate,
                                      std::move(saver_sender), microphone_info, system_info,
                                      options_.speech_detector ? options_.speech_detector() : nullptr);
      !started) {
    return refuse(started.error());
  }
  std::this_thread::sleep_for(options_.pipeline_settle);

  // The recording's clock starts with its capture, not with the detector's
  // set-up before it, so that its duration is the audio's.
  state_->start();
  {
    std::lock_guard lock(streams_mutex_);
    if (auto streams = streams_->start_audio_streams(microphone, system); !streams) return refuse(streams.error());
  }
  if (recovery_) recovery_->start();

  if (auto monitoring = device_monitor_->start(copy_of(microphone), copy_of(system)); !monitoring) {
    kLog.warn("Failed to start device monitoring: {}", monitoring.error());
  } else {
    kLog.info("✅ Device monitoring started");
  }
  kLog.info("Recording manager started successfully with {} active streams", stream_count());
  return transcription;
}

Result<bool> RecordingManager::reconnect_device(const std::string& name, audio::MonitoredDeviceType type) {
  kLog.info("🔄 Attempting to reconnect device: {} ({})", log::untrusted(name), to_string(type));
  const auto host = current_host();
  if (!host) return fail("no audio host");
  auto endpoints = host->endpoints();
  if (!endpoints) return fail(endpoints.error());
  const auto flow = type == audio::MonitoredDeviceType::Microphone ? audio_host::Flow::Capture : audio_host::Flow::Render;
  const auto found = std::find_if(endpoints->begin(), endpoints->end(),
                                  [&](const audio_host::Endpoint& e) { return e.flow == flow && e.name == name; });
  if (found == endpoints->end()) {
    kLog.warn("Recording device is not yet available for reconnection");
    return false;
  }
  kLog.info("✅ Device '{}' found, recreating stream...", log::untrusted(name));
  const audio::DeviceType role = type == audio::MonitoredDeviceType::Microphone ? audio::DeviceType::Microphone : audio::DeviceType::System;
  auto device = std::make_shared<const audio::AudioDevice>(audio::AudioDevice{found->name, role});
  std::lock_guard lock(streams_mutex_);
  if (auto replaced = streams_->replace_stream(role, device, options_.reconnect_settle); !replaced) {
    // The user learns that the recording lost this device's audio.
    state_->report_error(audio::AudioErrorKind::StreamFailed, role);
    return fail(replaced.error());
  }
  kLog.info("{}", role == audio::DeviceType::Microphone ? "✅ Microphone reconnected successfully"
                                                 : "✅ System audio reconnected successfully");
  return true;
}

void RecordingManager::stop_monitor_and_streams() {
  if (recovery_) recovery_->stop();
  device_monitor_->stop();
  std::lock_guard lock(streams_mutex_);
  streams_->stop_all_streams();
}

void RecordingManager::stop_streams_with_flush() {
  kLog.info("🚀 Stopping recording streams with IMMEDIATE pipeline flush");
  // The recording's audio ends here, where its duration was taken: before
  // the recovery's watcher is joined, which may take a while.
  const auto end = state_->monotonic_now();
  if (recovery_) recovery_->stop();
  kLog.info("Stopping device monitor first...");
  device_monitor_->stop();
  kLog.info("Device monitor stopped");
  // The streams go before the state: a device hands over what it captured a
  // period late, and the recording's last moments are in that period.
  // Stopping the state first dropped them.
  {
    std::lock_guard lock(streams_mutex_);
    streams_->drain_all_streams(end, options_.stream_drain);
    streams_->stop_all_streams();
  }
  state_->stop();
  kLog.debug("💨 Forcing pipeline to flush accumulated audio immediately");
  pipeline_->force_flush();
  state_->cleanup();
  kLog.info("✅ Recording streams stopped with immediate flush completed");
}

std::optional<audio::DeviceEvent> RecordingManager::poll_device_event() { return device_events_->try_recv(); }

std::optional<std::string> RecordingManager::system_audio_notice() const {
  std::lock_guard lock(streams_mutex_);
  const auto& failure = streams_->system_failure();
  if (!failure) return std::nullopt;
  return fmt::format("{}: {}", kSystemAudioNotCaptured, failure->long_form());
}

std::optional<std::string> RecordingManager::system_device_recorded() const {
  std::lock_guard lock(streams_mutex_);
  auto name = streams_->system_recorded_name();
  if (!name) return std::nullopt;
  return audio::AudioDevice{*name, audio::DeviceType::System}.display_name();
}

std::size_t RecordingManager::stream_count() const {
  std::lock_guard lock(streams_mutex_);
  return streams_->stream_count();
}

bool RecordingManager::server_answers() {
  const auto host = current_host();
  return host && host->endpoints().has_value();
}

void RecordingManager::streams_lost() {
  std::vector<SharedDevice> lost;
  {
    std::lock_guard lock(streams_mutex_);
    for (const auto role : {audio::DeviceType::Microphone, audio::DeviceType::System}) {
      auto device = streams_->device_of(role);
      if (!device) continue;
      // A stream an earlier attempt of this outage opened was announced
      // lost already.
      if (std::erase_if(reopened_, [&](const SharedDevice& d) { return d->device_type == role; }) == 0)
        lost.push_back(device);
      reopening_.push_back(std::move(device));
      const double now = stopped_capturing_at();
      auto& lost_at = role == audio::DeviceType::Microphone ? microphone_lost_at_ : system_lost_at_;
      if (!lost_at) lost_at = now;
      if (!outage_started_at_) outage_started_at_ = now;
    }
    // Their callbacks have ended once this returns: a dead stream reports nothing more.
    streams_->stop_all_streams();
    if (!reopening_.empty()) state_->begin_reconnection(reopening_.front(), reopening_.front()->device_type);
  }
  queue_device_events(audio::DeviceEvent::Kind::DeviceDisconnected, lost);
}

void RecordingManager::server_not_running() {
  kLog.warn("The recording waits for the sound server to come back");
  if (options_.emit) (void)options_.emit("recording-error", nlohmann::ordered_json(audio::kSoundServerNotRunning));
}

bool RecordingManager::reopen_streams(const std::shared_ptr<audio_host::Host>& host) {
  *host_->lock() = host;
  std::lock_guard lock(streams_mutex_);
  streams_->set_host(host);
  for (auto it = reopening_.begin(); it != reopening_.end();) {
    const SharedDevice& device = *it;
    // A manual reconnection may have opened it meanwhile.
    bool open = streams_->device_of(device->device_type) != nullptr;
    if (!open) {
      // The silence that stands for the time the stream was gone goes first,
      // so that the stream's first samples follow it; a stream that does not
      // open yet has its silence filled up to now, and more at the next try.
      auto& lost_at = device->device_type == audio::DeviceType::Microphone ? microphone_lost_at_ : system_lost_at_;
      if (lost_at) lost_at = fill_gap(device->device_type, *lost_at);
      if (auto opened = streams_->replace_stream(device->device_type, device, std::chrono::milliseconds(0)); opened) {
        open = true;
        reopened_.push_back(device);
        lost_at.reset();
      } else {
        kLog.warn("The {} stream on '{}' did not open again yet: {}", to_string(device->device_type),
                  log::untrusted(device->name), opened.error());
      }
    }
    it = open ? reopening_.erase(it) : it + 1;
  }
  return reopening_.empty();
}

double RecordingManager::stopped_capturing_at() const {
  const double now = state_->get_active_recording_duration().value_or(0.0);
  // The streams went quiet with the server, a little before their failure
  // was noticed: the silence starts with the last audio that came.
  const auto last = state_->get_stats().last_chunk_time;
  if (!last) return now;
  const double quiet = std::chrono::duration<double>(state_->monotonic_now() - *last).count();
  return now - std::clamp(quiet, 0.0, 2.0);
}

double RecordingManager::fill_gap(audio::DeviceType role, double since) {
  const double now = state_->get_active_recording_duration().value_or(since);
  double gap = std::max(0.0, now - since);
  if (gap > kMaxGapSeconds) {
    kLog.warn("The {} stream was gone for {:.1f} s; the recording keeps {:.0f} s of silence for it", to_string(role),
              gap, kMaxGapSeconds);
    gap = kMaxGapSeconds;
  }
  auto samples = static_cast<std::size_t>(gap * kSampleRate);
  if (samples > 0)
    kLog.info("The {} stream has been gone for {:.2f} s: as much silence keeps the recording's timeline",
              to_string(role), gap);
  // A second at a time: the pipeline mixes and saves it as it comes.
  const double timestamp = state_->get_recording_duration().value_or(0.0);
  while (samples > 0) {
    const std::size_t n = std::min<std::size_t>(samples, kSampleRate);
    if (auto sent = state_->send_audio_chunk(
            audio::RecordedAudioChunk{std::vector<float>(n, 0.0f), kSampleRate, timestamp, 0, role});
        !sent) {
      kLog.warn("The silence for the time without the {} stream was not recorded: {}", to_string(role), sent.error());
      return now;
    }
    samples -= n;
  }
  return now;
}

void RecordingManager::streams_recovered() {
  std::vector<SharedDevice> reopened;
  std::optional<double> outage_started;
  {
    std::lock_guard lock(streams_mutex_);
    reopened.swap(reopened_);
    outage_started = std::exchange(outage_started_at_, std::nullopt);
  }
  state_->clear_reconnection();
  kLog.info("✅ The sound server is back: the recording goes on with {} streams", stream_count());
  queue_device_events(audio::DeviceEvent::Kind::DeviceReconnected, reopened);
  if (options_.emit) {
    const double gone = outage_started
                            ? std::max(0.0, state_->get_active_recording_duration().value_or(0.0) - *outage_started)
                            : 0.0;
    (void)options_.emit("recording-error",
                        nlohmann::ordered_json(fmt::format(
                            "{}: the sound server is running again, and the {:.0f} s without it are silence in the "
                            "recording",
                            kCaptureBackPrefix, gone)));
  }
}

void RecordingManager::queue_device_events(audio::DeviceEvent::Kind kind, const std::vector<SharedDevice>& devices) {
  for (const auto& device : devices) {
    device_events_->send(audio::DeviceEvent{kind, device->name,
                                            device->device_type == audio::DeviceType::Microphone
                                                ? audio::MonitoredDeviceType::Microphone
                                                : audio::MonitoredDeviceType::SystemAudio});
  }
}

void transcript_update_listener(RecordingSlot& g, const nlohmann::ordered_json& payload) {
  auto segment = segment_of(payload);
  if (!segment) return;
  // Only the update's own recording takes it: the running one, or the one
  // whose stop is draining the transcription queue.
  const std::uint64_t recording = payload.at("recording_id").get<std::uint64_t>();
  auto manager = g.manager.lock();
  if (*manager && (*manager)->recording_id() == recording) {
    (*manager)->saver().add_transcript_segment(std::move(*segment));
    return;
  }
  auto stopping = g.stopping_manager.lock();
  if (*stopping && (*stopping)->recording_id() == recording)
    (*stopping)->saver().add_transcript_segment(std::move(*segment));
}

Status save_recording_with_transcripts(RecordingManager& manager, std::optional<double> active_duration,
                                       const RecordingEventSink& emit, std::stop_token cancel) {
  kLog.debug("Saving recording with transcript chunks");
  kLog.info("Recording duration from state: {}s",
            active_duration ? fmt::format("Some({})", *active_duration) : std::string("None"));
  auto saved = manager.saver().stop_and_save(active_duration, emit, std::move(cancel));
  if (!saved) {
    kLog.error("Failed to save recording: {}", saved.error());
    return fail(saved.error());
  } else if (!*saved) {
    kLog.debug("Recording not saved (auto-save disabled or no audio data)");
  } else {
    kLog.info("Recording saved successfully to: {}", **saved);
  }
  kLog.debug("Recording save operation completed");
  return {};
}

}  // namespace pelko::recording
