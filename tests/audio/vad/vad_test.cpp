// Voice-activity detection: the speech state machine on injected
// probabilities, the 16 kHz conversion and framing, flushes, failures, and
// the embedded Silero model on synthesised speech and on an hour of silence.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/vad/silero_model.hpp"
#include "audio/vad/vad.hpp"
#include "support/temp_dir.hpp"

namespace pelko::audio::vad {
namespace {

// Answers the listed probabilities in order, then `rest`; fails on the frames
// listed in `fail_at` (0-based call numbers).
class ScriptedModel : public SpeechModel {
 public:
  // The session takes ownership of the model, so a test cannot ask it for its count later. It
  // passes a pointer to its own counter instead, which must outlive the model.
  ScriptedModel(std::vector<float> script, float rest = 0.0f, std::vector<std::size_t> fail_at = {},
                std::size_t* calls = nullptr)
      : script_(std::move(script)), rest_(rest), fail_at_(std::move(fail_at)), calls_(calls) {}
  Result<float> predict(std::span<const float> frame) override {
    // 480 samples are 30 ms at 16 kHz. Checking here covers each frame in every test that uses
    // this model, whatever block sizes were fed in.
    EXPECT_EQ(frame.size(), 480u);
    // The counter advances before the failure check, so a failing call uses up its number and the
    // next frame gets the following answer.
    const std::size_t n = count_++;
    if (calls_) *calls_ = count_;
    if (std::find(fail_at_.begin(), fail_at_.end(), n) != fail_at_.end()) return fail("model exploded");
    return n < script_.size() ? script_[n] : rest_;
  }

