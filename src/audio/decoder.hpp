#pragma once
// Turning a recorded audio file into a prepared WAV: mono, 16 kHz, 32-bit
// float samples within [-1, 1], for speaker diarization.
//
// WAV, FLAC, Ogg (Vorbis, Opus), MP3 and AIFF are read by libsndfile; every
// other format (MP4/AAC, Matroska/WebM, WMA, ...) is first converted by FFmpeg
// into a 16-bit PCM WAV file beside the input (".pelko_decode_XXXXXX.wav",
// created exclusively, removed whatever the outcome), which is then read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace pelko::audio {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved by channel
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  double duration_seconds = 0.0;
};

// Percent (0..100) and a message.
using DecodeProgressCallback = std::function<void(std::uint32_t percent, std::string_view message)>;

inline constexpr std::uint32_t kPreparedSampleRate = 16000;
// Above this many mono samples, resampling runs in parallel 60-second chunks.
inline constexpr std::size_t kChunkedResampleThreshold = 14'400'000;

// Decodes the whole file. `ffmpeg` is the converter for formats libsndfile
// cannot read (none: such files fail with "FFmpeg not found. ..."). A read
// error before the end of the audio fails the decoding: nothing is silently cut
// short. Errors (each with its cause where there is one):
//   "FFmpeg not found. FFmpeg is required to decode .<ext> files. ..."
//   "Failed to create temporary WAV file: ..."  "Failed to spawn ffmpeg process: ..."
//   "FFmpeg conversion failed with exit code: N. ..."  "FFmpeg produced an empty output file. ..."
//   "Failed to open audio file '<path>': ..."  "Failed to probe audio format: ..."
//   "Unknown sample rate"  "Failed to read audio data: ..."  "No audio samples decoded from file"
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path, const DecodeProgressCallback& progress,
                                       const std::optional<std::filesystem::path>& ffmpeg);
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path,
                                       const DecodeProgressCallback& progress = {});

// Mono (mean of the first two channels), scaled down by the peak when the
// peak exceeds 1 (non-finite samples are not counted and become 0), then at
// 16 kHz, clamped to [-1, 1]. Long signals are resampled in parallel chunks of
// 60 s overlapping by 100 ms and cross-faded; the chunks are placed exactly
// where a single pass would put their samples, so the joined signal has no
// duplicated or missing sample. The chunks run on `pool`, or one after another
// on the calling thread without one (or once it shuts down). Never fails.
std::vector<float> resample_parallel_chunked(const DecodedAudio& audio, runtime::ThreadPool* pool,
                                             const DecodeProgressCallback& progress = {});

// The workers long signals are resampled on: one a processor, each let go
// after ten idle seconds.
std::shared_ptr<runtime::ThreadPool> make_resampling_pool();

// Decodes `input`, prepares it and writes `output` (which the caller may have
// created already; it is overwritten). Returns the duration in seconds. Errors
// carry the contexts "decode <input>", "create <output>", "finalize prepared wav";
// no audio at all is "<input> decoded to no audio".
// Long signals are resampled on `pool` (see resample_parallel_chunked).
Result<double> prepare_audio_file_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                      runtime::ThreadPool* pool, const std::optional<std::filesystem::path>& ffmpeg);
Result<double> prepare_audio_file_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                      runtime::ThreadPool* pool);

}  // namespace pelko::audio
