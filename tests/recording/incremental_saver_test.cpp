// A recording's audio through the real FFmpeg: encoding samples fed through a
// pipe, 30-second checkpoints, the lossless join into audio.mp4 (its length
// as ffprobe reads it), a checkpoint encode killed half way, FFmpeg programs
// that fail, talk a lot or stop reading, and the lookup beside the executable.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/encode.hpp"
#include "audio/ffmpeg.hpp"
#include "recording/checkpoint_stream.hpp"
#include "recording/incremental_saver.hpp"
#include "platform/process/run.hpp"
#include "support/own_children.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChunk = 28800;  // the pipeline's 600 ms windows

std::vector<float> tone(std::size_t n, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * float(i + offset) / float(kRate));
  return v;
}

// A checkpoint of 30 seconds holds a whole number of AAC frames: 1407 of 1024 samples.
constexpr std::size_t kCheckpoint = 1407 * 1024;

// Waits until FFmpeg has completed `count` checkpoints (it completes one once
// audio past its end has come in).
bool checkpoints_reach(IncrementalAudioSaver& saver, std::uint32_t count) {
  return test::eventually(
      [&] {
        (void)saver.take_checkpoints();
        return saver.checkpoint_count() >= count;
      },
      std::chrono::seconds(60));
}

// The checkpoints by their names (FFmpeg's files under way are not).
std::vector<std::string> checkpoints_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("audio_chunk_")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Feeds `samples` in pipeline-sized chunks; every add must succeed.
void feed(IncrementalAudioSaver& saver, std::size_t samples) {
  for (std::size_t done = 0; done < samples; done += kChunk)
    ASSERT_TRUE(saver.add_samples(tone(std::min(kChunk, samples - done), done)));
}

struct Probe {
  std::string codec, profile;
  int sample_rate = 0, channels = 0;
  double duration = -1.0;
};

Probe probe(const fs::path& file) {
  auto out = process::run(process::Command("ffprobe").args(
      {"-v", "error", "-show_entries", "format=duration:stream=codec_name,profile,sample_rate,channels", "-of",
       "default=noprint_wrappers=1", file.string()}));
  Probe p;
  if (!out || !out->success()) return p;
  std::istringstream lines(out->stdout_data);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    const auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "profile") p.profile = value;
    if (key == "sample_rate") p.sample_rate = std::stoi(value);
    if (key == "channels") p.channels = std::stoi(value);
    if (key == "duration") p.duration = std::stod(value);
  }
  return p;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An executable script standing in for FFmpeg.
fs::path script(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  const auto path = dir / "ffmpeg";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class Saver : public ::testing::Test {
 protected:
  fs::path meeting(const std::string& name) {
    const auto folder = dir_.path() / name;
    fs::create_directories(folder / ".checkpoints");
    return folder;
  }
  pelko::testing::TempDir dir_{"pelko-saver"};
};

TEST_F(Saver, RecordingsBecomeOnePlayableFileOfTheirLength) {
  ASSERT_TRUE(audio::ffmpeg_path()) << "the build links ffmpeg beside the test program";
  struct Row {
    std::string folder;
    std::size_t samples;
    std::uint32_t checkpoints_before_stop;
  };
  const std::vector<Row> rows = {
      {"Short call_2026-12-17_01-00", 12 * kRate + 345, 0},
      {"Planning_2026-12-17_01-01", 65 * kRate, 2},  // two during the recording, the third at stop
      {"Bob's 'quick' sync_2026-12-17_01-02", 31 * kRate, 1},
      {"100% review_2026-12-17_01-04", 31 * kRate, 1},  // FFmpeg's file names never see the folder's
      // The second checkpoint ends with the audio: FFmpeg completes it at stop.
      {"Exactly two checkpoints_2026-12-17_01-03", 2 * kCheckpoint, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const auto folder = meeting(row.folder);
    auto saver = IncrementalAudioSaver::create(folder, kRate);
    ASSERT_TRUE(saver) << saver.error();
    feed(*saver, row.samples);
    EXPECT_TRUE(checkpoints_reach(*saver, row.checkpoints_before_stop));
    EXPECT_EQ(saver->checkpoint_count(), row.checkpoints_before_stop);

    auto final_path = saver->finalize();
    ASSERT_TRUE(final_path) << final_path.error();
    EXPECT_EQ(*final_path, folder / "audio.mp4");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"audio.mp4"});  // checkpoints gone
    const auto p = probe(*final_path);
    EXPECT_EQ(p.codec, "aac");
    EXPECT_EQ(p.profile, "LC");
    EXPECT_EQ(p.sample_rate, 48000);
    EXPECT_EQ(p.channels, 1);
    EXPECT_NEAR(p.duration, double(row.samples) / kRate, 0.050);
  }
}

