#pragma once
// The input streams of one recording: the microphone (a capture endpoint) and
// the system audio (a loopback capture of a render endpoint), each feeding its
// own AudioCapture; and the process-wide lock that serialises recording starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_capture.hpp"
#include "audio/devices/discovery.hpp"
#include "audio/recording_state.hpp"
#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"

namespace pelko::audio {

// Device samples as 32-bit floats, interleaving kept, nothing clamped:
// I16 x / 32767, I32 x / 2^31, I8 x / 127.
std::vector<float> samples_to_f32(std::span<const std::int16_t> samples);
std::vector<float> samples_to_f32(std::span<const std::int32_t> samples);
std::vector<float> samples_to_f32(std::span<const std::int8_t> samples);
// I8, I16, I32 and F32; every other format is refused.
bool is_supported_sample_format(audio_host::SampleFormat format);

class AudioStream {
 public:
  AudioStream(std::unique_ptr<audio_host::InputStream> stream, std::shared_ptr<const AudioDevice> device,
              std::shared_ptr<AudioCapture> capture = nullptr)
      : stream_(std::move(stream)), device_(std::move(device)), capture_(std::move(capture)) {}
  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&&) noexcept = default;
  const AudioDevice& device() const { return *device_; }
  // The endpoint the host really opened: another than device() when an output
  // that matches nothing fell back to the default output.
  const std::string& recorded_name() const { return recorded_name_; }
  void set_recorded_name(std::string name) { recorded_name_ = std::move(name); }
  const std::shared_ptr<const AudioDevice>& shared_device() const { return device_; }
  // Whether the device has delivered, by now, its audio up to `instant`. A
  // stream that has delivered nothing yet has nothing to deliver: true.
  bool has_delivered_until(AudioCapture::TimePoint instant) const;
  // The stream's audio ends at `instant` (AudioCapture::end_at).
  void end_at(AudioCapture::TimePoint instant);
  // Where the stream's audio so far ends on the recording's timeline; none
  // for a stream without a capture.
  std::optional<AudioCapture::TimePoint> timeline_end() const;
  // Pauses (a failure is logged), then releases the stream: once this
  // returns, no callback of the stream runs any more.
  static void stop(AudioStream stream);

 private:
  std::unique_ptr<audio_host::InputStream> stream_;
  std::shared_ptr<const AudioDevice> device_;
  std::shared_ptr<AudioCapture> capture_;
  std::string recorded_name_;
};

// Told, on a thread of the audio host, that the open stream of a role failed
// (its device went away, or the sound server did). It runs inside the
// stream's own callback: it must not wait, nor stop or release the stream.
using StreamLossCallback = std::function<void(DeviceType role)>;

// Builds (not starts) the stream on `endpoint` whose callbacks feed `capture`;
// a failure of the open stream goes to `capture` and then to `on_loss`.
// Error: "Unsupported sample format: <format>".
Result<std::unique_ptr<audio_host::InputStream>> build_input_stream_for_format(
    audio_host::Host& host, const audio_host::Endpoint& endpoint, const audio_host::StreamConfig& config,
    std::shared_ptr<AudioCapture> capture, std::function<void()> on_loss = {});

// Resolves the device, builds its capture and stream and starts it. The
// capture's timeline starts at `origin` (none: when the capture is made).
Result<AudioStream> create_device_stream(audio_host::Host& host, std::shared_ptr<const AudioDevice> device,
                                         std::shared_ptr<RecordingState> state, DeviceType role,
                                         StreamLossCallback on_loss = {},
                                         std::optional<AudioCapture::TimePoint> origin = std::nullopt);

class AudioStreamManager {
 public:
  // `on_loss` hears of every stream of this manager that fails while open.
  AudioStreamManager(std::shared_ptr<audio_host::Host> host, std::shared_ptr<RecordingState> state,
                     StreamLossCallback on_loss = {})
      : host_(std::move(host)), state_(std::move(state)), on_loss_(std::move(on_loss)) {}
  ~AudioStreamManager();
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  // A failing microphone ends the start with its error (no system stream is
  // tried); a failing system stream is logged and skipped, its error kept
  // for system_failure() and the state told it is not capturing. Error when no
  // stream is open at all: "No audio streams could be created". Both
  // streams' timelines start at this call, so their audio lines up.
  Status start_audio_streams(std::shared_ptr<const AudioDevice> microphone, std::shared_ptr<const AudioDevice> system);
  // Ends every stream's audio at `until` (on the recording state's clock)
  // and waits until each stream that has delivered audio has delivered it up
  // to then (a device hands its audio over a period late), for at most
  // `limit`; true when all had, false when the limit cut the wait short. The
  // streams keep running, sending nothing past `until`.
  bool drain_all_streams(AudioCapture::TimePoint until, std::chrono::milliseconds limit);
  void stop_all_streams();
  // Replaces the stream of one role (Microphone or System) with one on
  // `device`, leaving the other stream running: stops the held stream, waits
  // `settle`, opens the new one and records its device in the state. The new
  // stream's timeline starts where the old one's audio ended, so the time
  // between is silence rather than a shift against the other device. On failure the
  // role is left without a stream and the error is returned.
  Status replace_stream(DeviceType role, std::shared_ptr<const AudioDevice> device, std::chrono::milliseconds settle);
  std::size_t stream_count() const { return (microphone_stream_ ? 1 : 0) + (system_stream_ ? 1 : 0); }
  // The host later streams are opened on (after the sound server came back,
  // a connection to the new server); streams already open keep theirs.
  void set_host(std::shared_ptr<audio_host::Host> host) { host_ = std::move(host); }
  const std::shared_ptr<audio_host::Host>& host() const { return host_; }
  // The device of the open stream of a role; none without one.
  std::shared_ptr<const AudioDevice> device_of(DeviceType role) const;

  bool has_microphone_stream() const { return microphone_stream_.has_value(); }
  bool has_system_stream() const { return system_stream_.has_value(); }
  // The name of the endpoint the system stream records, if one runs.
  std::optional<std::string> system_recorded_name() const {
    return system_stream_ ? std::optional<std::string>(system_stream_->recorded_name()) : std::nullopt;
  }
  // Why the last start opened no system stream for the device it was given.
  const std::optional<Error>& system_failure() const { return system_failure_; }

 private:
  std::shared_ptr<audio_host::Host> host_;
  std::shared_ptr<RecordingState> state_;
  StreamLossCallback on_loss_;
  std::optional<AudioStream> microphone_stream_;
  std::optional<AudioStream> system_stream_;
  std::optional<Error> system_failure_;
};

// The process-wide lock of recording starts; held from a start's first check
// until the recording flag is set (or the start failed).
std::unique_lock<std::mutex> lock_audio_operation();

}  // namespace pelko::audio
