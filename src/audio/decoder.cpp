/*
 * Reads an audio file into interleaved floats and turns those into mono audio at
 * kPreparedSampleRate, in memory or as a WAV file. The extension picks the path: what libsndfile
 * reads goes straight to it, other formats are first converted by FFmpeg into a temporary WAV
 * beside the input. Where the length is known exactly, a file that ends early is an error and not
 * a shorter recording. Long audio is split into one-minute chunks that can be resampled on a
 * thread pool and are then joined in order with cross-fades. prepare_audio_file_wav runs these
 * steps in turn and writes the result.
 */
#include "audio/decoder.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>

#include "audio/audio_processing.hpp"
#include "audio/ffmpeg.hpp"
#include "audio/sinc_resampler.hpp"
#include "platform/base/log.hpp"
#include "platform/base/shared_library.hpp"
#include "platform/files/open.hpp"
#include "platform/process/run.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace pelko::audio {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("app_lib::audio::decoder");

// Counted in frames, not samples: for stereo the read buffer holds 32768 floats.
constexpr std::size_t kReadFrames = 16384;
// Extensions libsndfile reads; anything else goes through FFmpeg first.
constexpr std::array<std::string_view, 11> kSndfileExtensions = {"wav", "wave", "flac", "ogg", "oga", "opus",
                                                                "mp3", "aiff", "aif", "aifc", "w64"};

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can have with non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The temporary conversion file, removed when it goes.
class TempWav {
 public:
  // An empty path means that create did not succeed and there is nothing to remove. The error code
  // overload keeps a failed removal from throwing out of the destructor.
  ~TempWav() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  // The file exists, empty, from here on, so its name is taken before FFmpeg starts; FFmpeg then
  // overwrites it, which is why its command has "-y".
  Status create(const fs::path& folder) {
    auto created = files::create_unique_file(folder, ".pelko_decode_", ".wav");
    if (!created) return fail(Error(std::strerror(created.error()), ErrorKind::Io));
    path_ = std::move(*created);
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void report(const DecodeProgressCallback& progress, std::uint32_t percent, std::string_view message) {
  if (progress) progress(percent, message);
}

// The caller owns `temp`, because the converted file has to outlive this function and be decoded
// afterwards.
Status convert_with_ffmpeg(const fs::path& input, const std::string& ext, const fs::path& ffmpeg, TempWav& temp,
                           const DecodeProgressCallback& progress) {
  fs::path folder = input.parent_path();
  // A bare file name has an empty parent path; the current folder stands in for it.
  if (folder.empty()) folder = ".";
  if (auto r = temp.create(folder); !r) return fail(Error::wrap(r.error(), "Failed to create temporary WAV file"));
  kLog.info("Converting .{} to temporary WAV via ffmpeg: {} -> {}", ext, input.string(), temp.path().string());
  report(progress, 0, "Converting audio format with FFmpeg...");
  // "file:" keeps a name such as "http:x" or "-x" a plain local file; the
  // protocol list keeps every reference inside the input (playlists, concat
  // lists) to local files as well.
  process::Command command(ffmpeg.string());
  command.args({"-nostdin", "-hide_banner", "-protocol_whitelist", "file", "-i", "file:" + input.string(), "-vn",
                "-acodec", "pcm_s16le", "-f", "wav", "-y", "file:" + temp.path().string()});
  command.stdin_null();
  kLog.debug("FFmpeg conversion command: {} {}", command.program(), fmt::join(command.arguments(), " "));
  auto out = process::run(std::move(command));
  if (!out) return fail(Error::wrap(out.error(), "Failed to spawn ffmpeg process"));
  kLog.debug("FFmpeg stderr: {}", out->stderr_data);
  if (!out->success()) {
    // A process that ended without an exit code is reported by the text of its status.
    const std::string status = out->status.code() ? std::to_string(*out->status.code()) : out->status.to_string();
    kLog.error("FFmpeg conversion failed (exit code: {}): {}", status, out->stderr_data);
    return failf(ErrorKind::InvalidData,
                 "FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an unsupported format.",
                 status);
  }
  std::error_code ec;
  // A successful exit is not taken as proof of output. As the file was there before FFmpeg ran, a
  // run that wrote nothing shows up as size 0 and not as a missing file.
  const auto size = fs::file_size(temp.path(), ec);
  if (ec) return failf(ErrorKind::Io, "FFmpeg output file not found: {}", ec.message());
  if (size == 0) return fail("FFmpeg produced an empty output file. The input may contain no audio.", ErrorKind::InvalidData);
  report(progress, 100, "FFmpeg conversion complete");
  kLog.info("FFmpeg conversion complete: {} bytes output", size);
  return {};
}

// A RIFF WAV file whose audio stops before the size its "data" chunk declares
// was cut short (an interrupted copy or write); libsndfile quietly reads what
// is there. Returns the declared and the present byte counts when that is so.
std::optional<std::pair<std::uint64_t, std::uint64_t>> truncated_wav_data(const fs::path& path) {
  // Walks the chunk headers from byte 12 until it meets "data". A file that cannot be opened, is
  // no RIFF WAV or has no such chunk gives none, which the caller takes as not cut short.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
  unsigned char header[12];
  if (std::fread(header, 1, 12, f) != 12 || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  std::uint64_t offset = 12;
  unsigned char chunk[8];
  while (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(chunk, 1, 8, f) == 8) {
    // RIFF sizes are little-endian, so they are put together byte by byte, whatever the host's
    // byte order: 10 00 00 00 in hex is 16.
    const std::uint32_t size = std::uint32_t(chunk[4]) | std::uint32_t(chunk[5]) << 8 | std::uint32_t(chunk[6]) << 16 |
                               std::uint32_t(chunk[7]) << 24;
    if (std::memcmp(chunk, "data", 4) == 0) {
      // 0 and 0xFFFFFFFF are written by streaming writers that never came back to fill the size in.
      if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      // The comparison keeps the unsigned subtraction from wrapping when the file ends at the
      // chunk header. With the header at offset 36, a declared size of 2000 and a file of 1044
      // bytes, 1000 bytes are present and the pair is (2000, 1000).
      const std::uint64_t present = file_size > offset + 8 ? file_size - offset - 8 : 0;
      if (present < size) return std::make_pair(std::uint64_t{size}, present);
      return std::nullopt;
    }
    offset += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// libsndfile (with its FLAC, Vorbis, Opus and MP3 codecs) is loaded when the
// first file is read or written, not when the program starts.
struct Sndfile {
  decltype(&::sf_open) open = nullptr;
  decltype(&::sf_open_fd) open_fd = nullptr;
  decltype(&::sf_readf_float) readf_float = nullptr;
  decltype(&::sf_writef_float) writef_float = nullptr;
  decltype(&::sf_write_sync) write_sync = nullptr;
  decltype(&::sf_error) error = nullptr;
  decltype(&::sf_strerror) strerror = nullptr;
  decltype(&::sf_error_number) error_number = nullptr;
  decltype(&::sf_close) close = nullptr;
};

Result<const Sndfile*> sndfile() {
  return context(function_table<Sndfile>("libsndfile.so.1",
                                         [](SharedLibrary& lib, Sndfile& t) {
                                           // Every pointer in Sndfile needs its own bind here; one
                                           // added to the struct alone would stay null until
                                           // something called through it.
                                           return std::vector<Status>{
                                               lib.bind(t.open, "sf_open"), lib.bind(t.open_fd, "sf_open_fd"),
                                               lib.bind(t.readf_float, "sf_readf_float"),
                                               lib.bind(t.writef_float, "sf_writef_float"),
                                               lib.bind(t.write_sync, "sf_write_sync"), lib.bind(t.error, "sf_error"),
                                               lib.bind(t.strerror, "sf_strerror"),
                                               lib.bind(t.error_number, "sf_error_number"),
                                               lib.bind(t.close, "sf_close")};
                                         }),
                 "audio files cannot be read");
}

struct SndfileCloser {
  // Only files the loaded library opened are closed here.
  void operator()(SNDFILE* f) const { (*sndfile())->close(f); }
};

// Reads to the end first and judges the result afterwards: a reader error, too few frames, a WAV
// cut short and a file without samples each fail, so no partial audio is returned.
Result<DecodedAudio> decode_with_sndfile(const fs::path& path, const DecodeProgressCallback& progress) {
  auto fd = files::open(path, files::OpenFlags{.follow_link = true});
  if (!fd) {
    return failf(ErrorKind::Io, "Failed to open audio file '{}': {}", path.string(), std::strerror(fd.error()));
  }
  // Loaded before the descriptor is released below, so that a missing library does not leave a
  // released descriptor without an owner.
  auto loaded = sndfile();
  if (!loaded) return std::unexpected(loaded.error());
  const Sndfile& sf = **loaded;
  // Zeroed because libsndfile expects the format field to be 0 when it opens a file for reading.
  SF_INFO info{};
  // SF_TRUE hands the descriptor over to libsndfile, which closes it together with the file.
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf.open_fd(fd->release(), SFM_READ, &info, SF_TRUE));
  // There is no handle to ask after a failed open; a null one makes libsndfile describe that last
  // failure.
  if (!file) return failf(ErrorKind::InvalidData, "Failed to probe audio format: {}", sf.strerror(nullptr));
  if (info.samplerate <= 0) return fail("Unknown sample rate", ErrorKind::InvalidData);
  // At least 1, because the count sizes the buffer and divides the sample total below.
  const auto channels = static_cast<std::uint16_t>(std::max(info.channels, 1));
  kLog.debug("Audio track: {}Hz, {} channels (from metadata)", info.samplerate, channels);

  // Frame counts are exact for everything but MP3, where they are an estimate.
  const bool exact_length = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG && info.frames > 0 &&
                            info.frames != SF_COUNT_MAX;
  DecodedAudio audio;
  audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  audio.channels = channels;
  if (info.frames > 0 && info.frames != SF_COUNT_MAX)
    audio.samples.reserve(static_cast<std::size_t>(info.frames) * channels);
  std::vector<float> buffer(kReadFrames * channels);
  std::uint32_t last_reported = 0;
  sf_count_t total = 0;
  for (;;) {
    const sf_count_t n = sf.readf_float(file.get(), buffer.data(), kReadFrames);
    // Both the end of the file and a read error stop the loop; the checks after it tell them
    // apart.
    if (n <= 0) break;
    // n counts frames, so 1000 stereo frames append 2000 floats.
    audio.samples.insert(audio.samples.end(), buffer.begin(), buffer.begin() + n * channels);
    total += n;
    if (progress && exact_length) {
      const auto percent = static_cast<std::uint32_t>(std::min<double>(100.0, 100.0 * double(total) / double(info.frames)));
      // Reports once at least 10 points have been gained since the last report. With 1,000,000
      // frames and full reads, the first reports come at 11% (7 reads) and 21% (13 reads).
      if (percent >= last_reported + 10) {
        last_reported = percent;
        progress(percent, fmt::format("Decoding audio: {}%", percent));
      }
    }
  }
  // Checked ahead of the length, so that a decoding error is reported with the library's own text
  // and not as a short file.
  if (sf.error(file.get()) != SF_ERR_NO_ERROR)
    return failf(ErrorKind::InvalidData, "Failed to read audio data after {} frames: {}", total,
                 sf.strerror(file.get()));
  if (exact_length && total < info.frames)
    return failf(ErrorKind::InvalidData, "Failed to read audio data: the file ends after {} of its {} frames", total,
                 info.frames);
  // Needed besides the frame count, because libsndfile may already have fitted the count to the
  // bytes that are there, and then the check above passes.
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV)
    if (auto cut = truncated_wav_data(path))
      return failf(ErrorKind::InvalidData, "Failed to read audio data: the file ends after {} of its {} bytes of audio",
                   cut->second, cut->first);
  report(progress, 100, "Decoding complete");
  if (audio.samples.empty()) return fail("No audio samples decoded from file", ErrorKind::InvalidData);
  // Samples are divided by channels to get frames: 88200 stereo samples at 44100 Hz last 1 second.
  audio.duration_seconds = static_cast<double>(audio.samples.size() / channels) / audio.sample_rate;
  kLog.info("Decoded {} samples ({:.2f}s) at {}Hz, {} channels", audio.samples.size(), audio.duration_seconds,
            audio.sample_rate, channels);
  return audio;
}

}  // namespace

Result<DecodedAudio> decode_audio_file(const fs::path& path, const DecodeProgressCallback& progress,
                                       const std::optional<fs::path>& ffmpeg) {
  kLog.info("Decoding audio file: {}", path.string());
  std::string ext = path.extension().string();
  // Drops the leading dot. The original spelling is kept for messages, and the lower-case copy is
  // compared, so "MP3" matches "mp3".
  if (!ext.empty()) ext.erase(0, 1);
  const std::string folded = lower(ext);
  // The name alone decides, not the content. A file without an extension goes to libsndfile, which
  // probes the format itself.
  const bool direct = ext.empty() || std::find(kSndfileExtensions.begin(), kSndfileExtensions.end(), folded) !=
                                         kSndfileExtensions.end();
  if (direct) return decode_with_sndfile(path, progress);

  kLog.info("Format requires ffmpeg pre-conversion: .{}", ext);
  if (!ffmpeg)
    return failf(ErrorKind::NotFound,
                 "FFmpeg not found. FFmpeg is required to decode .{} files. Install FFmpeg with \"sudo apt "
                 "install ffmpeg\" (Debian's ffmpeg package), then start Pelko again.",
                 ext);
  // Lives until this function returns, so the file is there while it is decoded and is removed on
  // success and failure alike. With a conversion, progress reaches 100 twice: once for FFmpeg and
  // once for the decoding.
  TempWav temp;
  if (auto r = convert_with_ffmpeg(path, ext, *ffmpeg, temp, progress); !r) return fail(r.error());
  return decode_with_sndfile(temp.path(), progress);
}

Result<DecodedAudio> decode_audio_file(const fs::path& path, const DecodeProgressCallback& progress) {
  return decode_audio_file(path, progress, ffmpeg_path());
}

std::shared_ptr<runtime::ThreadPool> make_resampling_pool() {
  // hardware_concurrency may return 0 when the count is unknown; the pool still gets one thread.
  return std::make_shared<runtime::ThreadPool>(runtime::ThreadPool::Options{
      "resample", std::max(1u, std::thread::hardware_concurrency()), std::chrono::milliseconds(10'000)});
}

// Works in the order down-mix, level, resample, clamp. The pool is optional: without one the
// chunks are resampled on the calling thread, with the same result.
std::vector<float> resample_parallel_chunked(const DecodedAudio& audio, runtime::ThreadPool* pool,
                                             const DecodeProgressCallback& progress) {
  std::vector<float> mono;
  if (audio.channels < 2) {
    mono = audio.samples;
  } else {
    kLog.info("Converting {} channels to mono ({} samples)", audio.channels, audio.samples.size());
    mono = downmix_to_mono(audio.samples, audio.channels);
  }
  if (!mono.empty()) {
    float peak = 0.0f;
    // Non-finite samples are left out of the peak, since an infinite peak would make the scale 0
    // and silence the whole recording.
    for (float v : mono)
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    if (peak > 1.0f) {
      kLog.info("Audio samples exceed valid range (max: {:.3f}), normalizing...", peak);
      // One factor for the whole signal keeps its relative levels: with a peak of 2.0 a sample of
      // -1.0 becomes -0.5. Audio within the range is not made louder.
      const float scale = 1.0f / peak;
      for (float& v : mono) v *= scale;
    }
    // Must come before the resampling, where a single NaN would spread to every output its filter
    // computes from it.
    for (float& v : mono) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
  }
  const std::uint32_t rate = audio.sample_rate;
  if (rate == kPreparedSampleRate) return mono;

  std::vector<float> out;
  if (mono.size() <= kChunkedResampleThreshold) {
    kLog.info("Resampling {} samples from {}Hz to {}Hz", mono.size(), rate, kPreparedSampleRate);
    out = resample_audio(mono, rate, kPreparedSampleRate);
  } else {
    kLog.info("Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", mono.size(), rate,
              kPreparedSampleRate);
    // One minute of input; at 48000 Hz that is 2,880,000 samples, and the overlap below is 4800
    // samples or 100 ms.
    const std::size_t chunk_len = std::size_t{rate} * 60;
    const std::size_t overlap = rate / 10;
    // Each chunk after the first also gets a lead-in of earlier audio, so that
    // its filter starts warm; the lead-in's outputs are dropped. The lead-in is
    // a whole number of rate steps, so every chunk's samples fall on exactly
    // the positions a single pass over the whole signal gives them.
    const std::uint64_t step = rate / std::gcd(rate, kPreparedSampleRate);
    const std::size_t taps = select_sinc_preset(double(kPreparedSampleRate) / rate).sinc_len;
    // Rounds the filter length up to whole steps: with a step of 441, 256 taps give a lead of 441
    // and 512 taps give 882.
    const std::size_t lead = static_cast<std::size_t>((taps + step - 1) / step * step);
    // Divides without a remainder because lead is a multiple of step. From 44100 to 16000 Hz, for
    // example, 441 input samples are exactly 160 output samples.
    const std::size_t lead_out = lead * kPreparedSampleRate / rate;
    std::vector<std::size_t> starts;
    // 150 seconds of audio give starts at 0, 60 and 120 seconds, the last chunk being the shorter
    // one.
    for (std::size_t s = 0; s < mono.size(); s += chunk_len) starts.push_back(s);
    const std::size_t n = starts.size();
    kLog.info("Parallel chunked sinc resampling: {} chunks of ~60s each with 100ms cross-fade ({} total samples)", n,
              mono.size());

    // One slot per chunk, made up front: each job writes its own slot and the vector is not
    // resized, so the jobs need no lock.
    std::vector<Result<std::vector<float>>> results(n, std::vector<float>{});
    std::latch done(static_cast<std::ptrdiff_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      // k is copied because the loop moves on while the job may still be queued. The rest is
      // captured by reference and has to stay alive until the latch opens.
      auto job = [&, k] {
        const std::size_t from = k == 0 ? 0 : starts[k] - lead;
        // Runs past the next chunk's start by the overlap, which gives the join below two versions
        // of the same stretch to blend. The last chunk ends with the signal.
        const std::size_t to = std::min(mono.size(), starts[k] + chunk_len + overlap);
        results[k] = resample_one_shot(std::span(mono).subspan(from, to - from), rate, kPreparedSampleRate);
        // The first chunk has no lead-in to drop. The bound covers a result shorter than the
        // lead-in, which then becomes empty.
        if (results[k] && k > 0) results[k]->erase(results[k]->begin(), results[k]->begin() + std::min(lead_out, results[k]->size()));
        done.count_down();
      };
      // A chunk the pool does not take is run here, so that the latch is still counted down for
      // it.
      if (!pool || !pool->post(job)) job();
    }
    // Has to precede any reading of the results, and keeps this function's locals alive until the
    // last job has counted down.
    done.wait();

    out.reserve(mono.size() * kPreparedSampleRate / rate + 1024);
    bool fell_back = false;
    // Chunks may finish in any order but are joined by index, as each fade needs its predecessor's
    // tail already in place.
    for (std::size_t k = 0; k < n; ++k) {
      // One failed chunk discards what has been joined, and the whole signal is resampled again in
      // one pass, so the output has no gap.
      if (!results[k]) {
        kLog.warn("Resampling failed on chunk {}/{}: {}, falling back to single-pass sinc resampler", k + 1, n,
                  results[k].error());
        out = resample_audio(mono, rate, kPreparedSampleRate);
        fell_back = true;
        break;
      }
      const std::vector<float>& chunk = *results[k];
      // Where this chunk's first sample belongs in the joined output; what
      // is already joined beyond it is the overlap to cross-fade.
      const std::size_t position = starts[k] * kPreparedSampleRate / rate;
      const std::size_t joined = out.size();
      // With 961,500 samples joined and a position of 960,000, the fade covers 1500 samples. It is
      // 0 when nothing reaches past the position. A last chunk no longer than the joined remainder
      // is blended over its whole length and adds no samples.
      const std::size_t fade = std::min(joined > position ? joined - position : std::size_t{0}, chunk.size());
      for (std::size_t i = 0; i < fade; ++i) {
        // Starts at 0, all old audio, and rises towards 1, all new; at i = 400 of 1600 the new
        // chunk counts for a quarter. The two weights sum to 1, so equal samples pass unchanged
        // apart from rounding.
        const float t = static_cast<float>(i) / static_cast<float>(fade);
        float& old = out[position + i];
        old = t * chunk[i] + (1.0f - t) * old;
      }
      // Skips the samples already blended in; appending them as well would repeat the overlap.
      out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(fade), chunk.end());
      const double percent = double(k + 1) / double(n) * 100.0;
      if ((k + 1) % 10 == 0 || k + 1 == n) kLog.info("Resampling progress: {}/{} chunks ({:.0f}%)", k + 1, n, percent);
      // Tracks the joining, on the calling thread; the first report comes after every chunk has
      // been resampled.
      report(progress, static_cast<std::uint32_t>(std::max(0.0, percent)), fmt::format("Resampling audio: {:.0f}%", percent));
    }
    if (!fell_back)
      kLog.info("Parallel chunked sinc resampling complete: {} -> {} samples", mono.size(), out.size());
  }
  // The filter can overshoot at sharp peaks even though its input was within the range, so the
  // limit is applied again.
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
  return out;
}

// Writes 32-bit float mono and returns the length in seconds of the audio written, which is
// counted from the resampled samples and not taken from the input's metadata.
Result<double> prepare_audio_file_wav(const fs::path& input, const fs::path& output, runtime::ThreadPool* pool,
                                      const std::optional<fs::path>& ffmpeg) {
  auto decoded = decode_audio_file(input, {}, ffmpeg);
  if (!decoded) return fail(Error::wrap(decoded.error(), fmt::format("decode {}", input.string())));
  const auto samples = resample_parallel_chunked(*decoded, pool);
  // Tested before the output is opened, so an input without audio creates no file and leaves an
  // existing one as it was.
  if (samples.empty()) return failf(ErrorKind::InvalidData, "{} decoded to no audio", input.string());

  auto loaded = sndfile();
  if (!loaded) return std::unexpected(loaded.error());
  const Sndfile& sf = **loaded;
  SF_INFO info{};
  info.samplerate = kPreparedSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf.open(output.c_str(), SFM_WRITE, &info));
  if (!file)
    return fail(Error::wrap(Error(sf.strerror(nullptr), ErrorKind::Io), fmt::format("create {}", output.string())));
  const auto count = static_cast<sf_count_t>(samples.size());
  // Fewer frames written than asked for is the sign of failure, such as a full disk.
  if (sf.writef_float(file.get(), samples.data(), count) != count)
    return fail(Error(fmt::format("Failed to write prepared wav: {}", sf.strerror(file.get())), ErrorKind::Io));
  sf.write_sync(file.get());
  // Closed by hand because the deleter ignores the result, and closing can still fail while
  // finishing the file. Releasing the pointer first prevents a second close.
  if (const int rc = sf.close(file.release()); rc != 0)
    return fail(Error::wrap(Error(sf.error_number(rc), ErrorKind::Io), "finalize prepared wav"));
  return static_cast<double>(samples.size()) / kPreparedSampleRate;
}

Result<double> prepare_audio_file_wav(const fs::path& input, const fs::path& output, runtime::ThreadPool* pool) {
  return prepare_audio_file_wav(input, output, pool, ffmpeg_path());
}

}  // namespace pelko::audio
