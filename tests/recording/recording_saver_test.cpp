// A recording's folder: the exact bytes of metadata.json and transcripts.json,
// folder names, exclusive folder creation, replacing files without following
// links, and the saver from start to stop with the real FFmpeg (audio saved,
// auto-save off, audio that failed, audio still queued at stop).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording/files/managed_folders.hpp"
#include "recording/recording_saver.hpp"
#include "recording/interrupted_recordings.hpp"
#include "audio/ffmpeg.hpp"
#include "platform/process/run.hpp"
#include "support/own_children.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"
#include "support/probed_duration.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

// Binary mode keeps the bytes as they are for the exact comparisons. A file that cannot be opened
// gives an empty string, which fails a comparison and makes json::parse throw.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// sys_days counts from midnight UTC, so the machine's time zone has no influence. The nanosecond
// sum converts to the return type only where system_clock ticks in nanoseconds.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// Fractions come in groups of three digits: none, 3, 6 or 9. So 120 ms gives .120 and not .12, and
// 482113900 ns needs all nine digits although it ends in two zeros.
TEST(RecordingFiles, TimestampsCarryTheFewestExactFractionDigits) {
  EXPECT_EQ(rfc3339_utc(at(2025, 3, 4, 9, 15, 27)), "2025-03-04T09:15:27+00:00");
  EXPECT_EQ(rfc3339_utc(at(2025, 3, 4, 9, 15, 27, milliseconds(120))), "2025-03-04T09:15:27.120+00:00");
  EXPECT_EQ(rfc3339_utc(at(2025, 3, 4, 9, 15, 27, microseconds(482113))), "2025-03-04T09:15:27.482113+00:00");
  EXPECT_EQ(rfc3339_utc(at(2025, 3, 4, 9, 15, 27, nanoseconds(482113900))), "2025-03-04T09:15:27.482113900+00:00");
}

TEST(RecordingFiles, MetadataIsWrittenByteForByte) {
  RecordingMetadata m;
  m.workspace_id = "local";
  m.meeting_name = "Bob's \"sync\"";
  m.created_at = "2025-03-04T09:15:27.482113900+00:00";
  m.audio_file = "audio.mp4";
  m.devices.microphone = "Built-in Microphone";
  // The comparison fixes key order, two-space indentation and the lack of a final newline. Values
  // that are not known yet are written as null, not left out.
  EXPECT_EQ(metadata_json_text(m), R"({
  "version": "1.0",
  "workspace_id": "local",
  "meeting_id": null,
  "meeting_name": "Bob's \"sync\"",
  "created_at": "2025-03-04T09:15:27.482113900+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": "Built-in Microphone",
    "system_audio": null
  },
  "audio_file": "audio.mp4",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "recording"
})");
  m.status = "completed";
  // A whole number of seconds must keep its fraction, 65.0 and not 65, so that the value stays a
  // floating-point number in the file.
  m.duration_seconds = 65.0;
  m.completed_at = "2025-03-04T09:16:32+00:00";
  const auto completed = metadata_json_text(m);
  EXPECT_NE(completed.find("\"duration_seconds\": 65.0,"), std::string::npos);
  // Finding the closing brace right after the status shows that it is still the last key once the
  // other fields are filled in.
  EXPECT_NE(completed.find("\"status\": \"completed\"\n}"), std::string::npos);
}

