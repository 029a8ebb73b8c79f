/*
 * Opens, feeds and tears down the capture streams of a recording. create_device_stream resolves a
 * device to an endpoint and a config, gives an AudioCapture to the host's callbacks and starts the
 * stream; AudioStreamManager keeps the result in one slot per role. Manager, captures and failure
 * callback share one RecordingState, whose capturing flag for a role goes up after a successful
 * start and down on loss or stop. To keep the last audio, drain_all_streams has to come before
 * stop_all_streams, which empties both slots.
 */
#include "audio/stream.hpp"

#include <thread>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::stream");

template <class T>
std::vector<float> scaled(std::span<const T> in, float scale) {
  std::vector<float> out(in.size());
  // The cast comes before the multiplication, so the scaling is done in floating point and an
  // integer T cannot overflow.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) * scale;
  return out;
}

}  // namespace

std::vector<float> samples_to_f32(std::span<const std::int16_t> s) {
  std::vector<float> out(s.size());
  // The divisor is the largest positive sample: 32767 gives exactly 1.0, while -32768 gives about
  // -1.00003, so consumers must accept values slightly below -1.
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32767.0f;
  return out;
}
// The factor is an exact power of two: -2147483648 gives exactly -1.0. A float holds 24
// significant bits, so large samples lose their lowest bits, and 2147483647 rounds up to 1.0.
std::vector<float> samples_to_f32(std::span<const std::int32_t> s) { return scaled(s, 1.0f / 2147483648.0f); }
std::vector<float> samples_to_f32(std::span<const std::int8_t> s) {
  std::vector<float> out(s.size());
  // Same rule as for 16 bits, with a larger overshoot: 127 gives 1.0 and -128 gives about -1.0079.
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 127.0f;
  return out;
}

bool is_supported_sample_format(audio_host::SampleFormat format) {
  using F = audio_host::SampleFormat;
  return format == F::I8 || format == F::I16 || format == F::I32 || format == F::F32;
}

Result<std::unique_ptr<audio_host::InputStream>> build_input_stream_for_format(
    audio_host::Host& host, const audio_host::Endpoint& endpoint, const audio_host::StreamConfig& config,
    std::shared_ptr<AudioCapture> capture, std::function<void()> on_loss) {
  // Refused before the host is asked for anything, so there is no stream to undo on this path.
  if (!is_supported_sample_format(config.format)) {
    return failf(ErrorKind::InvalidData, "Unsupported sample format: {}", audio_host::to_string(config.format));
  }
  // The host converts the device's integer samples to floats with the same
  // scaling as samples_to_f32, so every supported format arrives as F32 and
  // is handed on without a copy.
  auto on_data = [capture](std::span<const float> block) { capture->process_audio_data(block); };
  // Both callbacks hold their own reference to the capture, so it exists for as long as either
  // callback does, even without an AudioStream. An empty on_loss is allowed and skipped.
  auto on_error = [capture, on_loss = std::move(on_loss)](const Error& error) {
    capture->handle_stream_error(error);
    if (on_loss) on_loss();
  };
  return host.open_input(endpoint, config, std::move(on_data), std::move(on_error));
}

Result<AudioStream> create_device_stream(audio_host::Host& host, std::shared_ptr<const AudioDevice> device,
                                         std::shared_ptr<RecordingState> state, DeviceType role,
                                         StreamLossCallback on_loss, std::optional<AudioCapture::TimePoint> origin) {
  kLog.info("🎵 Stream: Creating audio stream for device: {} with backend: {}, device_type: {}", device->name,
            host.name(), to_string(role));
  kLog.info("🎵 Stream: use_core_audio = {}, device_type == System: {}", false, role == DeviceType::System);
  kLog.info("Opening '{}' through the audio host", device->name);
  kLog.info("Creating the host stream for '{}'", device->name);
  auto found = find_device_and_config(host, *device);
  // Up to here the recording state is untouched, so an unresolved device leaves no trace in it.
  if (!found) return fail(found.error());
  const auto& config = found->config;
  kLog.info("Audio config - Sample rate: {}, Channels: {}, Format: {}", config.sample_rate, config.channels,
            audio_host::to_string(config.format));
  // Rate and channel count come from the resolved config, the same one the stream is opened with;
  // the capture would misread the blocks if the two differed.
  auto capture = std::make_shared<AudioCapture>(device, state, config.sample_rate, config.channels, role, origin);
  // A stream that failed delivers nothing more: the pipeline stops waiting
  // for it at once, before any recovery has looked at it.
  std::function<void()> lost = [on_loss = std::move(on_loss), state, role] {
    state->set_capturing(role, false);
    if (on_loss) on_loss(role);
  };
  auto stream = build_input_stream_for_format(host, found->endpoint, config, capture, std::move(lost));
  if (!stream) return fail(stream.error());
  // When the start fails, the local stream is destroyed on return and the role is never marked as
  // capturing.
  if (auto s = (*stream)->start(); !s) return fail(s.error());
  state->set_capturing(role, true);
  kLog.info("Host stream started for '{}'", found->endpoint.name);
  // Stream, device and capture are moved from here on; only `found` may still be read below.
  AudioStream started(std::move(*stream), std::move(device), std::move(capture));
  started.set_recorded_name(found->endpoint.name);
  return started;
}

