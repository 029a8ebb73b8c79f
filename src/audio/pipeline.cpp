/*
 * Turns the capture chunks of two devices into speech segments for transcription and mixed windows
 * for the saver. Chunks arrive on the input channel, handle() feeds them to the device queues in
 * pieces, and each pair of windows taken from the queues is summed and goes to handle_window(),
 * which runs the detector first and the saver second. Finished segments leave through
 * send_segment(), and flush() forces open speech to an end. The queues and counters have no lock,
 * so once the task runs, the manager reaches it through the channel alone.
 */
#include "audio/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::pipeline");

// Shared by every pipeline of the process: it only throttles a status line.
std::atomic<std::uint64_t> g_ring_buffer_calls{0};

// Adapts the concrete processor to the SpeechDetector interface, so that a caller can hand the
// pipeline another detector. It owns the processor, whose state carries over from window to
// window: one instance serves one stream.
class VadDetector final : public SpeechDetector {
 public:
  explicit VadDetector(vad::VadProcessor processor) : processor_(std::move(processor)) {}
  vad::VadOutput process(std::span<const float> window) override { return processor_.process(window); }
  Result<std::vector<vad::SpeechSegment>> flush() override { return processor_.flush(); }

 private:
  vad::VadProcessor processor_;
};

}  // namespace

// The processor's error is passed on unchanged; AudioPipeline::create() puts its own prefix before
// it.
Result<std::unique_ptr<SpeechDetector>> make_speech_detector(std::uint32_t sample_rate) {
  auto processor = vad::VadProcessor::create(sample_rate, kPipelineRedemptionMs);
  if (!processor) return fail(processor.error());
  return std::make_unique<VadDetector>(std::move(*processor));
}

// At 48000 Hz a window is 48000 * 600 / 1000 = 28800 samples and a queue holds 8 * 28800 = 230400.
// max_samples_ is computed from window_samples_, so the latter must stay declared first in the
// class.
DeviceRingBuffers::DeviceRingBuffers(std::uint32_t sample_rate, bool microphone_present, bool system_present)
    : window_samples_(static_cast<std::size_t>(static_cast<float>(sample_rate) * float(kPipelineWindowMs) / 1000.0f)),
      max_samples_(8 * window_samples_), microphone_present_(microphone_present), system_present_(system_present) {
  microphone_.reserve(max_samples_);
  system_.reserve(max_samples_);
}

// Queues one block, first cancelling leading zeros against the silence already mixed in for this
// device. With 1000 samples owed, a block of 500 zeros is dropped whole and leaves 500 owed; a
// block of 600 zeros followed by sound loses the 600 zeros and clears the debt, because real sound
// must not be cut.
void DeviceRingBuffers::add_samples(bool system, std::span<const float> samples) {
  if (++g_ring_buffer_calls % 200 == 0)
    kLog.debug("📊 Ring buffer status: mic={} samples, sys={} samples (max={})", microphone_.size(), system_.size(),
               max_samples_);
  auto& queue = system ? system_ : microphone_;
  // The debt belongs to the device of this block alone, so the choice here must match the queue
  // chosen above.
  if (auto& owed = system ? system_owed_ : microphone_owed_; owed > 0) {
    std::size_t silent = 0;
    while (silent < owed && silent < samples.size() && samples[silent] == 0.0f) ++silent;
    // Sound ends the silence that can stand for the time already mixed.
    owed = silent < samples.size() ? 0 : owed - silent;
    // Only the view moves forward; the caller's samples are untouched. The view may now be empty,
    // which makes the insert below do nothing.
    samples = samples.subspan(silent);
  }
  queue.insert(queue.end(), samples.begin(), samples.end());
  // The sizes are logged before trim() runs, since afterwards the number of dropped samples could
  // no longer be told.
  if (microphone_.size() > max_samples_)
    kLog.warn("⚠️ Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", microphone_.size(),
              max_samples_, microphone_.size() - max_samples_);
  if (system_.size() > max_samples_)
    kLog.error("🔴 SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
               system_.size(), max_samples_, system_.size() - max_samples_);
  trim(microphone_, max_samples_);
  trim(system_, max_samples_);
}

