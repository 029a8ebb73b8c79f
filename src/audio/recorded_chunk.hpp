#pragma once
// The record that carries audio between the parts of a recording: capture to
// pipeline (one device's block at 48 kHz), pipeline to transcription (a speech
// segment at 16 kHz), pipeline to saver (a mixed window at 48 kHz), and the
// flush signals of a stop. Each holder owns its samples and moves the record on.

#include <cstdint>
#include <limits>
#include <vector>

#include "audio/devices/audio_device.hpp"

namespace pelko::audio {

inline constexpr std::uint32_t PIPELINE_SAMPLE_RATE = 48000;
inline constexpr std::uint32_t VAD_SAMPLE_RATE = 16000;
// The eleven largest 64-bit ids are flush signals, not audio.
inline constexpr std::uint64_t FLUSH_SIGNAL_MIN_CHUNK_ID = std::numeric_limits<std::uint64_t>::max() - 10;

struct RecordedAudioChunk {
  std::vector<float> data;  // mono, nominally within [-1, 1]
  std::uint32_t sample_rate = PIPELINE_SAMPLE_RATE;
  double timestamp = 0.0;  // seconds; its time base depends on the hop
  std::uint64_t chunk_id = 0;
  DeviceType device_type = DeviceType::Microphone;

  bool is_flush_signal() const { return chunk_id >= FLUSH_SIGNAL_MIN_CHUNK_ID; }
  // 0 for the first signal of a stop (the largest id), up to 10.
  std::uint64_t flush_signal_number() const { return std::numeric_limits<std::uint64_t>::max() - chunk_id; }
};

// A flush signal: no samples, 16 kHz, time 0, numbered from 0 (the largest id).
inline RecordedAudioChunk make_flush_signal(std::uint64_t number) {
  return {{}, VAD_SAMPLE_RATE, 0.0, std::numeric_limits<std::uint64_t>::max() - number, DeviceType::Microphone};
}

}  // namespace pelko::audio
