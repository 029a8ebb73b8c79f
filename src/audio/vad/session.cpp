/*
 * Turns samples into speech start and end events, one frame at a time. process() appends to
 * audio_, has the model rate each complete frame and drives the state: an empty timer_ means no
 * candidate, a set one times it, and start_confirmed_ says it lasted long enough to be reported.
 * offset_ and processed_ count samples from the session's start, while audio_ holds only those
 * from offset_ on, so indexes into it subtract offset_.
 */
#include "audio/vad/session.hpp"

#include <algorithm>

#include "platform/base/log.hpp"

namespace pelko::audio::vad {
namespace {
const log::Logger kLog("app_lib::audio::vad::session");
}

Result<VoiceActivitySession> VoiceActivitySession::create(VoiceActivityConfig config,
                                                          std::unique_ptr<SpeechModel> model) {
  // Both rates are whole multiples of 1000, which the conversions between milliseconds and samples
  // rely on.
  if (config.sample_rate != 8000 && config.sample_rate != 16000) {
    return fail("Unsupported sample rate, use 8000 or 16000!", ErrorKind::InvalidData);
  }
  if (!model) return fail("no speech model", ErrorKind::InvalidData);
  return VoiceActivitySession(config, std::move(model));
}

// A frame is 240 samples at 8000 Hz and 480 at 16000 Hz.
VoiceActivitySession::VoiceActivitySession(VoiceActivityConfig config, std::unique_ptr<SpeechModel> model)
    : config_(config), model_(std::move(model)), frame_length_(config.sample_rate * 30 / 1000) {}

Result<std::vector<float>> VoiceActivitySession::audio_between(std::uint64_t start_ms, std::uint64_t end_ms) const {
  const std::uint64_t first = ms_to_samples(start_ms);
  if (first < offset_) return failf(ErrorKind::Other, "Duration {}ms is outside of session audio range", start_ms);
  // The end is cut to the audio held, because the padding after speech may reach past the last
  // sample received.
  const std::uint64_t last = std::min<std::uint64_t>(ms_to_samples(end_ms), offset_ + audio_.size());
  if (last <= first) return std::vector<float>{};
  return std::vector<float>(audio_.begin() + static_cast<std::ptrdiff_t>(first - offset_),
                            audio_.begin() + static_cast<std::ptrdiff_t>(last - offset_));
}

void VoiceActivitySession::trim_front(std::uint64_t keep_from) {
  if (keep_from <= offset_) return;
  const std::uint64_t count = std::min<std::uint64_t>(keep_from - offset_, audio_.size());
  audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(count));
  // Grows by exactly what was erased, so absolute positions keep pointing at the same samples.
  offset_ += count;
}

Result<std::vector<VoiceActivityEvent>> VoiceActivitySession::process(std::span<const float> samples) {
  const std::uint64_t F = frame_length_;
  // Counts leftovers of earlier calls too. At 16 kHz, 700 new samples run one frame and leave 220;
  // the next 260 complete another.
  const std::uint64_t frames = (offset_ + audio_.size() + samples.size() - processed_) / F;
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  const milliseconds frame_time{30};
  const std::uint64_t per_ms = config_.sample_rate / 1000;

  std::vector<VoiceActivityEvent> events;
  for (std::uint64_t i = 0; i < frames; ++i) {
    // Looked up anew for each frame, since trim_front may have erased from the buffer and
    // invalidated iterators.
    const auto begin = audio_.begin() + static_cast<std::ptrdiff_t>(processed_ - offset_);
    auto probability = model_->predict(std::span<const float>(&*begin, F));
    if (!probability) {
      processed_ += F;  // the failed frame is lost; the next call starts after it
      return fail(probability.error());
    }
    const float p = *probability;
    // A probability between the two thresholds starts nothing, yet it resets the run of silence.
    silent_samples_ = p < config_.negative_speech_threshold ? silent_samples_ + F : 0;
    kLog.trace("probability {:.3} over {} samples, silent samples {}", p, F, silent_samples_);

    std::optional<VoiceActivityEvent> event;
    if (!timer_) {
      if (p > config_.positive_speech_threshold) {
        // A frame at sample 16000 of a 16 kHz session lies at 1000 ms, so a 300 ms pad puts the
        // start at 700 ms; near the beginning it stops at 0.
        const std::uint64_t now_ms = processed_ * 1000 / config_.sample_rate;
        const auto pad = static_cast<std::uint64_t>(config_.pre_speech_pad.count());
        pending_start_ms_ = now_ms > pad ? now_ms - pad : 0;
        timer_ = milliseconds{0};
        start_confirmed_ = false;
      }
    } else {
      *timer_ += frame_time;
      // The triggering frame counts as 0 ms, so with a 250 ms minimum the ninth frame after it
      // confirms the start, at 270 ms.
      if (!start_confirmed_ && *timer_ > config_.min_speech_time) {
        start_confirmed_ = true;
        speech_start_ms_ = pending_start_ms_;
        event = SpeechStarted{pending_start_ms_};
      }
      if (p < config_.negative_speech_threshold) {
        if (!start_confirmed_) {
          // One quiet frame drops an unconfirmed candidate, for which no event has been sent.
          timer_.reset();
        } else if (silent_samples_ * 1000 > static_cast<std::uint64_t>(config_.redemption_time.count()) * config_.sample_rate) {
          // The silent run includes this frame, which processed_ does not count yet, hence + F.
          // With 400 ms of redemption at 16 kHz the run must exceed 6400 samples, which takes 14
          // frames (6720).
          const std::uint64_t silence_start_ms = (processed_ + F - silent_samples_) / per_ms;
          const std::uint64_t end_ms = silence_start_ms + static_cast<std::uint64_t>(config_.post_speech_pad.count());
          auto segment = audio_between(pending_start_ms_, end_ms);
          if (!segment) {
            processed_ += F;
            return fail(segment.error());
          }
          // The silence after the speech stays, since the next segment's pad may reach into it.
          trim_front(ms_to_samples(silence_start_ms) + 1);
          speech_start_ms_.reset();
          timer_.reset();
          event = SpeechEnded{std::move(*segment), pending_start_ms_, end_ms};
        }
      }
    }
    processed_ += F;
    if (event) events.push_back(std::move(*event));

    // While nothing is tracked, a later segment reaches back at most the
    // pre-speech pad before the next frame: drop older audio, a second at a time.
    if (!timer_) {
      const std::uint64_t pad = ms_to_samples(static_cast<std::uint64_t>(config_.pre_speech_pad.count())) + F;
      const std::uint64_t keep_from = processed_ > pad ? processed_ - pad : 0;
      // Erasing shifts all remaining samples, so it waits for a second's worth.
      if (keep_from > offset_ + config_.sample_rate) trim_front(keep_from);
    }
  }
  return events;
}

}  // namespace pelko::audio::vad