TEST_F(Saver, CheckpointsAreCompletedEveryThirtySecondsOfAudioByOneFfmpeg) {
  const auto folder = meeting("Checkpoints_2026-12-17_02-00");
  // Counts its runs; FFmpeg otherwise.
  const auto fake = script(dir_.path() / "bin", "echo run >> \"$0.runs\"\nexec /usr/bin/ffmpeg \"$@\"");
  auto saver = IncrementalAudioSaver::create(folder, kRate, fake);
  ASSERT_TRUE(saver);
  feed(*saver, 30 * kRate - kChunk);
  EXPECT_EQ(saver->checkpoint_count(), 0u);
  EXPECT_TRUE(checkpoints_in(folder / ".checkpoints").empty());
  // A checkpoint ends on the AAC frame after 30 s; what follows goes into the next.
  feed(*saver, 2 * kChunk);
  ASSERT_TRUE(checkpoints_reach(*saver, 1));
  EXPECT_EQ(saver->checkpoint_count(), 1u);
  EXPECT_EQ(saver->checkpointed_samples(), kCheckpoint);
  EXPECT_EQ(saver->pending_samples(), 30 * kRate + kChunk - kCheckpoint);
  EXPECT_EQ(checkpoints_in(folder / ".checkpoints"), std::vector<std::string>{"audio_chunk_000.mp4"});
  // A finished checkpoint is playable on its own (what a crash leaves behind).
  EXPECT_NEAR(probe(folder / ".checkpoints" / "audio_chunk_000.mp4").duration, double(kCheckpoint) / kRate, 0.002);

  feed(*saver, 62 * kRate);
  ASSERT_TRUE(checkpoints_reach(*saver, 3));
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, double(30 * kRate + kChunk + 62 * kRate) / kRate, 0.050);
  std::ifstream runs(fake.string() + ".runs");
  const auto started = std::count(std::istreambuf_iterator<char>(runs), std::istreambuf_iterator<char>(), '\n');
  EXPECT_EQ(started, 2) << "one FFmpeg for the four checkpoints, one for the join";
}

TEST_F(Saver, AnFfmpegKilledHalfWayIsFollowedByAGoodCheckpointAndACompleteFile) {
  // The first run is an FFmpeg that reads its input at playback speed and is
  // killed after half a second, with the script around it; later runs are
  // the real FFmpeg.
  const auto fake = script(dir_.path() / "bin",
                           "if [ ! -e \"$0.used\" ]; then\n"
                           "  : > \"$0.used\"\n"
                           "  exec 3<&0\n"
                           "  /usr/bin/ffmpeg -re \"$@\" <&3 &\n"
                           "  sleep 0.5\n"
                           "  kill -9 $!\n"
                           "  kill -9 $$\n"
                           "fi\n"
                           "exec /usr/bin/ffmpeg \"$@\"");
  const auto folder = meeting("Interrupted_2026-12-17_02-10");
  auto saver = IncrementalAudioSaver::create(folder, kRate, fake, kCheckpointInterval, {.retry_delay = {}});
  ASSERT_TRUE(saver);

  // More than the pipe holds: the write waits on the slow FFmpeg until it is killed.
  ASSERT_FALSE(saver->add_samples(tone(4 * kChunk)));
  EXPECT_TRUE(fs::exists(fake.string() + ".used"));
  EXPECT_EQ(saver->checkpoint_count(), 0u);
  EXPECT_EQ(saver->pending_samples(), 4 * kChunk);  // nothing lost
  EXPECT_TRUE(names_in(folder / ".checkpoints").empty()) << "a half-written file stayed behind";

  // The next FFmpeg takes all of it, and what comes after.
  std::size_t fed = 4 * kChunk;
  for (; fed < 32 * kRate; fed += kChunk) ASSERT_TRUE(saver->add_samples(tone(kChunk, fed)));
  ASSERT_TRUE(checkpoints_reach(*saver, 1));
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, double(fed) / kRate, 0.050);
}

