#pragma once
// Sound devices of one test on the test sound server
// (scripts/with-test-services), for recordings through pelko-invoke and
// through the real window alike.

#include <unistd.h>

#include <string>

#include "support/pulse_module.hpp"

namespace pelko::test {

// The speakers and the microphone stand-in of one test on the test sound
// server: the sink "<prefix>_speakers", and the source "<prefix>_mic" that
// plays what is played into the sink "<prefix>_micsink". The prefix is the
// given one and the test process's id: tests run side by side on the one
// server, and two sinks of one name would be each other's.
struct SoundDevices {
  explicit SoundDevices(const std::string& base)
      : prefix(base + std::to_string(::getpid())),
        speakers(pelko::testing::PulseModule::null_sink(prefix + "_speakers")),
        mic_sink(pelko::testing::PulseModule::null_sink(prefix + "_micsink")),
        mic(pelko::testing::PulseModule::remapped_source(prefix + "_micsink", prefix + "_mic")) {}
  bool loaded() const { return speakers.loaded() && mic_sink.loaded() && mic.loaded(); }

  // The devices as the application names them, and the sinks to play into.
  std::string microphone() const { return prefix + "_mic (input)"; }
  std::string system() const { return prefix + "_speakers (output)"; }
  std::string speakers_sink() const { return prefix + "_speakers"; }
  std::string microphone_sink() const { return prefix + "_micsink"; }

  std::string prefix;
  pelko::testing::PulseModule speakers, mic_sink, mic;
};

}  // namespace pelko::test
