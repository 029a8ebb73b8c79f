// Decoding recorded audio files into the prepared 16 kHz mono float WAV, on
// fixtures made in the test with sox and FFmpeg, and the preparation stage on
// its own (range check, chunked resampling without seams).

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_processing.hpp"
#include "audio/decoder.hpp"
#include "audio/ffmpeg.hpp"
#include "support/temp_dir.hpp"

namespace pelko::audio {
namespace {

namespace fs = std::filesystem;

// A file as libsndfile reads it, samples interleaved by channel. The zeros and the empty vector
// stand for a file that could not be opened.
struct Wav {
  int channels = 0, rate = 0, format = 0;
  std::vector<float> samples;
};

Wav read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Wav w;
  // Returns the empty Wav, so the caller's own checks on rate and channels report the failure.
  if (!f) return w;
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.format = info.format;
  // The buffer holds frames times channels, while the read below counts frames: one frame is a
  // sample for each channel.
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

// For writing, libsndfile needs rate, channels and format filled in before the open. The function
// must return void for ASSERT_NE, which leaves only this helper: the calling test goes on.
void write_float_wav(const fs::path& path, const std::vector<float>& samples, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // Counts in frames, so samples.size() should be a multiple of channels; a partial last frame is
  // not written.
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

// Names of the decoder's temporary files left in `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  // Looks at the folder itself and not below it. The leading dot hides nothing from
  // directory_iterator.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".pelko_decode_")) out.push_back(e.path().filename().string());
  return out;
}

// Gives the raw status of std::system, not the command's exit code, so only a comparison with 0 is
// meaningful. All output is thrown away.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// GoogleTest builds a new fixture for each test, so each has its own folder and source file and
// may cut or add files freely. A failed ASSERT in SetUp keeps the test body from running.
class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.file("source.wav");
    // Two seconds of stereo at 44.1 kHz: a different tone in each channel.
    ASSERT_EQ(sh("sox -n -r 44100 -c 2 -b 16 '" + source_.string() + "' synth 2 sine 440 sine 660 vol 0.5"), 0);
  }
  // Encodes the source into another format, chosen by the extension of the name unless the
  // arguments say -f. It returns a value, so it can only EXPECT: after a failed conversion the
  // path still comes back. Paths go into single quotes and must not contain one.
  fs::path make(const std::string& name, const std::string& ffmpeg_args) {
    const fs::path out = dir_.file(name);
    EXPECT_EQ(sh("ffmpeg -nostdin -v error -i '" + source_.string() + "' " + ffmpeg_args + " -y '" + out.string() + "'"), 0)
        << name;
    return out;
  }
  pelko::testing::TempDir dir_{"pelko-decoder"};
  fs::path source_;
};

TEST_F(Decoder, EveryFormatBecomesA16kMonoFloatWavOfTheRightLength) {
  ASSERT_TRUE(ffmpeg_path().has_value());
  struct Row {
    const char* name;
    const char* ffmpeg_args;  // nullptr: the stereo 44.1 kHz source itself
    double tolerance;         // seconds of codec padding allowed
  };
  // Lossless rows may be off by 0.001 s, which is 16 of the 32000 samples expected at 16 kHz;
  // lossy codecs pad the signal and get up to 0.1 s, or 1600 samples. The last row has an
  // upper-case extension, so the choice of decoder must ignore case.
  const Row rows[] = {
      {"source.wav", nullptr, 0.001},
      {"mono48k.wav", "-ac 1 -ar 48000 -c:a pcm_f32le", 0.001},
      {"audio.flac", "-c:a flac", 0.001},
      {"audio.mp3", "-c:a libmp3lame -b:a 128k", 0.1},
      {"audio.ogg", "-c:a libvorbis", 0.05},
      {"audio.m4a", "-c:a aac", 0.1},
      {"audio.webm", "-c:a libopus", 0.05},
      {"audio.mkv", "-c:a flac", 0.001},
      {"LOUD.WEBM", "-c:a libopus -f webm", 0.05},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path input = r.ffmpeg_args ? make(r.name, r.ffmpeg_args) : source_;
    const fs::path output = dir_.file(std::string(r.name) + ".prepared.wav");
    auto duration = prepare_audio_file_wav(input, output, nullptr);
    // The streamed message is evaluated only when the assertion fails, which is when duration does
    // hold an error.
    ASSERT_TRUE(duration) << duration.error().long_form();
    EXPECT_NEAR(*duration, 2.0, r.tolerance);
    const Wav w = read_wav(output);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 16000);
    EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // The duration returned must be that of the samples written, not one taken from the input's
    // header.
    EXPECT_DOUBLE_EQ(double(w.samples.size()) / 16000.0, *duration);
    // A NaN fails both comparisons, so this also proves that every sample is a number.
    EXPECT_TRUE(std::all_of(w.samples.begin(), w.samples.end(), [](float v) { return v >= -1.0f && v <= 1.0f; }));
    // Audio, not silence: the two tones mixed at half scale.
    EXPECT_GT(*std::max_element(w.samples.begin(), w.samples.end()), 0.2f);
    EXPECT_TRUE(leftovers(dir_.path()).empty());
  }
}