std::optional<AudioCapture::TimePoint> AudioStream::timeline_end() const {
  if (!capture_) return std::nullopt;
  return capture_->covered_until();
}

void AudioStream::end_at(AudioCapture::TimePoint instant) {
  if (capture_) capture_->end_at(instant);
}

bool AudioStream::has_delivered_until(AudioCapture::TimePoint instant) const {
  // Reaching `instant` exactly counts as delivered. With audio covered up to 10.00 s and an
  // instant of 10.02 s the answer is false until a further block moves the end on.
  return !capture_ || !capture_->has_delivered() || capture_->covered_until() >= instant;
}

// Taking the stream by value makes the caller give it up. The device pointer is read unchecked, so
// a moved-from stream must not be passed.
void AudioStream::stop(AudioStream stream) {
  kLog.info("Stopping audio stream for device: {}", stream.device_->name);
  if (stream.stream_) {
    // A failed pause does not end the function: the flush and the release below have to happen
    // either way.
    if (auto s = stream.stream_->pause(); !s) kLog.warn("Failed to pause stream before drop: {}", s.error());
  }
  // What the capture held while its start settled belongs to the recording.
  if (stream.capture_) stream.capture_->flush();
  kLog.info("Stream paused, now dropping to release callbacks");
  // The host stream is destroyed while the parameter still holds its capture reference, which goes
  // only when the function returns.
  stream.stream_.reset();
  stream.device_.reset();
  kLog.info("Audio stream stopped and device reference dropped");
}

Status AudioStreamManager::start_audio_streams(std::shared_ptr<const AudioDevice> microphone,
                                               std::shared_ptr<const AudioDevice> system) {
  kLog.info("🎙️ Starting audio streams with backend: {}", host_->name());
  // Read once, before either device opens. If the microphone takes 200 ms to open, the system
  // stream still counts from the same zero.
  const auto origin = state_->monotonic_now();
  // Forgets the failure of an earlier start, so that system_failure() speaks of this call alone.
  system_failure_.reset();
  if (microphone) {
    kLog.info("Starting the microphone stream on '{}'", microphone->name);
    auto stream = create_device_stream(*host_, microphone, state_, DeviceType::Microphone, on_loss_, origin);
    if (!stream) {
      kLog.error("❌ Failed to create microphone stream: {}", stream.error());
      // Returns before any slot is changed.
      return fail(stream.error());
    }
    state_->set_microphone_device(microphone);
    microphone_stream_.reset();
    microphone_stream_.emplace(std::move(*stream));
    kLog.info("✅ Microphone stream created successfully");
  } else {
    kLog.info("ℹ️ No microphone device specified, skipping microphone stream");
  }
  if (system) {
    kLog.info("🔊 Creating system audio stream: {} (backend: {})", system->name, host_->name());
    auto stream = create_device_stream(*host_, system, state_, DeviceType::System, on_loss_, origin);
    if (!stream) {
      kLog.warn("⚠️ Failed to create system audio stream: {}", stream.error());
      state_->set_capturing(DeviceType::System, false);
      system_failure_ = stream.error();
    } else {
      state_->set_system_device(system);
      system_stream_.reset();
      system_stream_.emplace(std::move(*stream));
      kLog.info("✅ System audio stream created with {} backend", host_->name());
    }
  } else {
    kLog.info("ℹ️ No system device specified, skipping system audio stream");
  }
  // With empty slots this is reached when no device was given, or when only a system device was
  // given and it failed; a microphone failure has already returned above.
  if (!microphone_stream_ && !system_stream_) return fail("No audio streams could be created");
  return {};
}

