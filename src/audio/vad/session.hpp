#pragma once
// The voice-activity session: a speech model run on 30 ms frames, the audio
// kept for the segments, and the state machine that turns frame probabilities
// into speech starts and ends (start and end thresholds, minimum speech time,
// redemption time, padding before and after).
//
// Memory stays bounded while no speech is tracked: only the audio a later
// segment can still reach (the pre-speech pad before the current frame) is
// kept, so hours of silence hold no more than a second of audio.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/vad/silero_model.hpp"
#include "platform/base/result.hpp"

namespace pelko::audio::vad {

using std::chrono::milliseconds;

struct VoiceActivityConfig {
  milliseconds pre_speech_pad{300};
  milliseconds post_speech_pad{400};
  milliseconds redemption_time{400};
  milliseconds min_speech_time{250};
  std::uint32_t sample_rate = 16000;
  float positive_speech_threshold = 0.5f;
  float negative_speech_threshold = 0.35f;
};

struct SpeechStarted {
  std::uint64_t start_ms = 0;
  bool operator==(const SpeechStarted&) const = default;
};
struct SpeechEnded {
  std::vector<float> samples;  // at the session rate
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const SpeechEnded&) const = default;
};
using VoiceActivityEvent = std::variant<SpeechStarted, SpeechEnded>;

class VoiceActivitySession {
 public:
  // Error: "Unsupported sample rate, use 8000 or 16000!".
  static Result<VoiceActivitySession> create(VoiceActivityConfig config, std::unique_ptr<SpeechModel> model);

  // Appends the samples and runs every frame they complete. A model failure
  // ends the call: the failed frame is skipped, and the events of earlier
  // frames of this call are lost with it (callers feed one frame at a time).
  Result<std::vector<VoiceActivityEvent>> process(std::span<const float> samples);

  std::size_t frame_length() const { return frame_length_; }
  // Samples held in memory, and the count already removed from their front.
  std::size_t retained_samples() const { return audio_.size(); }
  std::uint64_t offset() const { return offset_; }
  bool tracking_speech() const { return timer_.has_value(); }

 private:
  VoiceActivitySession(VoiceActivityConfig config, std::unique_ptr<SpeechModel> model);
  std::uint64_t ms_to_samples(std::uint64_t ms) const { return ms * (config_.sample_rate / 1000); }
  Result<std::vector<float>> audio_between(std::uint64_t start_ms, std::uint64_t end_ms) const;
  void trim_front(std::uint64_t keep_from);

  VoiceActivityConfig config_;
  std::unique_ptr<SpeechModel> model_;
  std::size_t frame_length_;
  std::vector<float> audio_;
  std::uint64_t offset_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t silent_samples_ = 0;
  std::optional<milliseconds> timer_;
  std::uint64_t pending_start_ms_ = 0;
  bool start_confirmed_ = false;
  std::optional<std::uint64_t> speech_start_ms_;
};

}  // namespace pelko::audio::vad