TEST(RecordingFiles, TranscriptsAreWrittenByteForByteWithSortedKeys) {
  const std::vector<RecordingTranscriptSegment> segments = {
      {"seg_0", "Good morning.", 0.5, 2.0, 1.5, "[00:00]", 0.95f, 0},
      {"seg_1", "Let's start.", 2.25, 4.1, 1.85, "[00:02]", 1.0f, 1},
  };
  // Keys are sorted by name, unlike the field order of the initialisers above. The confidence
  // 0.95f must appear as 0.95, not as the longer decimal that the float shows once widened to
  // double.
  EXPECT_EQ(transcripts_json_text(segments, "2025-03-04T09:15:27.120+00:00"), R"({
  "last_updated": "2025-03-04T09:15:27.120+00:00",
  "segments": [
    {
      "audio_end_time": 2.0,
      "audio_start_time": 0.5,
      "confidence": 0.95,
      "display_time": "[00:00]",
      "duration": 1.5,
      "id": "seg_0",
      "sequence_id": 0,
      "text": "Good morning."
    },
    {
      "audio_end_time": 4.1,
      "audio_start_time": 2.25,
      "confidence": 1.0,
      "display_time": "[00:02]",
      "duration": 1.85,
      "id": "seg_1",
      "sequence_id": 1,
      "text": "Let's start."
    }
  ],
  "total_segments": 2,
  "version": "1.0"
})");
  // Without segments the list is still present as [], on one line, and the total is 0.
  EXPECT_EQ(transcripts_json_text({}, "x"), "{\n  \"last_updated\": \"x\",\n  \"segments\": [],\n  \"total_segments\": 0,\n  \"version\": \"1.0\"\n}");
}

TEST(RecordingFiles, FolderNamesAreSanitised) {
  // Each forbidden character becomes one underscore, so "Q1: plan/review?" gets three. A name of
  // spaces alone ends up empty: this function puts no substitute name in its place.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Q1: plan/review?", "Q1_ plan_review_"},
      {"  a  ", "a"},
      {"   ", ""},
      {"\tTabbed", "_Tabbed"},  // controls are replaced before the trim
      {"a*b<c>d|e\\f\"g", "a_b_c_d_e_f_g"},
      {"Café\u00a0", "Café"},            // Unicode white space is trimmed
      {"x\u0085y", "x_y"},               // a C1 control
      {"Bob's meeting", "Bob's meeting"},  // apostrophes stay
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_folder_name(in), out) << in;
  // The workspace id is written as the hex of its bytes: l is 6c, o is 6f, c is 63, a is 61.
  EXPECT_EQ(workspace_folder_name("local"), "workspace-6c6f63616c");
}

TEST(RecordingFiles, TwoRecordingsOfOneNameInOneMinuteGetTheirOwnFolders) {
  pelko::testing::TempDir dir("pelko-folders");
  const auto now = at(2026, 12, 17, 1, 30, 5);
  auto first = create_meeting_folder(dir.path() / "workspace-6c6f63616c", "Q1: plan/review?", true, now);
  // 01:30:05 plus 20 s is still 01:30, and the folder name carries no seconds, so both calls want
  // the same name.
  auto second = create_meeting_folder(dir.path() / "workspace-6c6f63616c", "Q1: plan/review?", false, now + 20s);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The double underscore is one for the replaced question mark and one that separates the name
  // from the date.
  EXPECT_EQ(first->filename(), "Q1_ plan_review__2026-12-17_01-30");
  // The taken name is not reused; the second recording gets the suffix _2.
  EXPECT_EQ(second->filename(), "Q1_ plan_review__2026-12-17_01-30_2");
  // The flag decides whether the .checkpoints folder is made: true for the first call, false for
  // the second.
  EXPECT_TRUE(fs::is_directory(*first / ".checkpoints"));
  EXPECT_FALSE(fs::exists(*second / ".checkpoints"));
}

TEST(RecordingFiles, ReplacingAFileNeverFollowsALinkInTheTemporaryName) {
  pelko::testing::TempDir dir("pelko-replace");
  const auto outside = dir.file("outside.txt");
  std::ofstream(outside) << "keep me";
  // The link sits at the very name the writer uses for its temporary file. Opening that name
  // through the link would overwrite outside.txt.
  fs::create_symlink(outside, dir.file(".metadata.json.tmp"));
  RecordingMetadata m;
  m.workspace_id = "local";
  ASSERT_TRUE(write_metadata_json(dir.path(), m));
  EXPECT_EQ(read(outside), "keep me");
  EXPECT_EQ(read(dir.file("metadata.json")), metadata_json_text(m));
  // symlink_status looks at the name itself, not at what it points to, so a link left behind would
  // be noticed even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file(".metadata.json.tmp"))));
}