TEST_F(Decoder, FailuresLeaveNoTemporaryFile) {
  const fs::path webm = make("talk.WEBM", "-c:a libopus -f webm");
  // The last argument says that there is no FFmpeg, whatever is installed. The message repeats the
  // extension as the file has it, in upper case.
  auto missing = decode_audio_file(webm, {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("FFmpeg not found. FFmpeg is required to decode .WEBM files."))
      << missing.error().message();

  const fs::path broken = dir_.file("broken.m4a");
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the decoder opens it.
  std::ofstream(broken) << std::string(4096, 'x');
  auto failed = decode_audio_file(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("FFmpeg conversion failed with exit code: "))
      << failed.error().message();

  // A .wav name is not handed to FFmpeg, so bad content fails at the probe, with a different
  // message from the .m4a above.
  const fs::path not_audio = dir_.file("notes.wav");
  std::ofstream(not_audio) << "not audio at all";
  auto probe = decode_audio_file(not_audio);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().message().starts_with("Failed to probe audio format: ")) << probe.error().message();

  auto absent = prepare_audio_file_wav(dir_.file("absent.flac"), dir_.file("out.wav"), nullptr);
  ASSERT_FALSE(absent);
  // The preparation wraps the decoder's error: the outer message names the step and the file, the
  // cause says what went wrong.
  EXPECT_EQ(absent.error().message(), "decode " + dir_.file("absent.flac").string());
  EXPECT_TRUE(absent.error().cause()->message().starts_with("Failed to open audio file '"));

  // One check after all four failures, since they share the folder.
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

TEST_F(Decoder, AReadErrorInTheMiddleIsAnErrorNotAShorterFile) {
  // A FLAC file cut in the middle of its audio.
  const fs::path flac = make("cut.flac", "-c:a flac");
  const auto size = fs::file_size(flac);
  // The header at the front survives the cut and still announces the full length.
  fs::resize_file(flac, size / 2);
  auto cut = decode_audio_file(flac);
  ASSERT_FALSE(cut) << "decoded " << cut->samples.size() << " samples";
  EXPECT_TRUE(cut.error().message().starts_with("Failed to read audio data")) << cut.error().message();

  // A WAV file whose data stops before its header says it does.
  const fs::path wav = dir_.file("cut.wav");
  fs::copy_file(source_, wav);
  // Takes off 44100 bytes: at 4 bytes per 16-bit stereo frame that is 11025 whole frames, a
  // quarter of a second.
  fs::resize_file(wav, fs::file_size(wav) - 44100);
  auto short_wav = decode_audio_file(wav);
  ASSERT_FALSE(short_wav) << "decoded " << short_wav->samples.size() << " samples";
  EXPECT_TRUE(short_wav.error().message().starts_with("Failed to read audio data")) << short_wav.error().message();
}

TEST(PreparedAudio, RangeIsCheckedBeforeResampling) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rate is already 16 kHz, so only the range check changes values. Non-finite samples become
  // 0 and the rest is divided by the largest finite magnitude, here 2.0: 0.5 gives 0.25 and -1.0
  // gives -0.5. One loud sample thus lowers the whole signal.
  DecodedAudio audio{{0.5f, 2.0f, -1.0f, nan, inf, -0.25f}, 16000, 1, 0.0};
  EXPECT_EQ(resample_parallel_chunked(audio, nullptr), (std::vector<float>{0.25f, 1.0f, -0.5f, 0.0f, 0.0f, -0.125f}));
  // Stereo frames are averaged first.
  DecodedAudio stereo{{0.5f, 0.25f, -1.0f, -0.5f}, 16000, 2, 0.0};
  // (0.5 + 0.25) / 2 = 0.375 and (-1.0 - 0.5) / 2 = -0.75; neither exceeds 1, so nothing is
  // scaled.
  EXPECT_EQ(resample_parallel_chunked(stereo, nullptr), (std::vector<float>{0.375f, -0.75f}));
}