// The application ends at some moment and its FFmpeg goes with it (killed):
// the next start finds every checkpoint FFmpeg completed, whether or not it
// was put in place under its name yet, and joins them.
TEST_F(Saver, AnEndAtAnyMomentLeavesEveryCompletedCheckpointForTheNextStart) {
  // FFmpeg, but nothing it says about its checkpoints reaches the saver.
  const auto unheard = script(dir_.path() / "bin", "/usr/bin/ffmpeg \"$@\" | { sleep 613; cat; }");
  struct Row {
    std::string folder;
    std::optional<fs::path> ffmpeg;
    std::size_t samples;
    std::uint32_t placed;  // checkpoints under their names before the end
  };
  const std::vector<Row> rows = {
      {"Before any_2026-12-17_02-40", audio::ffmpeg_path(), 20 * kRate, 0},
      {"Two placed_2026-12-17_02-41", audio::ffmpeg_path(), 65 * kRate, 2},
      {"Two unplaced_2026-12-17_02-42", unheard, 65 * kRate, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const auto folder = meeting(row.folder);
    const auto dir = folder / ".checkpoints";
    std::uint32_t completed = 0;
    {
      auto saver = IncrementalAudioSaver::create(folder, kRate, row.ffmpeg);
      ASSERT_TRUE(saver);
      feed(*saver, row.samples);
      completed = std::uint32_t(row.samples / kCheckpoint);
      if (row.placed > 0) {
        ASSERT_TRUE(checkpoints_reach(*saver, row.placed));
      }
      // FFmpeg has opened the file after the last one it completed.
      ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / CheckpointStream::temp_name(completed)); },
                                   std::chrono::seconds(60)));
      EXPECT_EQ(saver->checkpoint_count(), row.placed);
    }  // the end: FFmpeg is killed with the saver
    EXPECT_EQ(pelko::testing::own_descendants("sleep 613"), std::vector<pid_t>{}) << "FFmpeg went with the saver";

    auto next = IncrementalAudioSaver::resume(folder, kRate, audio::ffmpeg_path());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->checkpoint_count(), completed);
    auto final_path = next->finalize();
    if (completed == 0) {
      ASSERT_FALSE(final_path);
      EXPECT_EQ(final_path.error().message(), "No audio checkpoints to merge - recording may have failed");
      continue;
    }
    ASSERT_TRUE(final_path) << final_path.error();
    EXPECT_NEAR(probe(*final_path).duration, double(completed * kCheckpoint) / kRate, 0.050);
  }
}

// After a kill the application's FFmpeg lives on for a moment and finishes
// the checkpoint it was writing: a start in that moment waits for the file
// to be finished instead of giving its audio up.
TEST_F(Saver, AStartWhileTheLastFfmpegStillFinishesItsCheckpointKeepsIt) {
  const auto folder = meeting("Still finishing_2026-12-17_02-43");
  const auto whole = dir_.path() / "whole.mp4";
  ASSERT_TRUE(encode_audio_ffmpeg(tone(5 * kRate), kRate, 1, whole, audio::ffmpeg_path()));
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 1000u);
  // The file under way holds half of it; the rest comes in five pieces, a
  // moment apart, as an FFmpeg writing its last frames and its index.
  const auto tail = folder / ".checkpoints" / CheckpointStream::temp_name(0);
  const std::size_t half = bytes.size() / 2;
  {
    std::ofstream(tail, std::ios::binary) << bytes.substr(0, half);
  }
  std::jthread finishing([&] {
    const std::size_t piece = (bytes.size() - half + 4) / 5;
    for (std::size_t at = half; at < bytes.size(); at += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(tail, std::ios::binary | std::ios::app) << bytes.substr(at, piece);
    }
  });

  // Pieces a moment apart count as a file still being written even when a
  // busy machine holds the writer back a while.
  auto next = IncrementalAudioSaver::resume(folder, kRate, audio::ffmpeg_path(), {.tail_settle = test::scaled(5s)});
  ASSERT_TRUE(next) << next.error();
  finishing.join();
  EXPECT_EQ(next->checkpoint_count(), 1u);
  auto final_path = next->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, 5.0, 0.050);
}