// A key another writer keeps in the file (the summary language, saved while
// the recording runs) survives the recording's later writes, which still
// replace every key of their own.
TEST(RecordingFiles, TheRecordingsWriteKeepsOtherWritersKeys) {
  pelko::testing::TempDir dir("pelko-metadata-merge");
  RecordingMetadata m;
  m.workspace_id = "local";
  m.status = "recording";
  ASSERT_TRUE(write_metadata_json(dir.path(), m));
  auto document = json::parse(read(dir.file("metadata.json")));
  // Plays the other writer: it reads the whole document, adds its key and writes everything back
  // between two writes of the recording.
  document["summary_language"] = "de";
  std::ofstream(dir.file("metadata.json")) << document.dump();

  m.status = "completed";
  m.duration_seconds = 12.5;
  ASSERT_TRUE(write_metadata_json(dir.path(), m));
  auto written = json::parse(read(dir.file("metadata.json")));
  EXPECT_EQ(written["summary_language"], "de");
  EXPECT_EQ(written["status"], "completed");
  EXPECT_EQ(written["duration_seconds"], 12.5);
  written.erase("summary_language");
  // With the foreign key taken out, the rest must be exactly the recording's own document. Both
  // sides are compared as parsed JSON, so key order and spacing do not matter here.
  EXPECT_EQ(written, json::parse(metadata_json_text(m)));

  // A file that is not an object is the recording's own again.
  std::ofstream(dir.file("metadata.json"), std::ios::trunc) << "[1, 2]";
  ASSERT_TRUE(write_metadata_json(dir.path(), m));
  // There is no object to merge into, so nothing of the old content is kept and the text is byte
  // for byte that of a fresh file.
  EXPECT_EQ(read(dir.file("metadata.json")), metadata_json_text(m));
}

// --- the saver from start to stop ---------------------------------------------

constexpr std::size_t kWindow = 28800;

// Window n of a test tone: 28,800 samples at 48 kHz are 0.6 s, so window(3) starts at 1.8 s. The
// phase is computed from n * kWindow + i, so the tone runs on without a jump between windows. A
// step of 0.0576 radians per sample is about 440 Hz.
audio::RecordedAudioChunk window(std::size_t n) {
  std::vector<float> v(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) v[i] = 0.2f * std::sin(float(n * kWindow + i) * 0.0576f);
  return {std::move(v), 48000, double(n) * 0.6, n, audio::DeviceType::Microphone};
}

// The id and the sequence number both come from n, so two calls with the same n describe the same
// segment, the second correcting the first. The duration is derived from start and end; display
// time and confidence are fixed.
RecordingTranscriptSegment seg(std::uint64_t n, std::string text, double start, double end) {
  return {"seg_" + std::to_string(n), std::move(text), start, end, end - start, "[00:00]", 0.9f, n};
}

using pelko::testing::probed_duration;

