/*
 * Checks whether audio can be captured by trying it, and keeps the on/off state of system audio
 * monitoring. trigger_audio_permission walks from the default input to a running stream and
 * reports false at the first step that fails. SystemAudioMonitoring only guards a flag with its
 * mutex, so start and stop must alternate.
 */
#include "audio/permissions.hpp"

#include <mutex>
#include <thread>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::permissions");

// Watches which applications play audio; there is no such facility here, so it
// holds nothing and reports nothing.
class SystemAudioDetector {
 public:
  void start() { kLog.warn("System audio detection is not supported on Linux"); }
};

}  // namespace

bool trigger_audio_permission(audio_host::Host& host) {
  auto endpoint = host.default_endpoint(audio_host::Flow::Capture);
  if (!endpoint || !*endpoint) {
    kLog.info("[trigger_audio_permission] No default input device found - permission likely denied");
    return false;
  }
  auto config = host.default_config(**endpoint);
  if (!config) {
    kLog.info("[trigger_audio_permission] Failed to get input config: {} - permission likely denied", config.error());
    return false;
  }
  // The stream takes the device's own channel count and rate but asks for float samples, as the
  // callback receives floats. The samples are discarded; opening and starting the stream is the
  // test.
  auto stream = host.open_input(
      **endpoint, {config->channels, config->sample_rate, audio_host::SampleFormat::F32}, [](std::span<const float>) {},
      [](const Error& e) { kLog.error("Error in audio stream: {}", e); });
  if (!stream) {
    kLog.info("[trigger_audio_permission] Failed to build input stream: {} - permission likely denied", stream.error());
    return false;
  }
  if (auto r = (*stream)->start(); !r) {
    kLog.info("[trigger_audio_permission] Failed to play stream: {} - permission likely denied", r.error());
    return false;
  }
  // Blocks the caller for half a second while the stream runs. An error reported in that time is
  // logged by the callback and does not change the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kLog.info("[trigger_audio_permission] Stream played successfully - permission granted");
  stream->reset();
  return true;
}

bool trigger_system_audio_permission() {
  kLog.info("System audio permissions not required on this platform");
  return true;
}

// A successful listing is enough, even an empty one.
bool check_system_audio_permissions(audio_host::Host& host) { return host.endpoints().has_value(); }

bool check_screen_recording_permission() { return true; }

Status SystemAudioMonitoring::start() {
  std::lock_guard lock(mu_);
  // A second start is an error rather than a no-op, and leaves the running state as it was; stop
  // treats a repeated call the same way.
  if (running_) return fail("System audio monitoring is already active", ErrorKind::InvalidData);
  SystemAudioDetector().start();
  running_ = true;
  return {};
}

Status SystemAudioMonitoring::stop() {
  std::lock_guard lock(mu_);
  if (!running_) return fail("System audio monitoring is not active", ErrorKind::InvalidData);
  running_ = false;
  return {};
}

bool SystemAudioMonitoring::active() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace pelko::audio