TEST_F(Saver, AnFfmpegThatStopsReadingIsKilledAtItsLimitAndItsAudioGoesIntoTheNextCheckpoint) {
  // The first run takes nothing and never ends; later runs are the real FFmpeg.
  const auto fake = script(dir_.path() / "bin",
                           "if [ ! -e \"$0.used\" ]; then : > \"$0.used\"; exec sleep 619; fi\n"
                           "exec /usr/bin/ffmpeg \"$@\"");
  const auto folder = meeting("Stalled_2026-12-17_02-15");
  auto saver = IncrementalAudioSaver::create(folder, kRate, fake, std::chrono::seconds(2),
                                             {.encode_limit = std::chrono::seconds(8), .retry_delay = {}});
  ASSERT_TRUE(saver);
  std::size_t fed = 0;
  auto add = [&](std::size_t n) {
    auto r = saver->add_samples(tone(n, fed));
    fed += n;
    return r;
  };
  auto stalled = add(kChunk);  // more than the pipe holds, into the stalled run
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::Timeout);
  EXPECT_TRUE(saver->failing());
  EXPECT_EQ(saver->pending_samples(), fed);
  EXPECT_EQ(pelko::testing::own_descendants("sleep 619"), std::vector<pid_t>{}) << "the stalled FFmpeg was killed";

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(add(kChunk));  // the retry holds all of it
  ASSERT_TRUE(checkpoints_reach(*saver, 1));
  EXPECT_FALSE(saver->failing());
  ASSERT_TRUE(add(kRate));
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, double(fed) / kRate, 0.050);
}

// An FFmpeg that takes the audio but completes no checkpoint is as stuck as
// one that takes nothing: it is told after the slow limit and killed at its
// limit, and its audio goes into the next FFmpeg's checkpoints.
TEST_F(Saver, AnFfmpegThatTakesTheAudioButWritesNothingIsToldThenKilled) {
  const auto fake = script(dir_.path() / "bin",
                           "if [ ! -e \"$0.used\" ]; then : > \"$0.used\"; exec cat > /dev/null; fi\n"
                           "exec /usr/bin/ffmpeg \"$@\"");
  const auto folder = meeting("Silent_2026-12-17_02-16");
  auto saver = IncrementalAudioSaver::create(
      folder, kRate, fake, std::chrono::milliseconds(600),
      {.encode_limit = std::chrono::seconds(3), .retry_delay = {}, .slow_encode = std::chrono::milliseconds(500)});
  ASSERT_TRUE(saver);
  std::atomic<int> told{0};
  saver->set_slow_encode_listener([&] { ++told; });
  std::size_t fed = 0;
  Status last;
  ASSERT_TRUE(test::eventually(
      [&] {
        last = saver->add_samples(tone(kChunk, fed));
        fed += kChunk;
        return !last;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)));
  EXPECT_EQ(last.error().kind(), ErrorKind::Timeout) << last.error();
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(saver->pending_samples(), fed);
  EXPECT_EQ(saver->checkpoint_count(), 0u);
  ASSERT_TRUE(saver->add_samples(tone(kChunk, fed)));
  fed += kChunk;
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, double(fed) / kRate, 0.050);
}