class RecordingSaverRun : public ::testing::Test {
 protected:
  // The two levels of optional give three cases. Left out, the saver finds FFmpeg itself; an
  // engaged but empty inner value means there is none; a path means that program. This is why a
  // caller passes std::optional<fs::path>() and not std::nullopt to take FFmpeg away.
  RecordingSaver::Options options(std::optional<std::optional<fs::path>> ffmpeg = std::nullopt) {
    RecordingSaver::Options o;
    o.recordings_root = dir_.path();
    o.workspace_id = "local";
    o.ffmpeg = ffmpeg;
    return o;
  }
  // Payloads are dumped and parsed again into plain json, so that comparisons do not depend on
  // their key order. The sink holds a pointer to the fixture and must not be used after the test
  // ends.
  RecordingEventSink sink() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
      events_.emplace_back(std::string(event), json::parse(payload.dump()));
      return {};
    };
  }
  json metadata(const fs::path& folder) { return json::parse(read(folder / "metadata.json")); }

  // Declared first and so destroyed last, after the fixture has let go of the runtime. The savers
  // are local to the test bodies and are gone before either.
  pelko::testing::TempDir dir_{"pelko-recording-saver"};
  std::shared_ptr<runtime::Runtime> runtime_ = runtime::Runtime::create();
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(RecordingSaverRun, ARecordingEndsWithItsAudioTranscriptAndCompletedMetadata) {
  RecordingSaver saver(runtime_, options());
  saver.set_meeting_name("Bob's planning");
  auto sender = saver.start_accumulation(true);
  // The folder and its first metadata.json exist as soon as accumulation starts, before any audio
  // arrives.
  ASSERT_TRUE(saver.meeting_folder());
  const fs::path folder = *saver.meeting_folder();
  EXPECT_EQ(folder.parent_path(), dir_.path() / "workspace-6c6f63616c");
  EXPECT_EQ(metadata(folder)["status"], "recording");
  EXPECT_EQ(metadata(folder)["audio_file"], "audio.mp4");
  EXPECT_FALSE(fs::exists(folder / "transcripts.json"));  // never written empty at start

  saver.set_device_info("Built-in Microphone", std::nullopt);
  // The devices become known after the start, so metadata.json is written again at once instead of
  // waiting for the stop.
  EXPECT_EQ(metadata(folder)["devices"], json({{"microphone", "Built-in Microphone"}, {"system_audio", nullptr}}));
  saver.add_transcript_segment(seg(0, "Good morning.", 0.5, 2.0));
  saver.add_transcript_segment(seg(1, "Let's stat.", 2.5, 4.0));
  saver.add_transcript_segment(seg(1, "Let's start.", 2.5, 4.25));  // a correction replaces
  auto written = json::parse(read(folder / "transcripts.json"));
  // Three calls but two segments: the second seg_1 took the place of the first, and the file on
  // disk already shows it.
  EXPECT_EQ(written["total_segments"], 2);
  EXPECT_EQ(written["segments"][1]["text"], "Let's start.");

  for (std::size_t n = 0; n < 55; ++n) ASSERT_TRUE(sender->send(window(n)));  // 33 s
  // The sender goes before the stop, which tells the receiving side that no more windows will
  // come.
  sender.reset();  // the pipeline ended

  auto saved = saver.stop_and_save(std::nullopt, sink());
  ASSERT_TRUE(saved) << saved.error();
  // The result has two levels: an error, or a success that may hold no audio path. Hence the
  // second check here and the double dereference below.
  ASSERT_TRUE(*saved);
  EXPECT_EQ(fs::path(**saved), folder / "audio.mp4");
  EXPECT_NEAR(probed_duration(folder / "audio.mp4"), 33.0, 0.050);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  const auto done = metadata(folder);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["duration_seconds"], 4.25);  // no duration given: the last segment's end
  EXPECT_TRUE(done["completed_at"].get<std::string>().ends_with("+00:00"));
  // The event list holds exactly this one entry, so the run reported no error along the way.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "recording-saved");
  EXPECT_EQ(events_[0].second, json({{"audio_file", (folder / "audio.mp4").string()},
                                     {"meeting_folder", folder.string()},
                                     {"meeting_name", "Bob's planning"},
                                     {"transcript_file", (folder / "transcripts.json").string()}}));
  // The stop empties the saver's segment list; from here on the transcript is in the file.
  EXPECT_TRUE(saver.get_transcript_segments().empty());
}

