/*
 * Turns the blocks a capture device delivers into mono chunks at the pipeline's rate, laid on a
 * timeline that starts at origin_. A block is first counted on that timeline, then mixed down,
 * resampled and, for a microphone, filtered and normalized. The first audio is held back until the
 * silence owed before it is settled; that silence then goes out in front of it. An end set in
 * end_ns_ cuts what lies past it. Held audio must be flushed while recording is still on, since
 * send drops data otherwise.
 */
#include "audio/audio_capture.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

#include "audio/device_detection.hpp"
#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::capture");

// Sums in double so that many small squares keep their precision; an empty span gives 0.0 instead
// of dividing by zero.
double rms(std::span<const float> s) {
  if (s.empty()) return 0.0;
  double sum = 0.0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// r is output rate over input rate: 16000 Hz into 48000 Hz gives 3.0 and the first text, 44100 Hz
// into 48000 Hz about 1.09 and the third. The text only goes to the log; select_sinc_preset picks
// the preset used.
std::string_view resampling_strategy(double r) {
  if (r >= 2.0) return "High-quality upsampling (sinc_len=512, Cubic interpolation)";
  if (r >= 1.5) return "Moderate upsampling (sinc_len=384, Cubic)";
  if (r > 1.0) return "Small upsampling (sinc_len=256, Linear)";
  if (r > 0.5) return "Moderate downsampling (sinc_len=384, Linear)";
  return "Anti-aliased downsampling (sinc_len=512, Cubic)";
}

// Disconnect phrases are tried first, so a text holding both "device not found" and "permission"
// counts as a disconnect. A text that matches nothing is StreamFailed.
AudioErrorKind classify_stream_error(std::string_view text) {
  std::string lower(text);
  // Taken as unsigned char because tolower is undefined for negative values, which a byte of UTF-8
  // text can have as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 6> kDisconnected = {
      "device is no longer available", "device not found", "device disconnected",
      "no such device",                "device unavailable", "device removed"};
  for (auto phrase : kDisconnected) {
    if (contains(lower, phrase)) return AudioErrorKind::DeviceDisconnected;
  }
  if (contains(lower, "permission") || contains(lower, "access denied")) return AudioErrorKind::PermissionDenied;
  if (contains(lower, "channel closed")) return AudioErrorKind::ChannelClosed;
  return AudioErrorKind::StreamFailed;
}