TEST_F(Saver, FailingCheckpointsBackOffAndTheirAudioWaitsOnDiskNotInMemory) {
  // Counts its runs and fails until told to be FFmpeg.
  const auto fake = script(dir_.path() / "bin",
                           "echo run >> \"$0.runs\"\n"
                           "[ -e \"$0.works\" ] && exec /usr/bin/ffmpeg \"$@\"\n"
                           "echo 'No space left on device' >&2; exit 1");
  const auto runs = [&] {
    std::ifstream in(fake.string() + ".runs");
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const auto folder = meeting("Failing_2026-12-17_02-16");
  // Checkpoints of one window; memory for two.
  auto saver = IncrementalAudioSaver::create(folder, kRate, fake, std::chrono::milliseconds(600),
                                             {.retry_delay = std::chrono::hours(1)});
  ASSERT_TRUE(saver);
  ASSERT_FALSE(saver->add_samples(tone(kChunk)));
  for (std::size_t i = 1; i < 70; ++i) ASSERT_TRUE(saver->add_samples(tone(kChunk, i * kChunk))) << i;
  EXPECT_EQ(runs(), 1) << "one FFmpeg per back-off, not one per window";
  EXPECT_EQ(saver->pending_samples(), 70 * kChunk);
  const auto raw = folder / ".checkpoints" / "pending.raw";
  EXPECT_GE(fs::file_size(raw), 68 * kChunk * sizeof(float)) << "all but two windows left memory";
  EXPECT_EQ(saver->lost_samples(), 0u);

  // FFmpeg works again: the stop encodes the whole backlog from the disk.
  std::ofstream(fake.string() + ".works");
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, 42.0, 0.050);
  EXPECT_EQ(saver->unsaved_samples(), 0u);
}

// A full disk: neither a checkpoint nor the pending file can be written.
// The audio waits in memory up to its larger bound, and what comes beyond the
// bound is dropped, not what was captured before the disk filled.
TEST_F(Saver, WhenTheDiskTakesNothingTheFirstAudioWaitsInMemoryUpToItsBound) {
  const auto fake = script(dir_.path() / "bin",
                           "[ -e \"$0.works\" ] && exec /usr/bin/ffmpeg \"$@\"\n"
                           "echo 'No space left on device' >&2; exit 1");
  const auto folder = meeting("Full_2026-12-17_02-18");
  // The pending file cannot be written: a folder (not empty, so it is not
  // removed either) stands in its place.
  const auto raw = folder / ".checkpoints" / "pending.raw";
  fs::create_directories(raw);
  std::ofstream(raw / "blocker");
  auto saver = IncrementalAudioSaver::create(
      folder, kRate, fake, std::chrono::milliseconds(600),
      {.retry_delay = std::chrono::hours(1), .memory_samples = 2 * kChunk, .memory_limit_samples = 5 * kChunk});
  ASSERT_TRUE(saver);
  for (std::size_t i = 0; i < 10; ++i) (void)saver->add_samples(tone(kChunk, i * kChunk));
  EXPECT_EQ(saver->pending_samples(), 5 * kChunk) << "memory holds up to its bound";
  EXPECT_EQ(saver->memory_only_samples(), 5 * kChunk);
  EXPECT_EQ(saver->spilled_samples(), 0u);
  EXPECT_EQ(saver->lost_samples(), 5 * kChunk) << "what came beyond the bound is counted";

  // Room again: the stop writes what memory kept.
  fs::remove_all(raw);
  std::ofstream(fake.string() + ".works");
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, 3.0, 0.050);
  EXPECT_EQ(saver->unsaved_samples(), 5 * kChunk);
}

TEST_F(Saver, ALastCheckpointThatFailsStillLetsTheOnesBeforeItBeJoined) {
  // Joins like FFmpeg. Its first encode is FFmpeg until told to break, then
  // dies; every later encode fails.
  const auto fake = script(dir_.path() / "bin",
                           "case \"$*\" in *concat*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                           "[ -e \"$0.broken\" ] && { cat > /dev/null; exit 1; }\n"
                           "exec 3<&0\n"
                           "/usr/bin/ffmpeg \"$@\" <&3 & pid=$!\n"
                           "while [ ! -e \"$0.broken\" ]; do sleep 0.05; done\n"
                           "kill -9 $pid; : > \"$0.killed\"; exit 1");
  const auto folder = meeting("Tail_2026-12-17_02-17");
  auto saver = IncrementalAudioSaver::create(folder, kRate, fake);
  ASSERT_TRUE(saver);
  feed(*saver, 31 * kRate);
  ASSERT_TRUE(checkpoints_reach(*saver, 1));
  std::ofstream(fake.string() + ".broken");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(fake.string() + ".killed"); }, std::chrono::seconds(10)));
  (void)saver->add_samples(tone(3 * kRate));
  auto final_path = saver->finalize();
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_NEAR(probe(*final_path).duration, double(kCheckpoint) / kRate, 0.050);
  EXPECT_EQ(saver->unsaved_samples(), 34 * kRate - kCheckpoint);
  ASSERT_TRUE(saver->tail_error());
  EXPECT_EQ(saver->tail_error()->message(), "FFmpeg process failed with status: exit code 1");
}