// Drops from the front, so the newest samples survive: 230500 samples with a limit of 230400 lose
// the first 100.
void DeviceRingBuffers::trim(std::vector<float>& queue, std::size_t max) {
  if (queue.size() > max) queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - max));
}

// Returns exactly n samples whatever the queue holds, filling the end with zeros. A queue of 10000
// asked for 28800 gives its 10000 samples, then 18800 zeros, and is left empty.
std::vector<float> DeviceRingBuffers::take(std::vector<float>& queue, std::size_t n) {
  const std::size_t taken = std::min(n, queue.size());
  std::vector<float> window(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
  window.resize(n, 0.0f);
  // Between chunks a queue holds less than a window, so this moves little.
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
  return window;
}

// Decides between waiting and mixing when the devices are out of step. Both queues give up the
// same stretch of time on each call, which keeps them aligned; a short one pays with zeros that
// are noted as owed.
std::optional<std::pair<std::vector<float>, std::vector<float>>> DeviceRingBuffers::take_window(Lag lag) {
  const bool microphone_full = microphone_.size() >= window_samples_;
  const bool system_full = system_.size() >= window_samples_;
  if (!microphone_full && !system_full) return std::nullopt;
  // With two full queues there is nothing to wait for, and Lag::Pad skips the wait altogether.
  if (microphone_full != system_full && lag == Lag::Wait) {
    const bool other_present = microphone_full ? system_present_ && system_capturing_
                                               : microphone_present_ && microphone_capturing_;
    // At 48000 Hz the full queue may reach 7 * 28800 = 201600 samples and still wait. One sample
    // more and its oldest window is mixed without the other device.
    const std::size_t ahead = microphone_full ? microphone_.size() : system_.size();
    if (other_present && ahead <= kMaxLagWindows * window_samples_) return std::nullopt;
  }
  // The debt must be added before take() empties the short queue, as it is the gap between a
  // window and what the queue holds now: 28800 - 10000 = 18800. An absent device gets none, since
  // no late audio of its own will come.
  if (!microphone_full && microphone_present_) microphone_owed_ += window_samples_ - microphone_.size();
  if (!system_full && system_present_) system_owed_ += window_samples_ - system_.size();
  auto mic = take(microphone_, window_samples_);
  auto sys = take(system_, window_samples_);
  return std::make_pair(std::move(mic), std::move(sys));
}

// The two parts can differ in length; mix_windows() counts the missing end of the shorter one as
// silence. Both queues are left empty.
std::optional<std::pair<std::vector<float>, std::vector<float>>> DeviceRingBuffers::take_rest() {
  if (microphone_.empty() && system_.empty()) return std::nullopt;
  return std::make_pair(std::exchange(microphone_, {}), std::exchange(system_, {}));
}

// The output is as long as the longer input. Clamping keeps the sign: 0.8 + 0.7 gives 1.0, and
// -0.9 - 0.4 gives -1.0.
std::vector<float> mix_windows(std::span<const float> microphone, std::span<const float> system) {
  std::vector<float> mixed(std::max(microphone.size(), system.size()));
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    const float sum = (i < microphone.size() ? microphone[i] : 0.0f) + (i < system.size() ? system[i] : 0.0f);
    mixed[i] = std::fabs(sum) > 1.0f ? std::copysign(1.0f, sum) : sum;
  }
  return mixed;
}

