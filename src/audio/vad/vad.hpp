#pragma once
// Voice-activity detection for the pipeline: brings its audio to 16 kHz, cuts
// it into 30 ms frames for the session and turns the session's events into
// speech segments.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/vad/session.hpp"
#include "platform/base/result.hpp"

namespace pelko::audio::vad {

struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz
  double start_ms = 0.0;       // since the processor's first 16 kHz sample
  double end_ms = 0.0;
  float confidence = 0.0f;     // 0.9 closed by the detector, 0.8 forced by a flush
};

// What one call produced: the segments that ended, and the error that ended
// the call early, if any (the segments finished before it are still here).
struct VadOutput {
  std::vector<SpeechSegment> segments;
  std::optional<Error> error;  // "VAD processing failed: <cause>"
};

inline constexpr std::uint32_t kVadRate = 16000;
inline constexpr std::size_t kVadFrameLength = 480;

// The conversion of one block to 16 kHz: a 5-sample moving average, then
// linear interpolation at the 16 kHz positions. Nothing carries over between
// calls. At 16 kHz the block is returned as it is.
std::vector<float> downsample_to_16k(std::span<const float> samples, std::uint32_t input_rate);

class VadProcessor {
 public:
  // The Silero model embedded in the program. Error: "Failed to create VAD session: <cause>".
  static Result<VadProcessor> create(std::uint32_t input_rate, std::uint32_t redemption_time_ms);
  // Any speech model (tests inject probabilities).
  static Result<VadProcessor> create(std::uint32_t input_rate, std::uint32_t redemption_time_ms,
                                     std::unique_ptr<SpeechModel> model);

  VadOutput process(std::span<const float> samples);
  // Every remaining segment, the open speech forced to an end; an error when
  // the last partial frame could not be run (the queued segments stay queued).
  Result<std::vector<SpeechSegment>> flush();

  const VoiceActivitySession& session() const { return session_; }
  std::size_t buffered_samples() const { return frame_buffer_.size(); }
  std::size_t accumulated_speech() const { return speech_.size(); }

 private:
  VadProcessor(VoiceActivitySession session, std::uint32_t input_rate);
  Status process_frame(std::span<const float> frame);

  VoiceActivitySession session_;
  std::uint32_t input_rate_;
  std::vector<float> frame_buffer_;
  std::deque<SpeechSegment> queue_;
  std::vector<float> speech_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t speech_start_sample_ = 0;
  bool collecting_ = false;
  bool in_speech_ = false;
};

}  // namespace pelko::audio::vad