TEST_F(Saver, StopWithoutAudioOrWithAMissingCheckpointFails) {
  auto empty = IncrementalAudioSaver::create(meeting("Silent_2026-12-17_02-20"), kRate);
  ASSERT_TRUE(empty);
  auto none = empty->finalize();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No audio checkpoints to merge - recording may have failed");

  const auto folder = meeting("Lost_2026-12-17_02-21");
  auto saver = IncrementalAudioSaver::create(folder, kRate);
  ASSERT_TRUE(saver);
  feed(*saver, 31 * kRate);
  ASSERT_TRUE(checkpoints_reach(*saver, 1));
  fs::remove(folder / ".checkpoints" / "audio_chunk_000.mp4");
  auto missing = saver->finalize();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Checkpoint file missing: " + (folder / ".checkpoints" / "audio_chunk_000.mp4").string());

  auto no_folder = IncrementalAudioSaver::create(dir_.path() / "nowhere", kRate);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(),
            "Checkpoints directory does not exist: " + (dir_.path() / "nowhere" / ".checkpoints").string());
}

TEST_F(Saver, AFailedJoinKeepsTheCheckpoints) {
  // Encodes like FFmpeg, refuses to join.
  const auto fake = script(dir_.path() / "bin",
                           "case \"$*\" in *concat*) echo 'concat: no such muxer' >&2; exit 1;; esac\n"
                           "exec /usr/bin/ffmpeg \"$@\"");
  const auto folder = meeting("Unjoined_2026-12-17_02-30");
  auto saver = IncrementalAudioSaver::create(folder, kRate, fake);
  ASSERT_TRUE(saver);
  feed(*saver, kRate);
  auto r = saver->finalize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "FFmpeg concat failed: concat: no such muxer");
  EXPECT_EQ(names_in(folder / ".checkpoints"), (std::vector<std::string>{"audio_chunk_000.mp4", "concat_list.txt"}));
}

TEST(CheckpointFiles, NamesAndConcatLines) {
  for (const auto& [n, name] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0, "audio_chunk_000.mp4"}, {7, "audio_chunk_007.mp4"}, {999, "audio_chunk_999.mp4"},
           {1000, "audio_chunk_1000.mp4"}})
    EXPECT_EQ(checkpoint_file_name(n), name);
  EXPECT_EQ(concat_list_line("/m/Bob's 'x'/audio_chunk_000.mp4"),
            "file '/m/Bob'\\''s '\\''x'\\''/audio_chunk_000.mp4'\n");
}

class Encoding : public ::testing::Test {
 protected:
  pelko::testing::TempDir dir_{"pelko-encode"};
};

TEST_F(Encoding, WritesAacInMp4WithItsIndexFirst) {
  const auto out = dir_.file("one.mp4");
  ASSERT_TRUE(encode_audio_ffmpeg(tone(2 * kRate), kRate, 1, out));
  const auto p = probe(out);
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.channels, 1);
  EXPECT_NEAR(p.duration, 2.0, 0.050);
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));  // playable while still downloading/copying
}

TEST_F(Encoding, FailuresOfTheProgramAreReportedAndLeaveNothingRunning) {
  struct Row {
    std::string name;
    std::string body;  // the stand-in FFmpeg
    std::string message;
  };
  const std::vector<Row> rows = {
      {"exits with an error", "cat >/dev/null; exit 3", "FFmpeg process failed with status: exit code 3"},
      {"stops reading at once", "exit 0", "Failed to write audio to FFmpeg"},
      {"dies from a signal", "head -c 1000 >/dev/null; kill -9 $$", "Failed to write audio to FFmpeg"},
      // 4 MB of complaints before it reads anything: drained while we write.
      {"talks a lot first", "head -c 4000000 /dev/zero | tr '\\0' x >&2; cat >/dev/null", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fake = script(dir_.path() / row.name, row.body);
    // 30 s of audio: far more than a pipe holds.
    auto r = encode_audio_ffmpeg(tone(30 * kRate), kRate, 1, dir_.file("x.mp4"), fake);
    if (row.message.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.message);
    }
  }
}