AudioPipeline::AudioPipeline(std::shared_ptr<AudioChunkChannel> input,
                             std::shared_ptr<AudioChunkChannel> transcription_sender,
                             std::shared_ptr<RecordingState> state, std::uint32_t sample_rate,
                             std::unique_ptr<SpeechDetector> detector, runtime::Runtime& runtime,
                             bool microphone_present, bool system_present)
    : input_(std::move(input)),
      transcription_sender_(std::move(transcription_sender)),
      state_(std::move(state)),
      sample_rate_(sample_rate),
      detector_(std::move(detector)),
      buffers_(sample_rate, microphone_present, system_present),
      statistics_(runtime) {}

// Builds the detector unless the caller supplied one, and does so before the pipeline object
// exists, so a failure leaves nothing half built.
Result<std::unique_ptr<AudioPipeline>> AudioPipeline::create(
    std::shared_ptr<AudioChunkChannel> input, std::shared_ptr<AudioChunkChannel> transcription_sender,
    std::shared_ptr<RecordingState> state, std::uint32_t sample_rate, const PipelineDevice& microphone,
    const PipelineDevice& system, runtime::Runtime& runtime, std::unique_ptr<SpeechDetector> detector) {
  kLog.info("🎛️ AudioPipeline initializing with device characteristics:");
  kLog.info("   Mic: '{}' ({}) - Buffer: {}", microphone.name, to_string(microphone.kind),
            format_buffer_range(microphone.kind));
  kLog.info("   System: '{}' ({}) - Buffer: {}", system.name, to_string(system.kind), format_buffer_range(system.kind));
  if (!detector) {
    auto made = make_speech_detector(sample_rate);
    if (!made) {
      kLog.error("Failed to create VAD processor: {}", made.error());
      return fail(Error::wrap(made.error(), "VAD processor creation failed"));
    }
    detector = std::move(*made);
  }
  kLog.info("VAD-driven pipeline: VAD segments will be sent directly to Whisper (no time-based accumulation)");
  // The constructor is private, which std::make_unique cannot reach, hence the plain new held at
  // once by a unique_ptr.
  std::unique_ptr<AudioPipeline> pipeline(new AudioPipeline(std::move(input), std::move(transcription_sender),
                                                            std::move(state), sample_rate, std::move(detector),
                                                            runtime, microphone.present, system.present));
  const auto& b = pipeline->buffers_;
  kLog.info("🔊 Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)", kPipelineWindowMs,
            b.window_samples(), 8 * kPipelineWindowMs, b.max_samples());
  return pipeline;
}

void AudioPipeline::run() {
  kLog.info("VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  for (;;) {
    // An empty result alone does not end the loop, because it may only mean that 50 ms passed
    // without audio. The closed() check below tells the two cases apart.
    auto chunk = input_->recv_for(std::chrono::milliseconds(50));
    if (chunk) {
      handle(std::move(*chunk));
      continue;
    }
    // Nothing after close can arrive, so closed here means closed and drained.
    if (input_->closed()) break;
  }
  kLog.info("Audio pipeline: sender closed after processing {} chunks", chunks_processed_);
  // Every window held for a lagging device, and the last moments before the
  // stop, short of a window, belong to the recording's audio and speech too.
  mix_windows_ready(DeviceRingBuffers::Lag::Pad, last_timestamp_);
  // This must come after the whole windows have been mixed and before flush(), so that the
  // detector hears the audio in order and the last samples are part of the speech it closes.
  if (auto rest = buffers_.take_rest()) handle_window(mix_windows(rest->first, rest->second), last_timestamp_);
  flush();
  // The consumers see their channels close now, not when the task object goes.
  transcription_sender_.reset();
  saver_sender_.reset();
  kLog.info("VAD-driven audio pipeline ended");
}