TEST_F(RecordingSaverRun, AudioQueuedBehindACheckpointAtStopIsKept) {
  RecordingSaver saver(runtime_, options());
  saver.set_meeting_name("Backlog");
  auto sender = saver.start_accumulation(true);
  // 66 s arrive at once: two checkpoint encodes run while the rest waits.
  for (std::size_t n = 0; n < 110; ++n) ASSERT_TRUE(sender->send(window(n)));
  sender.reset();
  // No wait between the last send and the stop, so the stop itself has to drain what is still
  // queued. A stop that dropped the queue would leave a file shorter than 110 * 0.6 = 66 s.
  auto saved = saver.stop_and_save(66.0, sink());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NEAR(probed_duration(fs::path(**saved)), 66.0, 0.050);
  EXPECT_EQ(metadata(*saver.meeting_folder())["duration_seconds"], 66.0);
}

TEST_F(RecordingSaverRun, WithAutoSaveOffTheTranscriptAndMetadataAreStillCompleted) {
  RecordingSaver saver(runtime_, options());
  saver.set_meeting_name("Transcript only");
  auto sender = saver.start_accumulation(false);
  const fs::path folder = *saver.meeting_folder();
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  // The file name is empty from the very first write, so the metadata never names an audio file
  // that will not exist.
  EXPECT_EQ(metadata(folder)["audio_file"], "");
  ASSERT_TRUE(sender->send(window(0)));  // dropped: no audio is kept
  saver.add_transcript_segment(seg(0, "Hello.", 0.0, 1.5));
  sender.reset();

  auto saved = saver.stop_and_save(12.5, sink());
  ASSERT_TRUE(saved) << saved.error();
  // A success without a path: the stop worked, but there is no audio to report, and so no
  // recording-saved event either.
  EXPECT_FALSE(*saved);
  EXPECT_TRUE(events_.empty());
  const auto done = metadata(folder);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["duration_seconds"], 12.5);
  EXPECT_EQ(json::parse(read(folder / "transcripts.json"))["total_segments"], 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted first. The exact list also
  // shows that no temporary file is left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "transcripts.json"}));
}

TEST_F(RecordingSaverRun, FailedAudioStillLeavesTheTranscriptAndMetadata) {
  RecordingSaver saver(runtime_, options(std::optional<fs::path>()));  // no FFmpeg at all
  saver.set_meeting_name("No encoder");
  // Starting works even without FFmpeg. The missing program turns into an error only at the stop,
  // and the samples are kept meanwhile.
  auto sender = saver.start_accumulation(true);
  const fs::path folder = *saver.meeting_folder();
  ASSERT_TRUE(sender->send(window(0)));
  saver.add_transcript_segment(seg(0, "Hello.", 0.0, 0.6));
  sender.reset();
  auto saved = saver.stop_and_save(std::nullopt, sink());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().long_form().starts_with("Failed to finalize audio: FFmpeg not found."));
  EXPECT_TRUE(events_.empty());
  const auto done = metadata(folder);
  EXPECT_EQ(done["status"], "not_joined") << "the audio waits in the folder for FFmpeg";
  EXPECT_EQ(done["audio_file"], "");  // no audio.mp4 to point at
  // One window of raw 32-bit floats, 28,800 * 4 = 115,200 bytes, so nothing was cut off or added.
  EXPECT_EQ(fs::file_size(folder / ".checkpoints" / "pending.raw"), kWindow * sizeof(float));
  EXPECT_TRUE(saver.audio_outcome().awaiting_join);
  EXPECT_EQ(saver.audio_outcome().problem, "FFmpeg is missing");
  EXPECT_EQ(json::parse(read(folder / "transcripts.json"))["total_segments"], 1);
}