 private:
  std::vector<float> script_;
  float rest_;
  std::vector<std::size_t> fail_at_;
  std::size_t* calls_;
  std::size_t count_ = 0;
};

std::vector<float> repeat(float p, std::size_t n) { return std::vector<float>(n, p); }
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the session frame by frame and returns (frame index, event).
std::vector<std::pair<std::size_t, VoiceActivityEvent>> run_session(const std::vector<float>& script,
                                                                    std::size_t frames) {
  // Non-fatal checks are used because a fatal assertion needs a function that returns void.
  auto session = VoiceActivitySession::create({}, std::make_unique<ScriptedModel>(script));
  EXPECT_TRUE(session);
  std::vector<std::pair<std::size_t, VoiceActivityEvent>> events;
  // The scripted model ignores the samples; only the length of the frame matters.
  const std::vector<float> frame(480, 0.01f);
  for (std::size_t i = 0; i < frames; ++i) {
    auto r = session->process(frame);
    EXPECT_TRUE(r);
    // With one frame per call, the loop index is the frame that raised the event.
    for (auto& e : *r) events.emplace_back(i, std::move(e));
  }
  return events;
}

TEST(VoiceActivitySession, SpeechStateMachine) {
  struct Row {
    std::string name;
    std::vector<float> script;
    std::size_t frames;
    // (frame, start_ms) of SpeechStarted; (frame, start_ms, end_ms) of SpeechEnded.
    std::vector<std::pair<std::size_t, std::uint64_t>> starts;
    std::vector<std::tuple<std::size_t, std::uint64_t, std::uint64_t>> ends;
  };
  // Frames are 30 ms long. Ten loud frames from frame 20 begin at 600 ms, are reported on frame 29
  // and start at 600 - 300 = 300 ms; at the very beginning the pad is cut off at 0. A probability
  // of 0.4 breaks a run of silent frames without counting as speech. In the last row the end is
  // 300 + 400 = 700 ms, although 720 ms have been processed by then.
  const std::vector<Row> rows = {
      {"eight loud frames then one quiet: nothing", concat({repeat(0.9f, 8), {0.2f}}), 30, {}, {}},
      {"ten loud frames at the start: started on the tenth, at 0", repeat(0.9f, 10), 12, {{9, 0}}, {}},
      {"ten loud frames from 600 ms: start padded by 300 ms", concat({repeat(0.0f, 20), repeat(0.9f, 10)}), 32,
       {{29, 300}}, {}},
      {"mid-range frames neither start nor end speech", concat({repeat(0.4f, 20)}), 20, {}, {}},
      {"thirteen silent frames and a 0.4 keep it open",
       concat({repeat(0.9f, 10), repeat(0.1f, 13), {0.4f}, repeat(0.1f, 13), {0.9f}}), 40, {{9, 0}}, {}},
      // Silence starts at frame 10 (300 ms); the 14th silent frame (index 23) ends it.
      {"fourteen silent frames end it on the fourteenth", concat({repeat(0.9f, 10), repeat(0.1f, 14)}), 30,
       {{9, 0}}, {{23, 0, 700}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto events = run_session(row.script, row.frames);
    std::vector<std::pair<std::size_t, std::uint64_t>> starts;
    std::vector<std::tuple<std::size_t, std::uint64_t, std::uint64_t>> ends;
    for (auto& [frame, e] : events) {
      if (auto* s = std::get_if<SpeechStarted>(&e)) starts.emplace_back(frame, s->start_ms);
      if (auto* x = std::get_if<SpeechEnded>(&e)) {
        ends.emplace_back(frame, x->start_ms, x->end_ms);
        // 16 samples per millisecond at 16 kHz: a segment from 0 to 700 ms must hold 11200
        // samples, so the times and the audio cannot drift apart.
        EXPECT_EQ(x->samples.size(), (x->end_ms - x->start_ms) * 16);
      }
    }
    // Whole lists are compared, so a surplus event fails as well as a missing or misplaced one.
    EXPECT_EQ(starts, row.starts);
    EXPECT_EQ(ends, row.ends);
  }
}

TEST(VoiceActivitySession, RefusesOtherRates) {
  VoiceActivityConfig config;
  config.sample_rate = 44100;
  // The rate is refused when the session is created, before any audio reaches it.
  auto s = VoiceActivitySession::create(config, std::make_unique<ScriptedModel>(std::vector<float>{}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Unsupported sample rate, use 8000 or 16000!");
}

// Long silence and long silence after speech keep no more than the pad and a
// second of slack.
TEST(VoiceActivitySession, SilenceKeepsMemoryFlat) {
  // The script gives three seconds of silence, then one stretch of speech and its end; after that
  // the model answers 0. The buffer is thus tested both before the first speech and after a closed
  // segment.
  auto session = VoiceActivitySession::create(
      {}, std::make_unique<ScriptedModel>(concat({repeat(0.0f, 100), repeat(0.9f, 20), repeat(0.1f, 20)})));
  ASSERT_TRUE(session);
  // 9600 samples are 600 ms, or 20 frames in one call.
  const std::vector<float> window(9600, 0.0f);
  std::size_t largest = 0;
  for (int i = 0; i < 2000; ++i) {  // 20 minutes
    ASSERT_TRUE(session->process(window));
    largest = std::max(largest, session->retained_samples());
  }
  // One second of slack, the 300 ms pad (4800), one frame (480) and one input window (9600) make
  // 30880 samples, a bound that does not depend on how long the silence lasts.
  EXPECT_LE(largest, 16000u + 4800u + 480u + 9600u);
}

TEST(VadProcessor, ConvertsAndFrames) {
  std::size_t calls = 0;
  auto vad = VadProcessor::create(48000, 400, std::make_unique<ScriptedModel>(std::vector<float>{}, 0.0f,
                                                                               std::vector<std::size_t>{}, &calls));
  ASSERT_TRUE(vad);
  EXPECT_EQ(downsample_to_16k(std::vector<float>(28800, 0.5f), 48000).size(), 9600u);
  auto out = vad->process(std::vector<float>(28800, 0.0f));
  EXPECT_FALSE(out.error);
  // 28800 samples at 48 kHz become 9600 at 16 kHz, which is exactly 20 frames with nothing left
  // over.
  EXPECT_EQ(calls, 20u);
  EXPECT_EQ(vad->buffered_samples(), 0u);

  auto direct = VadProcessor::create(16000, 400, std::make_unique<ScriptedModel>(std::vector<float>{}));
  ASSERT_TRUE(direct);
  direct->process(std::vector<float>(1000, 0.0f));
  // 1000 samples hold two frames of 480; the other 40 stay queued for the next call.
  EXPECT_EQ(direct->buffered_samples(), 40u);
}

TEST(VadProcessor, DownsamplingSmoothsThenInterpolates) {
  // 0..11 at 48 kHz: smoothed means at the ends use fewer samples.
  std::vector<float> ramp(12);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  // Every third position is read after smoothing. On a straight ramp a centred mean equals its
  // middle value, so positions 3, 6 and 9 are unchanged and only the clipped window at position 0
  // shows the smoothing.
  const auto out = downsample_to_16k(ramp, 48000);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // mean of 0, 1, 2
  EXPECT_FLOAT_EQ(out[1], 3.0f);
  EXPECT_FLOAT_EQ(out[2], 6.0f);
  EXPECT_FLOAT_EQ(out[3], 9.0f);
  // 44.1 kHz: positions fall between samples.
  EXPECT_EQ(downsample_to_16k(std::vector<float>(441, 0.0f), 44100).size(), 160u);
}

TEST(VadProcessor, FlushRunsTheRestAndForcesOpenSpeech) {
  std::size_t calls = 0;
  auto vad = VadProcessor::create(16000, 400, std::make_unique<ScriptedModel>(repeat(0.9f, 40), 0.9f,
                                                                               std::vector<std::size_t>{}, &calls));
  ASSERT_TRUE(vad);
  // Twenty whole frames and 100 samples more, all loud. Speech has started but not ended, so no
  // segment is returned yet.
  EXPECT_TRUE(vad->process(std::vector<float>(480 * 20 + 100, 0.2f)).segments.empty());
  EXPECT_EQ(calls, 20u);
  // Flushing first fills the remaining 100 samples up to a frame with 380 zeros and runs the model
  // on it, then closes the speech that is still open.
  auto flushed = vad->flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(calls, 21u) << "one zero-padded frame";
  ASSERT_EQ(flushed->size(), 1u);
  const auto& s = flushed->front();
  // Speech cut off by a flush carries 0.8, while speech ended by silence carries 0.9. The value
  // tells how the segment was closed and is not the model's probability.
  EXPECT_FLOAT_EQ(s.confidence, 0.8f);
  // Started on frame 9 (accumulation begins there), ends after 21 frames.
  EXPECT_DOUBLE_EQ(s.start_ms, 270.0);
  // 21 frames of 30 ms. The zero padding counts as time, since the real input ends at 606.25 ms.
  EXPECT_DOUBLE_EQ(s.end_ms, 630.0);
  // Frames 9 to 20 are twelve frames, or 360 ms, which agrees with 630 - 270.
  EXPECT_EQ(s.samples.size(), 12u * 480u);
  EXPECT_TRUE(vad->flush()->empty()) << "nothing open, nothing queued";
}

TEST(VadProcessor, FlushWithoutSpeechReturnsNothing) {
  auto vad = VadProcessor::create(48000, 400, std::make_unique<ScriptedModel>(std::vector<float>{}));
  ASSERT_TRUE(vad);
  // At 16 kHz this is about a third of a second short of nothing more than one frame, so the
  // padded remainder is all that the flush has to run.
  vad->process(std::vector<float>(1000, 0.0f));
  auto flushed = vad->flush();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->empty());
}

TEST(VadProcessor, SegmentsFinishedBeforeAFailureAreReturned) {
  // Speech ends on frame 23; frame 25 fails; frame 26 on runs again next call.
  auto vad = VadProcessor::create(16000, 400, std::make_unique<ScriptedModel>(
                                                  concat({repeat(0.9f, 10), repeat(0.1f, 14)}), 0.0f,
                                                  std::vector<std::size_t>{25}));
  ASSERT_TRUE(vad);
  auto out = vad->process(std::vector<float>(480 * 30, 0.1f));
  // Error and segments come back together in one result, so a caller has to read the segments even
  // when an error is set.
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->long_form(), "VAD processing failed: model exploded");
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_FLOAT_EQ(out.segments[0].confidence, 0.9f);
  EXPECT_DOUBLE_EQ(out.segments[0].end_ms, 700.0);
  // Calls 0 to 25 used up 26 of the 30 frames. The frame that failed is dropped and not tried
  // again.
  EXPECT_EQ(vad->buffered_samples(), 4u * 480u) << "the frames after the failed one wait for the next call";
  // Empty input is enough to run the queued frames; the model answers calls 26 to 29 without
  // failing.
  EXPECT_FALSE(vad->process({}).error);
  EXPECT_EQ(vad->buffered_samples(), 0u);
}

// --- the real model ----------------------------------------------------------

std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // The integer division drops trailing bytes that do not make up a whole float, and the copy
  // below uses the same rounded size.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of the label. The conversion skips the blanks
    // before it and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Returned when the status file cannot be read or has no such line.
  return -1;
}

TEST(SileroModel, IsEmbeddedAndLoadsFromMemory) {
  // Pins the exact byte count, so replacing the embedded model also means changing this number.
  EXPECT_EQ(embedded_silero_model().size(), 1807522u);
  auto model = load_silero_model();
  ASSERT_TRUE(model) << model.error();
  auto silence = (*model)->predict(std::vector<float>(480, 0.0f));
  ASSERT_TRUE(silence) << silence.error();
  EXPECT_LT(*silence, 0.35f);
}

TEST(SileroModel, SynthesisedSpeechBetweenSilencesIsOnePaddedSegment) {
  testing::TempDir dir;
  const auto wav = dir.file("speech.wav"), raw = dir.file("speech.f32");
  ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() +
                         "' 'The quarterly budget review will start at ten tomorrow morning in the large room.'")
                            .c_str()),
            0);
  // Two seconds of silence before, three after, at the pipeline's 48 kHz.
  ASSERT_EQ(std::system(("sox '" + wav.string() + "' -r 48000 -c 1 -e floating-point -b 32 -t raw '" +
                         raw.string() + "' pad 2 3")
                            .c_str()),
            0);
  const auto audio = read_f32(raw);
  // The padding alone is five seconds, so this demands more than one second of actual speech.
  ASSERT_GT(audio.size(), 48000u * 6);
  auto vad = VadProcessor::create(48000, 400);
  ASSERT_TRUE(vad) << vad.error();
  std::vector<SpeechSegment> segments;
  for (std::size_t at = 0; at < audio.size(); at += 28800) {
    // Windows of 600 ms as in the pipeline; the minimum shortens the last one, which would
    // otherwise reach past the end of the audio.
    auto out = vad->process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(28800, audio.size() - at)));
    ASSERT_FALSE(out.error) << *out.error;
    for (auto& s : out.segments) segments.push_back(std::move(s));
  }
  auto rest = vad->flush();
  ASSERT_TRUE(rest);
  // Segments from the flush are added to the same list, so a piece of speech split off at the end
  // would break the count of one.
  for (auto& s : *rest) segments.push_back(std::move(s));
  ASSERT_EQ(segments.size(), 1u);
  const auto& s = segments.front();
  EXPECT_FLOAT_EQ(s.confidence, 0.9f) << "closed by the silence, not by the flush";
  // The speech begins at 2000 ms: the segment starts up to the 300 ms pad
  // before it, and ends after the speech with the 400 ms pad.
  const double speech_ms = static_cast<double>(audio.size()) / 48.0 - 5000.0;
  EXPECT_GE(s.start_ms, 1600.0);
  EXPECT_LE(s.start_ms, 2000.0);
  EXPECT_GE(s.end_ms, 2000.0 + speech_ms);
  // Allows up to a second after the end of the file, which has to cover the end pad and the time
  // the model needs to settle on silence.
  EXPECT_LE(s.end_ms, 2000.0 + speech_ms + 1000.0);
  EXPECT_EQ(s.samples.size(), static_cast<std::size_t>((s.end_ms - s.start_ms) * 16.0));
}

