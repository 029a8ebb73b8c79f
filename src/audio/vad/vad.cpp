/*
 * Turns blocks of audio into finished speech segments. process converts a block to 16 kHz, adds it
 * to frame_buffer_ and hands whole 480-sample frames to process_frame, which runs the session,
 * follows its start and end events and puts closed segments in queue_. total_samples_ counts the
 * samples of the frames run and is the clock for a forced end. Call flush when the audio is over:
 * it pads the last partial frame with zeros and closes speech that is still open.
 */
#include "audio/vad/vad.hpp"

#include <algorithm>
#include <cmath>

#include "platform/base/log.hpp"

namespace pelko::audio::vad {
namespace {
const log::Logger kLog("app_lib::audio::vad");
}

std::vector<float> downsample_to_16k(std::span<const float> in, std::uint32_t input_rate) {
  if (input_rate == kVadRate || input_rate == 0) return {in.begin(), in.end()};
  const double R = input_rate;
  // The quotient is 2.5 at any rate, so half is 2 and the full window spans five samples.
  const auto half = static_cast<std::ptrdiff_t>(std::clamp(std::floor(R / (0.4 * R)), 1.0, 5.0));
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  std::vector<float> smooth(in.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    // The window shrinks at both ends of the block and the sum is divided by the real count:
    // sample 0 becomes the mean of samples 0 to 2.
    const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, i - half), hi = std::min(n - 1, i + half);
    float sum = 0.0f;
    for (std::ptrdiff_t k = lo; k <= hi; ++k) sum += in[static_cast<std::size_t>(k)];
    smooth[static_cast<std::size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
  }
  const double step = R / kVadRate;
  // Rounded down, so a fraction of an output sample is dropped: at 48000 Hz the step is 3 and 1442
  // samples give 480.
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(in.size()) / step));
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t m = 0; m < out_len; ++m) {
    // Worked out from m each time instead of by adding up step, so rounding errors do not build
    // up. At 44100 Hz output 1 falls at 2.75625, about three quarters of the way from smooth[2] to
    // smooth[3].
    const double x = static_cast<double>(m) * R / kVadRate;
    const auto k = static_cast<std::size_t>(std::floor(x));
    if (k + 1 < smooth.size()) {
      out.push_back(smooth[k] + static_cast<float>(x - static_cast<double>(k)) * (smooth[k + 1] - smooth[k]));
    } else if (k < smooth.size()) {
      // With no right-hand neighbour the last sample is held. Two samples at 8000 Hz give
      // positions 0, 0.5, 1 and 1.5, and the last two both take sample 1.
      out.push_back(smooth[k]);
    }
  }
  kLog.debug("Resampled from {} samples ({}Hz) to {} samples (16kHz) with anti-aliasing", in.size(), input_rate,
             out.size());
  return out;
}

Result<VadProcessor> VadProcessor::create(std::uint32_t input_rate, std::uint32_t redemption_time_ms) {
  // One thread: a 30 ms frame through this small model takes well under a
  // millisecond, too little to share out, and every run on a pool of four
  // woke three workers for nothing, 33 times a second for the whole recording.
  auto model = load_silero_model({.sample_rate = kVadRate, .intra_op_threads = 1});
  if (!model) return fail(Error::wrap(model.error(), "Failed to create VAD session"));
  return create(input_rate, redemption_time_ms, std::move(*model));
}

Result<VadProcessor> VadProcessor::create(std::uint32_t input_rate, std::uint32_t redemption_time_ms,
                                          std::unique_ptr<SpeechModel> model) {
  VoiceActivityConfig config;
  config.redemption_time = milliseconds{redemption_time_ms};
  kLog.debug("Creating VAD session with: sample_rate={}Hz, redemption={}ms, min_speech=250ms, input_rate={}Hz",
             kVadRate, redemption_time_ms, input_rate);
  auto session = VoiceActivitySession::create(config, std::move(model));
  if (!session) return fail(Error::wrap(session.error(), "Failed to create VAD session"));
  kLog.info("VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_rate, kVadRate,
            kVadFrameLength);
  return VadProcessor(std::move(*session), input_rate);
}

VadProcessor::VadProcessor(VoiceActivitySession session, std::uint32_t input_rate)
    : session_(std::move(session)), input_rate_(input_rate) {
  frame_buffer_.reserve(960);
}