// Audio short of a window stays queued on a flush signal; run() picks it up at the end. A signal
// is not counted as a chunk, and since its own timestamp is 0, the time of the last audio chunk is
// used for the windows it releases.
void AudioPipeline::handle(RecordedAudioChunk chunk) {
  if (chunk.is_flush_signal()) {
    kLog.info("📥 Received FLUSH signal #{} - flushing VAD processor", chunk.flush_signal_number());
    // The speech to close may lie in windows still waiting for a device.
    mix_windows_ready(DeviceRingBuffers::Lag::Pad, last_timestamp_);
    flush();
    return;
  }
  ++chunks_processed_;
  last_timestamp_ = chunk.timestamp;
  statistics_.send(chunk_stats(chunk.chunk_id, chunk.data, chunk.sample_rate));
  // A window at a time: a device far ahead has its oldest window mixed
  // before its queue could overflow, so even a chunk of many seconds (a late
  // burst) loses nothing.
  const bool system = chunk.device_type == DeviceType::System;
  std::span<const float> rest(chunk.data);
  // After each step a waiting queue holds at most 7 windows, so adding one more reaches 8 at most,
  // which is the limit and not above it. Adding a long chunk in one go would let add_samples()
  // trim its start.
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), std::max<std::size_t>(buffers_.window_samples(), 1));
    buffers_.add_samples(system, rest.first(n));
    rest = rest.subspan(n);
    mix_windows_ready(DeviceRingBuffers::Lag::Wait, chunk.timestamp);
  }
}

// The capture flags are refreshed before the queues are asked, so a stream that died since the
// last chunk is not waited for. Without a recording state both devices count as capturing. Windows
// released by the same call share one timestamp.
void AudioPipeline::mix_windows_ready(DeviceRingBuffers::Lag lag, double timestamp) {
  if (state_) {
    buffers_.set_capturing(false, state_->is_capturing(DeviceType::Microphone));
    buffers_.set_capturing(true, state_->is_capturing(DeviceType::System));
  }
  while (auto windows = buffers_.take_window(lag)) handle_window(mix_windows(windows->first, windows->second), timestamp);
}

// The detector only views the samples, so it must run before they are moved to the saver. The
// saver gets the window whether or not it held speech or the detector failed.
void AudioPipeline::handle_window(std::vector<float> mixed, double timestamp) {
  auto out = detector_->process(mixed);
  // Segments the detector finished before an error are real speech: they go
  // on; only the rest of this window is lost to the error.
  if (out.error) kLog.warn("⚠️ VAD error: {}", *out.error);
  for (auto& segment : out.segments) send_segment(std::move(segment), false);
  // The id here is the number of segments delivered so far, so several windows in a row can carry
  // the same one. The device type is nominal, as the audio is a mix of both.
  if (saver_sender_) {
    saver_sender_->send(RecordedAudioChunk{std::move(mixed), sample_rate_, timestamp, segments_sent_,
                                           DeviceType::Microphone});
  }
}

// Sends a segment of 800 samples and drops one of 799. The chunk's time is the segment's start in
// seconds: a start_ms of 1200 becomes 1.2.
void AudioPipeline::send_segment(vad::SpeechSegment segment, bool final) {
  const double duration_ms = segment.end_ms - segment.start_ms;
  // Read now because the samples are moved into the chunk before the last use of the segment's
  // size could be made.
  const std::size_t samples = segment.samples.size();
  if (samples < MIN_SEGMENT_SAMPLES) {
    if (final)
      kLog.info("⏭️ Skipping short final segment: {:.1f}ms ({} samples < 800)", duration_ms, samples);
    else
      kLog.debug("⏭️ Dropping short VAD segment: {:.1f}ms ({} samples < 800)", duration_ms, samples);
    return;
  }
  if (final)
    kLog.info("📤 Sending final VAD segment to Whisper: {:.1f}ms duration, {} samples", duration_ms, samples);
  else
    kLog.info("📤 Sending VAD segment: {:.1f}ms, {} samples", duration_ms, samples);
  RecordedAudioChunk chunk{std::move(segment.samples), VAD_SAMPLE_RATE, segment.start_ms / 1000.0, segments_sent_,
                           DeviceType::Microphone};
  // An id is used up only by a segment that was delivered.
  if (transcription_sender_ && transcription_sender_->send(std::move(chunk))) {
    ++segments_sent_;
  } else if (final) {
    kLog.warn("Failed to send final VAD segment: {}", "transcription channel closed");
  } else {
    kLog.warn("Failed to send VAD segment: {}", "transcription channel closed");
  }
}