// An FFmpeg that fails, and one that stops reading, during a recording: the
// interface hears of it once, the stop is not held, and the audio waits on
// disk for the next start's join.
TEST_F(RecordingSaverRun, FailingCheckpointsAreReportedOnceAndTheirAudioIsKept) {
  struct Case {
    std::string name, body, reported;
  };
  // The first program quits after 100,000 bytes, less than one window of 115,200, so it fails in
  // the middle of a write. The second never reads, and only the time limit can end it. With exec,
  // the sleep takes the shell's place and process id, so killing that process leaves no child
  // behind; its odd duration makes it easy to find afterwards.
  const std::vector<Case> cases = {
      {"Failing", "head -c 100000 > /dev/null; exit 1", "FFmpeg failed: audio is not being saved"},
      {"Stalled", "exec sleep 623", "FFmpeg stopped responding: audio is not being saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const fs::path ffmpeg = dir_.path() / c.name / "ffmpeg";
    fs::create_directories(ffmpeg.parent_path());
    // The unnamed stream closes at the end of the statement. Linux can refuse to run a file that
    // is still open for writing.
    std::ofstream(ffmpeg) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(ffmpeg, fs::perms::owner_all);
    auto o = options(std::optional<fs::path>(ffmpeg));
    // An interval of two windows, with short limits for encoding and retrying, lets several
    // attempts fail while windows are still being sent.
    o.checkpoint_interval = std::chrono::milliseconds(1200);
    o.tuning.encode_limit = std::chrono::milliseconds(300);
    o.tuning.retry_delay = std::chrono::milliseconds(200);
    RecordingSaver saver(runtime_, o);
    saver.set_meeting_name(c.name);
    // Errors during the recording go through this sink, so it is set before the start. The one
    // passed to stop_and_save serves the stop.
    saver.set_event_sink(sink());
    auto sender = saver.start_accumulation(true);
    const fs::path folder = *saver.meeting_folder();
    for (std::size_t n = 0; n < 20; ++n) {  // 12 s, a window every 30 ms
      ASSERT_TRUE(sender->send(window(n)));
      // Twenty pauses of 30 ms make about 600 ms of real time, longer than the 300 ms encode
      // limit, so a stalled program is caught while the recording runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    sender.reset();
    auto saved = saver.stop_and_save(std::nullopt, sink());
    ASSERT_FALSE(saved);
    ASSERT_GE(events_.size(), 1u);
    // The payload of recording-error is a bare JSON string, not an object as for recording-saved.
    EXPECT_EQ(events_[0], std::make_pair(std::string("recording-error"), json(c.reported)));
    EXPECT_EQ(events_.size(), 1u) << "one report for the whole run of failures";
    EXPECT_EQ(metadata(folder)["status"], "not_joined");
    // 20 * 28,800 * 4 = 2,304,000 bytes: the windows already handed to a failed FFmpeg are in the
    // pending file as well.
    EXPECT_EQ(fs::file_size(folder / ".checkpoints" / "pending.raw"), 20 * kWindow * sizeof(float))
        << "every sample kept";
    EXPECT_TRUE(saver.audio_outcome().awaiting_join);
    EXPECT_EQ(saver.audio_outcome().lost_seconds, 0.0);
  }
  EXPECT_EQ(pelko::testing::own_descendants("sleep 623"), std::vector<pid_t>{}) << "no stalled FFmpeg is left";
}

// Part of the audio reached the disk and the rest only memory (the disk took
// no more): the stop says how much is kept for the next start and how much
// was lost, and an empty pending file never counts as kept audio.
TEST_F(RecordingSaverRun, TheStopSaysExactlyWhatWasKeptAndWhatWasLost) {
  struct Case {
    std::string name;
    bool first_checkpoint_written;
    double kept, lost;
  };
  // Two checkpoints of 600 ms hold 1.2 s: the 29,696 samples of the first
  // (whole AAC frames) and the rest of the two windows FFmpeg took.
  const std::vector<Case> cases = {
      {"Some kept", true, 1.2, 4.8},
      {"Nothing kept", false, 0.0, 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first FFmpeg writes the checkpoints of two windows, then the disk
    // fills and it fails; every later run fails.
    const fs::path ffmpeg = dir_.path() / c.name / "ffmpeg";
    fs::create_directories(ffmpeg.parent_path());
    // mkdir succeeds just once, so only the first run enters the braces: it passes two windows,
    // 230,400 bytes, to the real FFmpeg and then fails. Later runs find the marker folder, swallow
    // their input and fail. In the second case the braces are left out and every run fails.
    std::ofstream(ffmpeg) << "#!/bin/sh\n"
                          << (c.first_checkpoint_written
                                  ? "mkdir \"$0.ran\" 2>/dev/null && { head -c " + std::to_string(2 * kWindow * sizeof(float)) +
                                        " | /usr/bin/ffmpeg \"$@\"; exit 1; }\n"
                                  : "")
                          << "cat > /dev/null; exit 1\n";
    fs::permissions(ffmpeg, fs::perms::owner_all);
    auto o = options(std::optional<fs::path>(ffmpeg));
    o.checkpoint_interval = std::chrono::milliseconds(600);
    // An hour between attempts means that no retry falls within the test, so the amounts depend
    // only on the first run.
    o.tuning.retry_delay = std::chrono::hours(1);
    // One window in memory and a limit of four are far below the ten that are sent, so the saver
    // has to cope with more audio than it may hold.
    o.tuning.memory_samples = kWindow;
    o.tuning.memory_limit_samples = 4 * kWindow;
    RecordingSaver saver(runtime_, o);
    saver.set_meeting_name(c.name);
    auto sender = saver.start_accumulation(true);
    const fs::path folder = *saver.meeting_folder();
    // The pending file cannot be written: a folder that is not empty stands in its place.
    fs::create_directories(folder / ".checkpoints" / "pending.raw" / "blocker");
    std::size_t sent = 0;
    if (c.first_checkpoint_written) {
      // Both checkpoints are in place once the first FFmpeg failed, before the stop begins.
      for (; sent < 3; ++sent) ASSERT_TRUE(sender->send(window(sent)));
      // Without this wait the stop could come before the real FFmpeg has finished both files, and
      // the kept amount would vary from run to run.
      ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / ".checkpoints" / "audio_chunk_001.mp4"); },
                                   std::chrono::seconds(60)));
    }
    // Goes on from the current count, 3 or 0, so both cases send ten windows in all.
    for (; sent < 10; ++sent) ASSERT_TRUE(sender->send(window(sent)));  // 6 s in all
    sender.reset();
    ASSERT_FALSE(saver.stop_and_save(6.0, sink()));
    const AudioOutcome& audio = saver.audio_outcome();
    // Only when something was kept is there anything for the next start to join.
    EXPECT_EQ(audio.awaiting_join, c.kept > 0);
    EXPECT_NEAR(audio.kept_seconds, c.kept, 0.001);
    EXPECT_NEAR(audio.lost_seconds, c.lost, 0.001);
    EXPECT_EQ(audio.problem, "FFmpeg failed");
  }
}

