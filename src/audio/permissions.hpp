#pragma once
// Capture permissions and the system-audio playback detector.
//
// On Linux the audio server grants capture to any local client, so the only
// real probe is opening the default microphone; screen-recording and
// system-audio permissions do not exist and get fixed answers. The playback
// detector is not available here: starting it only records that monitoring was
// asked for, and its events ("system-audio-started", "system-audio-stopped")
// are never emitted.

#include <mutex>

#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"

namespace pelko::audio {

// Opens the default input with its own configuration as a float stream, runs
// it for half a second and closes it: true when all of that worked. Every
// failure is one info line and false.
bool trigger_audio_permission(audio_host::Host& host);
// Always true (logs that no such permission exists here).
bool trigger_system_audio_permission();
// Whether the audio host can enumerate the system's endpoints.
bool check_system_audio_permissions(audio_host::Host& host);
// Always true: screen recording needs no permission here.
bool check_screen_recording_permission();

// Whether the system-audio detector runs; the application keeps one. Errors:
// "System audio monitoring is already active" (start), "System audio
// monitoring is not active" (stop).
class SystemAudioMonitoring {
 public:
  Status start();
  Status stop();
  bool active() const;

 private:
  mutable std::mutex mu_;
  // The detector holds nothing here (see permissions.cpp): only whether it
  // was started is kept.
  bool running_ = false;
};

}  // namespace pelko::audio