TEST(SileroModel, AnHourOfSilenceKeepsMemoryFlat) {
  auto vad = VadProcessor::create(48000, 400);
  ASSERT_TRUE(vad) << vad.error();
  std::vector<float> window(28800);
  std::uint32_t noise = 1;
  for (auto& v : window) {  // faint noise, as a quiet room gives
    // Unsigned arithmetic wraps around by definition, and the fixed starting value gives the same
    // noise in each run.
    noise = noise * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2 to the power of 24 and
    // centring gives values within 0.0005 of zero.
    v = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 1e-3f;
  }
  // Multiplying before dividing keeps the integer result exact: 36000 / 6 = 6000 windows.
  const int windows = 3600 * 10 / 6;  // one hour of 600 ms windows
  long rss_after_warmup = 0;
  std::size_t largest_retained = 0;
  for (int i = 0; i < windows; ++i) {
    auto out = vad->process(window);
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_TRUE(out.segments.empty());
    largest_retained = std::max(largest_retained, vad->session().retained_samples());
    // The baseline is taken after 101 windows, about one minute, so that memory allocated once at
    // the start does not count as growth.
    if (i == 100) rss_after_warmup = rss_kib();
  }
  const long growth_kib = rss_kib() - rss_after_warmup;
  RecordProperty("rss_growth_kib", static_cast<int>(growth_kib));
  EXPECT_LE(largest_retained, 2u * 16000u) << "retained audio stays under two seconds";
  EXPECT_EQ(vad->accumulated_speech(), 0u);
  // Keeping the whole hour at 16 kHz would take about 230 MB as floats, so a limit of 2 MiB
  // reveals even a small share of retained audio.
  EXPECT_LT(growth_kib, 2048) << "resident memory grew by " << growth_kib << " KiB over the hour";
}

}  // namespace
}  // namespace pelko::audio::vad
