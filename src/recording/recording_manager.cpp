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
  streams_ = std::make_unique<audio::AudioStreamManager>(options_.host, state_);
  device_events_ = std::make_shared<runtime::Channel<audio::DeviceEvent>>();
  audio::DeviceMonitor::Options monitor = options_.monitor;
  if (!monitor.read_devices && options_.host) monitor.read_devices = audio::host_device_names(options_.host);
  device_monitor_ = std::make_unique<audio::DeviceMonitor>(device_events_, std::move(monitor));
  saver_ = std::make_unique<RecordingSaver>(options_.runtime, options_.saver);
  pipeline_ = std::make_unique<audio::AudioPipelineManager>();
}

RecordingManager::~RecordingManager() {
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
  if (auto streams = streams_->start_audio_streams(microphone, system); !streams) return refuse(streams.error());

  if (auto monitoring = device_monitor_->start(copy_of(microphone), copy_of(system)); !monitoring) {
    kLog.warn("Failed to start device monitoring: {}", monitoring.error());
  } else {
    kLog.info("✅ Device monitoring started");
  }
  kLog.info("Recording manager started successfully with {} active streams", streams_->stream_count());
  return transcription;
}

Result<bool> RecordingManager::reconnect_device(const std::string& name, audio::MonitoredDeviceType type) {
  kLog.info("🔄 Attempting to reconnect device: {} ({})", log::untrusted(name), to_string(type));
  if (!options_.host) return fail("no audio host");
  auto endpoints = options_.host->endpoints();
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
  if (auto replaced = streams_->replace_stream(role, device, options_.reconnect_settle); !replaced) {
    // The user learns that the recording lost this device's audio.
    state_->report_error(audio::AudioErrorKind::StreamFailed);
    return fail(replaced.error());
  }
  kLog.info("{}", role == audio::DeviceType::Microphone ? "✅ Microphone reconnected successfully"
                                                 : "✅ System audio reconnected successfully");
  return true;
}

void RecordingManager::stop_monitor_and_streams() {
  device_monitor_->stop();
  streams_->stop_all_streams();
}

void RecordingManager::stop_streams_with_flush() {
  kLog.info("🚀 Stopping recording streams with IMMEDIATE pipeline flush");
  // The recording's audio ends here, where its duration was taken.
  const auto end = state_->monotonic_now();
  kLog.info("Stopping device monitor first...");
  device_monitor_->stop();
  kLog.info("Device monitor stopped");
  // The streams go before the state: a device hands over what it captured a
  // period late, and the recording's last moments are in that period.
  // Stopping the state first dropped them.
  streams_->drain_all_streams(end, options_.stream_drain);
  streams_->stop_all_streams();
  state_->stop();
  kLog.debug("💨 Forcing pipeline to flush accumulated audio immediately");
  pipeline_->force_flush();
  state_->cleanup();
  kLog.info("✅ Recording streams stopped with immediate flush completed");
}

std::optional<audio::DeviceEvent> RecordingManager::poll_device_event() { return device_events_->try_recv(); }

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