bool AudioStreamManager::drain_all_streams(AudioCapture::TimePoint until, std::chrono::milliseconds limit) {
  // Both ends are set before the wait begins, so neither stream sends audio past `until` while the
  // other catches up.
  if (microphone_stream_) microphone_stream_->end_at(until);
  if (system_stream_) system_stream_->end_at(until);
  // One deadline covers both streams, on a clock that changes of the wall time do not move.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An empty slot counts as delivered, so without streams the drain returns true at once.
  auto delivered = [&] {
    return (!microphone_stream_ || microphone_stream_->has_delivered_until(until)) &&
           (!system_stream_ || system_stream_->has_delivered_until(until));
  };
  // A device hands over its audio a period at a time; polling at a fraction
  // of a period costs nothing against the stop around it.
  while (!delivered()) {
    // Tested only after a failed delivery check, so a limit of 0 still gets one check before the
    // drain gives up.
    if (std::chrono::steady_clock::now() >= deadline) {
      kLog.warn("The audio streams had not delivered their last audio after {} ms; stopping them anyway",
                limit.count());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kLog.info("Audio streams delivered their audio up to the stop");
  return true;
}

void AudioStreamManager::stop_all_streams() {
  kLog.info("Stopping all audio streams");
  // The exchange empties the slot before the stop runs, so a second call, such as the destructor's
  // after an explicit stop, finds nothing to do.
  if (auto mic = std::exchange(microphone_stream_, std::nullopt)) {
    AudioStream::stop(std::move(*mic));
    state_->set_capturing(DeviceType::Microphone, false);
  }
  if (auto sys = std::exchange(system_stream_, std::nullopt)) {
    AudioStream::stop(std::move(*sys));
    state_->set_capturing(DeviceType::System, false);
  }
  kLog.info("All audio streams stopped successfully");
}

Status AudioStreamManager::replace_stream(DeviceType role, std::shared_ptr<const AudioDevice> device,
                                          std::chrono::milliseconds settle) {
  // Any role other than Microphone selects the system slot.
  auto& slot = role == DeviceType::Microphone ? microphone_stream_ : system_stream_;
  auto origin = state_->monotonic_now();
  if (auto old = std::exchange(slot, std::nullopt)) {
    // Has to be read before stop() consumes the old stream. Without a capture the time taken above
    // stays in force.
    origin = old->timeline_end().value_or(origin);
    AudioStream::stop(std::move(*old));
    state_->set_capturing(role, false);
  }
  // Blocks the calling thread for the whole of `settle`, even when the slot was empty, so a
  // stream-loss callback must leave this call to another thread.
  std::this_thread::sleep_for(settle);
  auto stream = create_device_stream(*host_, device, state_, role, on_loss_, origin);
  if (!stream) {
    kLog.error("❌ Failed to recreate the {} stream on '{}': {}", to_string(role), device->name, stream.error());
    return fail(stream.error());
  }
  if (role == DeviceType::Microphone)
    state_->set_microphone_device(device);
  else
    state_->set_system_device(device);
  slot.emplace(std::move(*stream));
  return {};
}

std::shared_ptr<const AudioDevice> AudioStreamManager::device_of(DeviceType role) const {
  const auto& slot = role == DeviceType::Microphone ? microphone_stream_ : system_stream_;
  if (!slot) return nullptr;
  // The caller gets shared ownership, so the device stays valid after its stream is replaced.
  return slot->shared_device();
}

// The body runs before the members are destroyed, so the stop can still use the state and the
// slots.
AudioStreamManager::~AudioStreamManager() { stop_all_streams(); }

std::unique_lock<std::mutex> lock_audio_operation() {
  // Created once, even under concurrent first calls, and never deleted, so it can still be locked
  // during static destruction. The mutex is not recursive: a thread that holds the returned lock
  // must not call this again.
  static std::mutex* mutex = new std::mutex;
  return std::unique_lock<std::mutex>(*mutex);
}

}  // namespace pelko::audio