// At least one channel is stored, since process_audio_data divides by channels_. The default
// origin is read through the member state_, as the parameter has been moved from, so state_ must
// be initialized before origin_. A normalizer or resampler that cannot be created leaves its
// optional empty, and capture goes on without it.
AudioCapture::AudioCapture(std::shared_ptr<const AudioDevice> device, std::shared_ptr<RecordingState> state,
                           std::uint32_t sample_rate, std::uint16_t channels, DeviceType device_type,
                           std::optional<TimePoint> origin)
    : device_(std::move(device)), state_(std::move(state)), sample_rate_(sample_rate),
      channels_(std::max<std::uint16_t>(channels, 1)), device_type_(device_type),
      needs_resampling_(sample_rate != PIPELINE_SAMPLE_RATE),
      origin_(origin.value_or(state_->monotonic_now())) {
  const std::string& name = device_->name;
  const auto kind = detect_device_type(name, 512, sample_rate);
  const double ratio = sample_rate ? static_cast<double>(PIPELINE_SAMPLE_RATE) / sample_rate : 0.0;
  if (needs_resampling_) {
    kLog.warn("⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️");
    kLog.warn("🔄 [{}] Audio device ({}) reports {} Hz (pipeline expects {} Hz)", to_string(device_type),
              to_string(kind), sample_rate, PIPELINE_SAMPLE_RATE);
    kLog.warn("🔄 Automatic resampling will be applied: {} Hz → {} Hz", sample_rate, PIPELINE_SAMPLE_RATE);
    kLog.info("   Resampling strategy: {}", resampling_strategy(ratio));
  } else {
    kLog.info("✅ [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", to_string(device_type), name,
              to_string(kind), sample_rate);
  }
  if (device_type == DeviceType::System) {
    kLog.info("ℹ️ System audio '{}' captured raw (no enhancement)", name);
  } else {
    kLog.info("ℹ️ RNNoise noise suppression DISABLED for microphone '{}' (flag: RNNOISE_APPLY_ENABLED=false)", name);
    kLog.info("   Whisper handles noise well internally - RNNoise is optional");
    // Set up for the pipeline's rate, not the device's, because the filter runs after resampling.
    high_pass_.emplace(80.0f, static_cast<float>(PIPELINE_SAMPLE_RATE));
    kLog.info("✅ High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", name);
    if (auto n = LoudnessNormalizer::create(1, PIPELINE_SAMPLE_RATE)) {
      normalizer_.emplace(std::move(*n));
      kLog.info("✅ EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", name);
    } else {
      kLog.warn("⚠️ Failed to create normalizer for microphone: {}, normalization disabled", n.error());
    }
  }
  if (needs_resampling_) {
    // Kept for the whole capture, so that consecutive blocks pass through one resampler instead of
    // a fresh one each.
    auto r = SincResampler::create(sample_rate, PIPELINE_SAMPLE_RATE, select_sinc_preset(ratio), kResamplerBlockSize);
    if (r) {
      resampler_.emplace(std::move(*r));
      kLog.info("✅ Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})", name, sample_rate,
                PIPELINE_SAMPLE_RATE, kResamplerBlockSize);
      kLog.info("   Buffering enabled for variable-size chunks (e.g., 320, 512, 1024, etc.)");
    } else {
      kLog.warn("⚠️ Failed to create persistent resampler: {}, will use fallback", r.error());
    }
  }
  resample_buffer_.reserve(1024);
}

bool AudioCapture::has_resampler() const {
  std::lock_guard lock(resampler_mutex_);
  return resampler_.has_value();
}

bool AudioCapture::has_normalizer() const {
  std::lock_guard lock(normalizer_mutex_);
  return normalizer_.has_value();
}

std::size_t AudioCapture::buffered_samples() const {
  std::lock_guard lock(buffer_mutex_);
  return resample_buffer_.size();
}

// None means there is nothing to pass on now: either the samples wait in resample_buffer_ for a
// whole block, or resampling failed and the error was reported.
std::optional<std::vector<float>> AudioCapture::to_pipeline_rate(std::vector<float> mono) {
  if (!needs_resampling_) return mono;
  const double input_rms = rms(mono);
  std::vector<float> out;
  bool have_resampler = false;
  std::size_t left = 0;
  {
    // Where both locks are needed, the buffer's is taken before the resampler's; new code must
    // keep that order to avoid a deadlock.
    std::lock_guard buffer(buffer_mutex_);
    std::lock_guard lock(resampler_mutex_);
    if (resampler_) {
      have_resampler = true;
      resample_buffer_.insert(resample_buffer_.end(), mono.begin(), mono.end());
      std::size_t used = 0;
      // The resampler takes whole blocks only, the rest waits for the next call. With a block size
      // of 512, a first chunk of 320 samples yields nothing; a second makes 640, of which 512 are
      // used and 128 stay.
      while (resample_buffer_.size() - used >= kResamplerBlockSize) {
        auto block = std::span<const float>(resample_buffer_.data() + used, kResamplerBlockSize);
        used += kResamplerBlockSize;
        if (auto s = resampler_->process(block, out); !s) {
          // The failed block is dropped; the samples after it stay buffered.
          kLog.warn("⚠️ Persistent resampler processing failed: {}", s.error());
          resample_buffer_.erase(resample_buffer_.begin(), resample_buffer_.begin() + static_cast<std::ptrdiff_t>(used));
          state_->report_error(AudioErrorKind::ProcessingFailed);
          // Output of blocks that succeeded before the failed one is still returned. The buffer is
          // already trimmed, so used goes back to 0 to keep the erase below from removing more.
          if (out.empty()) return std::nullopt;
          used = 0;
          break;
        }
      }
      resample_buffer_.erase(resample_buffer_.begin(), resample_buffer_.begin() + static_cast<std::ptrdiff_t>(used));
      left = resample_buffer_.size();
    }
  }
  if (have_resampler) {
    if (out.empty()) return std::nullopt;  // waiting for a whole block
    const std::uint64_t counter = chunk_counter_.load();
    if (counter % 100 == 0) {
      const double ratio = static_cast<double>(PIPELINE_SAMPLE_RATE) / sample_rate_;
      kLog.info("🔄 [{}] Persistent buffered resampler: {}Hz → {}Hz (ratio: {:.2}x)", to_string(device_type_),
                sample_rate_, PIPELINE_SAMPLE_RATE, ratio);
      // Silent input counts as fully preserved, which avoids dividing by zero.
      const double preservation = input_rms == 0.0 ? 100.0 : rms(out) / input_rms * 100.0;
      kLog.info("   Chunk {}: {} → {} samples, RMS preservation: {:.1}%, buffer: {}", counter, mono.size(), out.size(),
                preservation, left);
    }
    return out;
  }
  // No persistent resampler: the block on its own, or nothing when even that fails.
  auto once = resample_one_shot(mono, sample_rate_, PIPELINE_SAMPLE_RATE);
  if (!once) {
    kLog.warn("⚠️ Resampling failed, dropping {} samples: {}", mono.size(), once.error());
    state_->report_error(AudioErrorKind::ProcessingFailed);
    return std::nullopt;
  }
  return std::move(*once);
}