TEST_F(Encoding, WithoutFFmpegOrAudioNothingRuns) {
  const auto marker = dir_.file("ran");
  const auto fake = script(dir_.path() / "bin", ": > '" + marker.string() + "'; cat >/dev/null");
  auto empty = encode_audio_ffmpeg({}, kRate, 1, dir_.file("x.mp4"), fake);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "No audio data provided for encoding");
  EXPECT_FALSE(fs::exists(marker));

  auto missing = encode_audio_ffmpeg(tone(100), kRate, 1, dir_.file("x.mp4"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kFfmpegMissingForSaving);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto join = concat_audio_ffmpeg(dir_.file("list.txt"), dir_.file("audio.mp4"), std::nullopt);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(), kFfmpegMissingForJoining);

  // A saver without FFmpeg keeps its audio and fails the same way at stop.
  fs::create_directories(dir_.path() / "m" / ".checkpoints");
  auto saver = IncrementalAudioSaver::create(dir_.path() / "m", kRate, std::nullopt);
  ASSERT_TRUE(saver);
  EXPECT_FALSE(saver->add_samples(tone(30 * kRate)));
  EXPECT_EQ(saver->pending_samples(), 30 * kRate);
  auto final_path = saver->finalize();
  ASSERT_FALSE(final_path);
  EXPECT_EQ(final_path.error().message(), kFfmpegMissingForSaving);
}

TEST(FFmpegLookup, OnlyAnExecutableFileBesideTheProgramCounts) {
  pelko::testing::TempDir dir("pelko-lookup");
  const auto link = dir.path() / "linked";
  fs::create_directories(link);
  fs::create_symlink("/usr/bin/ffmpeg", link / "ffmpeg");
  EXPECT_EQ(audio::find_ffmpeg(link), link / "ffmpeg");

  fs::create_directories(dir.path() / "folder" / "ffmpeg");
  EXPECT_FALSE(audio::find_ffmpeg(dir.path() / "folder"));

  fs::create_directories(dir.path() / "plain");
  std::ofstream(dir.path() / "plain" / "ffmpeg") << "#!/bin/sh\n";
  EXPECT_FALSE(audio::find_ffmpeg(dir.path() / "plain"));  // not executable

  EXPECT_FALSE(audio::find_ffmpeg(dir.path() / "empty"));
  // The test program's own: the link the build placed beside it, never the PATH's.
  ASSERT_TRUE(audio::ffmpeg_path());
  EXPECT_EQ(audio::ffmpeg_path()->parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

// An installed copy carries no FFmpeg: one beside the program comes first,
// then the system's at its absolute path, and nothing else (no PATH search).
TEST(FFmpegLookup, BesideTheProgramFirstThenTheSystemsAtItsAbsolutePath) {
  pelko::testing::TempDir dir("pelko-lookup");
  const auto beside = dir.path() / "beside";
  fs::create_directories(beside);
  fs::create_symlink("/usr/bin/ffmpeg", beside / "ffmpeg");
  const auto bare = dir.path() / "bare";
  fs::create_directories(bare);
  const auto not_a_program = dir.path() / "plain-ffmpeg";
  std::ofstream(not_a_program) << "#!/bin/sh\n";

  const struct {
    const char* name;
    fs::path program_folder;
    fs::path system;
    std::optional<fs::path> found;
  } cases[] = {
      {"beside the program", beside, "/usr/bin/ffmpeg", beside / "ffmpeg"},
      {"the system's", bare, "/usr/bin/ffmpeg", fs::path("/usr/bin/ffmpeg")},
      {"the system's when our own path is unknown", fs::path(), "/usr/bin/ffmpeg", fs::path("/usr/bin/ffmpeg")},
      {"no system FFmpeg", bare, dir.path() / "missing", std::nullopt},
      {"a system FFmpeg that cannot run", bare, not_a_program, std::nullopt},
      {"a system FFmpeg named relatively", bare, "ffmpeg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::locate_ffmpeg(c.program_folder, c.system), c.found) << c.name;
}

}  // namespace
}  // namespace pelko::recording