TEST(PreparedAudio, TenSecondsAt16kGiveExactlyTenSeconds) {
  pelko::testing::TempDir dir("pelko-decoder");
  std::vector<float> samples(160000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * float(i));
  write_float_wav(dir.file("in.wav"), samples, 16000, 1);
  auto duration = prepare_audio_file_wav(dir.file("in.wav"), dir.file("out.wav"), nullptr);
  ASSERT_TRUE(duration) << duration.error().long_form();
  EXPECT_EQ(*duration, 10.0);
  // Exact equality holds because nothing has to be done to this input: it is mono, at 16 kHz,
  // stored as float and peaks at 0.3.
  EXPECT_EQ(read_wav(dir.file("out.wav")).samples, samples);
}

// Above 14.4 M mono samples the signal is resampled in parallel chunks; the
// joined result must be the single pass's, sample for sample: nothing
// duplicated or lost at the seams, and no cold filter start inside the signal.
TEST(PreparedAudio, ChunkedResamplingMatchesASinglePass) {
  // One sample above the limit, or just over 300 s at 48 kHz.
  const std::size_t n = 14'400'001;
  DecodedAudio audio;
  audio.sample_rate = 48000;
  audio.channels = 1;
  audio.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000.0;
    // A rising tone, 200 Hz at the start and about 12.2 kHz at the end, so a sample shifted at a
    // seam cannot hide behind a repeating wave. The phase reaches some 11.7 million radians, where
    // a float moves in steps of 1, hence the double. The peak of 0.4 keeps the range check from
    // scaling one result and not the other.
    audio.samples[i] = float(0.4 * std::sin(2 * std::numbers::pi * (200.0 + 20.0 * t) * t));
  }
  // The call below gets a bare pointer, so the pool has to live until it returns.
  const auto pool = make_resampling_pool();
  const auto chunked = resample_parallel_chunked(audio, pool.get());
  const auto single = resample_audio(audio.samples, 48000, 16000);
  // Must stop the test on a mismatch, because the loop indexes both vectors by the size of one.
  // The 14400001 samples divided by 3 give 4800000.33, rounded up to 4800001.
  ASSERT_EQ(chunked.size(), single.size());
  ASSERT_EQ(chunked.size(), 4'800'001u);
  float worst = 0;
  std::size_t where = 0;
  for (std::size_t i = 0; i < single.size(); ++i) {
    const float d = std::fabs(chunked[i] - single[i]);
    // Keeps the largest difference and its place, so a bad seam gives one failure with a position
    // instead of one for each sample.
    if (d > worst) worst = d, where = i;
  }
  EXPECT_LT(worst, 1e-5f) << "at output sample " << where;
}

}  // namespace
}  // namespace pelko::audio