// Samples short of a whole frame wait in frame_buffer_ for the next call: 1000 samples at 16 kHz
// run two frames and leave 40.
VadOutput VadProcessor::process(std::span<const float> samples) {
  auto converted = downsample_to_16k(samples, input_rate_);
  frame_buffer_.insert(frame_buffer_.end(), converted.begin(), converted.end());
  VadOutput out;
  std::size_t used = 0;
  while (frame_buffer_.size() - used >= kVadFrameLength) {
    auto status = process_frame(std::span<const float>(frame_buffer_.data() + used, kVadFrameLength));
    used += kVadFrameLength;
    // Emptied after each frame, so what earlier frames closed is already in out when a later one
    // fails. Segments left queued by a failed flush come out here too.
    while (!queue_.empty()) {
      out.segments.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (!status) {
      out.error = status.error();
      break;
    }
  }
  // Erased once after the loop, since each erase shifts the rest. A failed frame counts as used
  // and is not run again; the samples after it stay buffered.
  frame_buffer_.erase(frame_buffer_.begin(), frame_buffer_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

Status VadProcessor::process_frame(std::span<const float> frame) {
  // 1,000,000 samples are 62.5 s at 16 kHz. This only warns; nothing is cut.
  if (speech_.size() > 1'000'000) {
    kLog.warn("VAD: Accumulated speech buffer is large: {} samples ({:.1}s) - possible memory issue", speech_.size(),
              static_cast<double>(speech_.size()) / kVadRate);
  }
  auto events = session_.process(frame);
  if (!events) {
    // The clock moves on for a failed frame as well, so later forced ends keep in step with the
    // audio.
    total_samples_ += frame.size();
    return fail(Error::wrap(events.error(), "VAD processing failed"));
  }
  if (!events->empty()) kLog.debug("VAD transitions at sample {}: {} transitions", total_samples_, events->size());
  for (auto& event : *events) {
    if (auto* started = std::get_if<SpeechStarted>(&event)) {
      // in_speech_ only decides whether a transition is logged; collecting_ controls the
      // accumulation.
      if (!in_speech_) {
        kLog.debug("VAD: Speech started at {}ms", started->start_ms);
        in_speech_ = true;
      }
      collecting_ = true;
      // The forced end of a flush starts where accumulation begins: this frame.
      speech_start_sample_ = total_samples_;
      speech_.clear();
    } else {
      auto& ended = std::get<SpeechEnded>(event);
      if (in_speech_) {
        kLog.debug("VAD: Speech ended at {}ms (duration: {}ms)", ended.end_ms, ended.end_ms - ended.start_ms);
        in_speech_ = false;
      }
      collecting_ = false;
      std::vector<float> samples = std::move(ended.samples);
      // The fallback when the event carries no samples. speech_ does not hold the present frame
      // yet, as frames are added after the events.
      if (samples.empty()) samples = speech_;
      if (!samples.empty()) {
        const double duration = static_cast<double>(ended.end_ms) - static_cast<double>(ended.start_ms);
        kLog.info("VAD: Completed speech segment: {:.1}ms duration, {} samples", duration, samples.size());
        queue_.push_back({std::move(samples), static_cast<double>(ended.start_ms), static_cast<double>(ended.end_ms),
                          0.9f});
      }
      speech_.clear();
      speech_.shrink_to_fit();
    }
  }
  // Must follow the event loop: the frame that starts speech is kept, and the one that ends it is
  // left out.
  if (collecting_) speech_.insert(speech_.end(), frame.begin(), frame.end());
  total_samples_ += frame.size();
  return {};
}

Result<std::vector<SpeechSegment>> VadProcessor::flush() {
  kLog.debug("VAD flush: in_speech={}, current_speech_len={}, buffer_len={}, speech_segments_queued={}", collecting_,
             speech_.size(), frame_buffer_.size(), queue_.size());
  if (!frame_buffer_.empty()) {
    std::vector<float> frame = std::move(frame_buffer_);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    frame_buffer_.clear();
    frame.resize(kVadFrameLength, 0.0f);
    // On failure collecting_ and speech_ stay as they were, so another flush can still close the
    // open speech.
    if (auto s = process_frame(frame); !s) return fail(s.error());
  }
  if (collecting_ && !speech_.empty()) {
    // The clock includes the zero padding, so both times fall on 30 ms steps: a start at sample
    // 4800 and a clock of 48000 give 300 ms and 3000 ms.
    const double end_ms = static_cast<double>(total_samples_) / kVadRate * 1000.0;
    const double start_ms = static_cast<double>(speech_start_sample_) / kVadRate * 1000.0;
    kLog.debug("VAD flush: Force-ending speech - start={}ms, end={}ms, duration={}ms, samples={}", start_ms, end_ms,
               end_ms - start_ms, speech_.size());
    queue_.push_back({speech_, start_ms, end_ms, 0.8f});
    speech_.clear();
    collecting_ = false;
  }
  std::vector<SpeechSegment> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

}  // namespace pelko::audio::vad
