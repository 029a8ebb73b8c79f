#pragma once
// The reporter that turns the recording state's audio errors into the
// application-wide "recording-error" event, whose payload is the kind's user
// text, naming the device when the error is of one device's stream
// ("Microphone was disconnected"; "Audio device was disconnected" otherwise).

#include <exception>
#include <optional>
#include <utility>

#include "audio/recording_state.hpp"
#include "recording/recording_saver.hpp"

namespace pelko::recording {

// Holds the event sink; may be called any number of times. A failed emit is
// ignored: the recording state's own handling has already happened.
inline audio::RecordingState::ErrorCallback emit_recording_error(RecordingEventSink emit) {
  return [emit = std::move(emit)](audio::AudioErrorKind kind, std::optional<audio::DeviceType> device) {
    try {
      (void)emit("recording-error", nlohmann::ordered_json(user_message(kind, device)));
    } catch (const std::exception&) {
    }
  };
}

}  // namespace pelko::recording