// Returns how many of the frames lie before the end, and counts those as audio. Times are
// nanoseconds since origin_; the maximum value in end_ns_ means that no end is set.
std::size_t AudioCapture::place_on_timeline(std::size_t frames) {
  using namespace std::chrono;
  // Without a rate frames cannot be turned into time, so they pass uncounted.
  if (sample_rate_ == 0) return frames;
  const std::int64_t end = end_ns_.load();
  const bool ended = end != std::numeric_limits<std::int64_t>::max();
  // Nothing before the end: whatever comes now lies after it.
  if (!delivered_.load() && ended) return 0;
  std::lock_guard lock(timeline_mutex_);
  const auto now = state_->monotonic_now();
  const std::int64_t block_ns = static_cast<std::int64_t>(frames) * 1'000'000'000 / sample_rate_;
  if (!delivered_.load()) {
    delivered_.store(true);
    first_arrival_ = now;
  }
  if (!settled_) {
    // A block arrives once it was captured, so its audio ends at the latest
    // now: everything from the origin to the first frame not covered by the
    // audio so far is time the device did not deliver. A block that comes
    // late brings the ones after it in a burst, and those lower the bound.
    const std::int64_t bound = (now - origin_).count() - (audio_ns_ + block_ns);
    // The smallest bound seen wins. A first block of 10 ms arriving 250 ms after the origin gives
    // 240 ms; a second one arriving at 251 ms gives 251 - 20 = 231 ms, so 231 ms of silence
    // remain.
    lead_in_ns_ = std::max<std::int64_t>(std::min(lead_in_ns_, bound), 0);
    // Nor does the silence reach past the end: audio that came between the
    // stop's instant and its end being set lies after it.
    if (ended) lead_in_ns_ = std::clamp<std::int64_t>(end - audio_ns_, 0, lead_in_ns_);
    // The first block's bound is kept for the log, which shows how far later blocks lowered it.
    if (audio_ns_ == 0) first_bound_ns_ = lead_in_ns_;
    // Recomputed rather than added to, because a lower lead-in also moves the audio already
    // counted.
    covered_ns_.store(lead_in_ns_ + audio_ns_);
  }
  const std::int64_t covered = covered_ns_.load();
  if (ended) {
    const std::int64_t left = std::max<std::int64_t>(end - covered, 0);
    // With 5 ms left before the end at 48000 Hz, at most 240 frames are kept; with none left, the
    // result is 0 and the block is dropped.
    frames = std::min<std::size_t>(frames, static_cast<std::size_t>(left * std::int64_t{sample_rate_} / 1'000'000'000));
  }
  // Counts the frames after the cut, so audio_ns_ holds only what was accepted.
  const std::int64_t placed = static_cast<std::int64_t>(frames) * 1'000'000'000 / sample_rate_;
  audio_ns_ += placed;
  covered_ns_.fetch_add(placed);
  return frames;
}

void AudioCapture::process_audio_data(std::span<const float> samples) {
  if (!state_->is_recording()) return;
  // Placed before any processing, while the count is still in device frames and not changed by
  // samples waiting in the resampler. The division leaves out an incomplete last frame.
  const std::size_t frames = place_on_timeline(samples.size() / channels_);
  if (frames == 0) return;
  samples = samples.first(frames * channels_);
  std::vector<float> mono = channels_ >= 2 ? downmix_to_mono(samples, channels_)
                                           : std::vector<float>(samples.begin(), samples.end());
  auto processed = to_pipeline_rate(std::move(mono));
  if (!processed) return;
  std::vector<float>& data = *processed;

  // Only a microphone is filtered and normalized, in that order, so the loudness is measured
  // without the low rumble.
  if (device_type_ == DeviceType::Microphone) {
    {
      std::lock_guard lock(high_pass_mutex_);
      if (high_pass_) high_pass_->process_in_place(data);
    }
    std::lock_guard lock(normalizer_mutex_);
    if (normalizer_) {
      normalizer_->process_in_place(data);
      const std::uint64_t counter = chunk_counter_.load();
      // The level is checked first to spare the scan for the peak when debug logging is off.
      if (counter % 200 == 0 && kLog.enabled(log::Level::Debug)) {
        float peak = 0.0f;
        for (float v : data) peak = std::max(peak, std::fabs(v));
        kLog.debug("🎤 After normalization chunk {}: RMS={:.4}, Peak={:.4}", counter, rms(data), peak);
      }
    }
  }
  send_or_hold(std::move(data));
}

// Collects processed audio until the lead-in is settled, then releases everything held, this block
// included, as one chunk. Later blocks go straight to send.
void AudioCapture::send_or_hold(std::vector<float> data) {
  std::unique_lock lock(timeline_mutex_);
  if (!settled_) {
    held_.insert(held_.end(), data.begin(), data.end());
    // Audio that came on time owes no silence, and nothing can lower that.
    const bool ended = end_ns_.load() != std::numeric_limits<std::int64_t>::max();
    // Holding goes on only while silence is still owed, no end is set and less than kStartSettle
    // of audio has come; until then a burst may still lower the lead-in.
    if (lead_in_ns_ > 0 && !ended && audio_ns_ < std::chrono::nanoseconds(kStartSettle).count()) return;
    data = release_held_locked();
  }
  // Unlocked first, so that handing the chunk over does not block the timeline.
  lock.unlock();
  send(std::move(data));
}

// The caller must hold timeline_mutex_. Sets settled_, which freezes the lead-in, and returns the
// silence followed by the held samples.
std::vector<float> AudioCapture::release_held_locked() {
  using namespace std::chrono;
  settled_ = true;
  // The maximum value means no bound was ever measured, so no silence is owed.
  std::int64_t lead_in = lead_in_ns_ == std::numeric_limits<std::int64_t>::max() ? 0 : lead_in_ns_;
  // What was held may reach past an end set since: the silence gives way
  // first, then the held audio is cut at the end.
  const std::int64_t end = end_ns_.load();
  if (end != std::numeric_limits<std::int64_t>::max()) {
    // With an end at 1000 ms and 900 ms of audio, a lead-in of 240 ms shrinks to 100 ms and all
    // the audio fits. With 1200 ms of audio the silence falls to 0 and the audio is cut to 1000
    // ms.
    lead_in = std::clamp<std::int64_t>(end - audio_ns_, 0, lead_in);
    const std::int64_t room = std::max<std::int64_t>(end - lead_in, 0);
    const auto keep = static_cast<std::size_t>(room * std::int64_t{PIPELINE_SAMPLE_RATE} / 1'000'000'000);
    if (held_.size() > keep) held_.resize(keep);
    covered_ns_.store(std::min(covered_ns_.load(), end));
  }
  // Adding half a second's worth of nanoseconds before the division rounds to the nearest sample
  // instead of down.
  const auto silence =
      static_cast<std::size_t>((lead_in * std::int64_t{PIPELINE_SAMPLE_RATE} + 500'000'000) / 1'000'000'000);
  if (silence > 0)
    kLog.info("🕒 [{}] First audio from '{}' came {:.0f} ms after its timeline began: {:.0f} ms of silence put before it "
              "({:.0f} ms of audio came with it in a burst)",
              to_string(device_type_), device_->name,
              duration<double, std::milli>(first_arrival_ - origin_).count(),
              duration<double, std::milli>(nanoseconds(lead_in)).count(),
              duration<double, std::milli>(nanoseconds(first_bound_ns_ - lead_in)).count());
  std::vector<float> out(silence, 0.0f);
  out.insert(out.end(), held_.begin(), held_.end());
  held_ = {};
  return out;
}

// Sends audio still held when capture ends before the start has settled. With nothing held it only
// marks the start as settled, so a second call does nothing.
void AudioCapture::flush() {
  std::unique_lock lock(timeline_mutex_);
  if (settled_ || held_.empty()) {
    settled_ = true;
    return;
  }
  auto data = release_held_locked();
  lock.unlock();
  send(std::move(data));
}

void AudioCapture::send(std::vector<float> data) {
  if (data.empty() || !state_->is_recording()) return;
  RecordedAudioChunk chunk;
  // The number is taken before sending, so a chunk that fails to go out leaves a gap in the ids.
  chunk.chunk_id = chunk_counter_.fetch_add(1);
  chunk.timestamp = state_->get_recording_duration().value_or(0.0);
  chunk.sample_rate = PIPELINE_SAMPLE_RATE;
  chunk.device_type = device_type_;
  const std::size_t samples = data.size();
  chunk.data = std::move(data);
  // Copied, like the sample count, because the log lines below need it after the chunk has been
  // moved away.
  const std::uint64_t id = chunk.chunk_id;
  auto sent = state_->send_audio_chunk(std::move(chunk));
  if (sent) {
    kLog.debug("Sent audio chunk {} ({} samples)", id, samples);
    return;
  }
  // The cause is recognized by the error's wording, case included, so changing those messages in
  // send_audio_chunk changes what is reported here. A pipeline that is not ready yet only loses
  // the chunk and reports no error.
  const std::string& text = sent.error().message();
  if (contains(text, "Audio pipeline not ready")) {
    kLog.debug("Audio pipeline not ready yet, skipping chunk {}", id);
    return;
  }
  kLog.warn("Failed to send audio chunk: {}", text);
  state_->report_error(contains(text, "channel closed") ? AudioErrorKind::ChannelClosed
                       : contains(text, "full")         ? AudioErrorKind::BufferOverflow
                                                        : AudioErrorKind::ProcessingFailed);
}

void AudioCapture::handle_stream_error(const Error& error) {
  const std::string text = error.long_form();
  kLog.error("Audio stream error: {}", text);
  const auto kind = classify_stream_error(text);
  if (kind == AudioErrorKind::DeviceDisconnected) {
    kLog.warn("🔌 Audio device disconnect detected");
  } else if (kind == AudioErrorKind::StreamFailed) {
    // StreamFailed is also the fallback kind, so a text without both "stream" and "failed" is
    // logged as unknown; it is reported all the same.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!(contains(lower, "stream") && contains(lower, "failed"))) kLog.warn("Unknown audio error: {}", text);
  }
  // The user hears which of the recording's devices went.
  state_->report_error(kind, device_type_);
}

}  // namespace pelko::audio