TEST_F(RecordingSaverRun, WithoutAnyAudioTheJoinFailsClearly) {
  RecordingSaver saver(runtime_, options());
  saver.set_meeting_name("Silent");
  // The sender is dropped the moment it is returned, so the saver never receives a window.
  saver.start_accumulation(true).reset();
  auto saved = saver.stop_and_save(std::nullopt, sink());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().long_form(), "Failed to finalize audio: No audio checkpoints to merge - recording may have failed");
  // Neither a duration nor a segment was given, so there is nothing to derive one from and the
  // field stays null instead of becoming 0.
  EXPECT_TRUE(metadata(*saver.meeting_folder())["duration_seconds"].is_null());
}

// A join that fails or hangs leaves the folder "not_joined" with every
// checkpoint, and the next start's pass joins it.
TEST_F(RecordingSaverRun, AJoinThatFailsOrHangsIsRetriedAtTheNextStart) {
  struct Case {
    std::string name, join, problem;
  };
  const std::vector<Case> cases = {
      {"Refused", "echo 'concat: no such muxer' >&2; exit 1", "FFmpeg failed"},
      {"Hung", "exec sleep 629", "FFmpeg stopped responding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ffmpeg = dir_.path() / c.name / "ffmpeg";
    fs::create_directories(ffmpeg.parent_path());
    // Only a call with "concat" among its arguments meets the failing command; every other call is
    // passed on to the real FFmpeg. The checkpoints are therefore good and the join alone fails.
    std::ofstream(ffmpeg) << "#!/bin/sh\ncase \"$*\" in *concat*) " << c.join << ";; esac\nexec /usr/bin/ffmpeg \"$@\"\n";
    fs::permissions(ffmpeg, fs::perms::owner_all);
    auto o = options(std::optional<fs::path>(ffmpeg));
    // Short, so that the hung join is given up after half a second.
    o.tuning.join_limit = std::chrono::milliseconds(500);
    RecordingSaver saver(runtime_, o);
    saver.set_meeting_name(c.name);
    auto sender = saver.start_accumulation(true);
    for (std::size_t n = 0; n < 55; ++n) ASSERT_TRUE(sender->send(window(n)));  // 33 s: two checkpoints
    sender.reset();
    const fs::path folder = *saver.meeting_folder();
    ASSERT_FALSE(saver.stop_and_save(33.0, sink()));
    EXPECT_EQ(metadata(folder)["status"], "not_joined");
    EXPECT_TRUE(saver.audio_outcome().awaiting_join);
    EXPECT_EQ(saver.audio_outcome().problem, c.problem);
    EXPECT_FALSE(fs::exists(folder / "audio.mp4"));

    // This pass gets the real FFmpeg, not the script, as a later start would once the program
    // works again.
    const auto report = finish_unfinished_recordings(dir_.path() / "workspace-6c6f63616c", audio::ffmpeg_path(),
                                                     std::chrono::system_clock::now());
    // Both cases share one workspace folder. The recording of the first is completed by the time
    // the second runs, so it is not counted again.
    EXPECT_EQ(report.joined, 1u);
    EXPECT_EQ(metadata(folder)["status"], "completed");
    EXPECT_EQ(metadata(folder)["audio_file"], "audio.mp4");
    EXPECT_NEAR(probed_duration(folder / "audio.mp4"), 33.0, 0.050);
  }
  EXPECT_EQ(pelko::testing::own_descendants("sleep 629"), std::vector<pid_t>{}) << "the hung join was killed";
}

// metadata.json is the folder's ownership record: the managed clean-up takes
// what a recording wrote for its own workspace and refuses another's.
TEST_F(RecordingSaverRun, AFinishedFolderBelongsToItsWorkspaceForCleanUp) {
  RecordingSaver saver(runtime_, options());
  saver.set_meeting_name("To delete");
  auto sender = saver.start_accumulation(true);
  for (std::size_t n = 0; n < 5; ++n) ASSERT_TRUE(sender->send(window(n)));
  saver.add_transcript_segment(seg(0, "Hello.", 0.0, 1.0));
  sender.reset();
  ASSERT_TRUE(saver.stop_and_save(3.0, sink()));
  const fs::path folder = *saver.meeting_folder();
  // A file that no recording wrote: the clean-up must leave it, and with it the folder.
  std::ofstream(folder / "notes.txt") << "mine";

  // The refused call comes first, because the accepted one deletes metadata.json, the record that
  // the workspace check reads.
  auto other = remove_managed_recording_artifacts(folder, {dir_.path()}, "team-7");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "recording folder belongs to a different workspace");
  auto own = remove_managed_recording_artifacts(folder, {dir_.path()}, "local");
  ASSERT_TRUE(own) << own.error();
  // A count of three also shows that the refused call above removed nothing.
  EXPECT_EQ(own->managed_files_removed, 3u);  // audio.mp4, metadata.json, transcripts.json
  EXPECT_EQ(own->retained_user_entries, 1u);
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

}  // namespace
}  // namespace pelko::recording