// Runs for each flush signal and once more at the end of run(), so several calls in a row are
// normal. On a detector error no segment of this flush is sent.
void AudioPipeline::flush() {
  kLog.info("Flushing remaining audio from pipeline (processed {} chunks)", chunks_processed_);
  auto segments = detector_->flush();
  if (!segments) {
    kLog.warn("Failed to flush VAD processor: {}", segments.error());
    return;
  }
  for (auto& segment : *segments) send_segment(std::move(segment), true);
}

// Nothing of the manager changes when the pipeline cannot be created: an earlier sender and task
// stay as they were. The saver's sender is set before the task is spawned, because run() reads it
// without a lock.
Status AudioPipelineManager::start(runtime::Runtime& runtime, const std::shared_ptr<RecordingState>& state,
                                   std::shared_ptr<AudioChunkChannel> transcription_sender,
                                   std::uint32_t sample_rate, std::shared_ptr<AudioChunkChannel> saver_sender,
                                   const PipelineDevice& microphone, const PipelineDevice& system,
                                   std::unique_ptr<SpeechDetector> detector) {
  kLog.info("🎙️ Starting pipeline with device info:");
  kLog.info("   Microphone: '{}' ({})", microphone.name, to_string(microphone.kind));
  kLog.info("   System Audio: '{}' ({})", system.name, to_string(system.kind));
  auto channel = std::make_shared<AudioChunkChannel>();
  auto pipeline = AudioPipeline::create(channel, std::move(transcription_sender), state, sample_rate, microphone,
                                        system, runtime, std::move(detector));
  if (!pipeline) return fail(pipeline.error());
  (*pipeline)->set_saver_sender(std::move(saver_sender));
  // One set of senders: the state's copy and ours. The channel closes when
  // both are gone, and the task then ends after its last flush.
  auto sender = runtime::sending_end(channel);
  if (state) state->set_pipeline_sender(sender);
  // The shared_ptr keeps the pipeline alive for as long as the task's closure exists and lets that
  // closure be copied, which a unique_ptr capture would not.
  task_ = runtime.spawn([p = std::shared_ptr<AudioPipeline>(std::move(*pipeline))] { p->run(); });
  sender_ = std::move(sender);
  kLog.info("Audio pipeline manager started with mixed audio recording");
  return {};
}

// Leaves the result in the future, so force_flush() can still collect it. Returns at once before a
// start or after force_flush(). While a sender is still held, this blocks.
void AudioPipelineManager::wait() {
  if (task_ && task_->valid()) task_->wait();
}

void AudioPipelineManager::force_flush() {
  kLog.info("🚀 Force flushing pipeline - processing ALL accumulated audio immediately");
  if (sender_) {
    if (!sender_->send(make_flush_signal(0))) {
      kLog.warn("Failed to send flush signal: {}", "the pipeline has stopped taking audio");
    } else {
      kLog.info("📤 Sent flush signal to pipeline");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const std::uint64_t n : {0u, 1u, 2u}) (void)sender_->send(make_flush_signal(n));
      kLog.info("📤 Sent additional flush signals for reliability");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Our sender must go before the wait below: the task ends only when its channel closes, so
  // keeping it would make get() block for good.
  sender_.reset();
  if (!task_ || !task_->valid()) return;
  try {
    // get() also rethrows an exception that ended the task, which wait() would not show. The
    // future is used up by it and is therefore dropped afterwards.
    task_->get();
  } catch (const std::exception& e) {
    kLog.error("Pipeline task failed: {}", e.what());
  }
  task_.reset();
}

}  // namespace pelko::audio
