#pragma once
// The reporter that turns the recording state's audio errors into the
// application-wide "recording-error" event, whose payload is the kind's user
// text, naming the device when the error is of one device's stream
// ("Microphone was disconnected"; "Audio device was disconnected" otherwise).

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "audio/recording_state.hpp"
#include "platform/framework/app.hpp"

namespace pelko::recording {

// Holds the application; may be called any number of times. A failed emit is
// ignored: the recording state's own handling has already happened.
inline audio::RecordingState::ErrorCallback emit_recording_error(std::shared_ptr<framework::App> app) {
  return [app = std::move(app)](audio::AudioErrorKind kind, std::optional<audio::DeviceType> device) {
    try {
      app->emit("recording-error", user_message(kind, device));
    } catch (const std::exception&) {
    }
  };
}

}  // namespace pelko::recording
