// Recording folders an earlier run left behind, as the next start finds them
// on disk: which ones are offered (every folder whose meeting was never
// saved, whatever its status says), whose audio is joined (whatever is left
// in ".checkpoints", whatever the status), and what becomes of a folder whose
// metadata.json is damaged or missing. Real files and the real FFmpeg.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/ffmpeg.hpp"
#include "platform/process/run.hpp"
#include "recording/files/recording_files.hpp"
#include "recording/interrupted_recordings.hpp"
#include "support/temp_dir.hpp"
#include "support/probed_duration.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json metadata_of(const fs::path& folder) { return json::parse(read(folder / "metadata.json"), nullptr, false); }

using pelko::testing::probed_duration;

// `seconds` of a tone as the saver keeps raw audio (48 kHz mono f32le).
void write_raw_audio(const fs::path& file, double seconds) {
  std::vector<float> samples(std::size_t(seconds * 48000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(float(i) * 0.0576f);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
}

const char* kTranscripts = R"({
  "version": "1.0",
  "segments": [{"id": "seg_0", "text": "Hello there.", "audio_start_time": 0.0, "audio_end_time": 1.5,
                "duration": 1.5, "display_time": "[00:00]", "confidence": 0.9, "sequence_id": 0}],
  "last_updated": "2026-12-18T09:31:00+00:00",
  "total_segments": 1
})";

class UnfinishedRecordings : public ::testing::Test {
 protected:
  // A folder as a recording leaves it, with the given metadata keys.
  fs::path folder(const std::string& name, const json& keys) {
    const fs::path f = root_ / name;
    fs::create_directories(f / ".checkpoints");
    RecordingMetadata m;
    m.workspace_id = "local";
    m.meeting_name = "Standup";
    m.created_at = "2026-12-18T09:30:00+00:00";
    m.audio_file = "audio.mp4";
    EXPECT_TRUE(write_metadata_json(f, m));
    EXPECT_TRUE(update_metadata_json(f, nlohmann::ordered_json::parse(keys.dump())));
    std::ofstream(f / "transcripts.json") << kTranscripts;
    return f;
  }
  std::vector<std::string> listed(Clock::time_point started, const std::function<bool(const fs::path&)>& skip = {}) {
    std::vector<std::string> out;
    for (const auto& r : list_interrupted_recordings(root_, started, skip)) out.push_back(r.folder.filename().string());
    return out;
  }

  pelko::testing::TempDir dir_{"pelko-unfinished-recordings"};
  fs::path root_ = dir_.path() / "workspace-6c6f63616c";
};

// A meeting is saved only through its save: whatever state the recording's
// end left (a quit, a kill before or after the stop, a recovery that never
// reached its save, a save cut short), the folder is offered until the save
// wrote the meeting's id into it.
TEST_F(UnfinishedRecordings, EveryFolderWhoseMeetingWasNeverSavedIsOfferedUntilItsSaveMarksIt) {
  struct Case {
    std::string name;
    json keys;
    bool offered;
  };
  const auto started = Clock::now();
  const std::string since = rfc3339_utc(started + std::chrono::seconds(1));
  const std::vector<Case> cases = {
      {"killed while recording", {{"status", "recording"}}, true},
      {"quit or killed after its stop", {{"status", "completed"}}, true},
      {"stopped with its audio not joined", {{"status", "not_joined"}}, true},
      {"stopped with its save cut short", {{"status", "failed"}}, true},
      {"found interrupted and never recovered", {{"status", "interrupted"}}, true},
      {"recovered before, its save lost", {{"status", "recovered"}}, true},
      {"saved", {{"status", "completed"}, {"meeting_id", "meeting-1"}}, false},
      {"recovered and saved", {{"status", "recovered"}, {"meeting_id", "meeting-2"}}, false},
      {"running now", {{"status", "recording"}, {"created_at", since}}, false},
      {"named by a saved meeting", {{"status", "completed"}}, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    folder(c.name, c.keys);
    if (c.offered) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  auto offered = listed(started, [](const fs::path& f) { return f.filename() == "named by a saved meeting"; });
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, expected);

  const auto one = list_interrupted_recordings(root_, started, [](const fs::path& f) {
    return f.filename() != "found interrupted and never recovered";
  });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].meeting_name, "Standup");
  EXPECT_EQ(one[0].status, "interrupted");
  EXPECT_EQ(one[0].transcripts["segments"].size(), 1u);
  EXPECT_TRUE(check_unsaved_recording(one[0].folder));

  // The save marks the folder; from then on it is never offered.
  ASSERT_TRUE(mark_recording_saved(one[0].folder, "meeting-3"));
  EXPECT_EQ(metadata_of(one[0].folder)["status"], "recovered");
  EXPECT_EQ(metadata_of(one[0].folder)["meeting_id"], "meeting-3");
  EXPECT_EQ(metadata_of(one[0].folder)["meeting_name"], "Standup") << "the other keys stay";
  EXPECT_FALSE(check_unsaved_recording(one[0].folder));
  const auto after = listed(started);
  EXPECT_EQ(std::count(after.begin(), after.end(), "found interrupted and never recovered"), 0);
}

// Audio left in ".checkpoints" is joined at the next start whatever the
// folder's status: "failed" (a save cut short by its limit) never means
// abandoned, and an interrupted folder whose join failed once is tried again.
TEST_F(UnfinishedRecordings, AudioLeftInAFolderIsJoinedAtTheNextStartWhateverItsStatus) {
  struct Case {
    std::string status, after;
  };
  const std::vector<Case> cases = {
      {"failed", "completed"},
      {"not_joined", "completed"},
      {"interrupted", "interrupted"},
      {"recovered", "recovered"},
  };
  for (const auto& c : cases) {
    const fs::path f = folder(c.status, {{"status", c.status}, {"audio_file", ""}});
    write_raw_audio(f / ".checkpoints" / "pending.raw", 2.5);
  }
  const auto report = finish_unfinished_recordings(root_, audio::ffmpeg_path(), Clock::now());
  EXPECT_EQ(report.joined, 2u);
  EXPECT_EQ(report.still_unjoined, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const fs::path f = root_ / c.status;
    EXPECT_EQ(metadata_of(f)["status"], c.after);
    EXPECT_EQ(metadata_of(f)["audio_file"], "audio.mp4");
    EXPECT_NEAR(probed_duration(f / "audio.mp4"), 2.5, 0.1);
    EXPECT_FALSE(fs::exists(f / ".checkpoints")) << "the raw audio is in audio.mp4 now";
  }
  const auto offered = list_interrupted_recordings(root_, Clock::now());
  ASSERT_EQ(offered.size(), cases.size());
  for (const auto& r : offered) {
    EXPECT_TRUE(r.has_audio) << r.folder;
    EXPECT_FALSE(r.audio_pending) << r.folder;
  }
}

// A damaged or missing metadata.json would hide the recording for good: it is
// rebuilt from the folder's name and files, and the damaged file is kept.
TEST_F(UnfinishedRecordings, ADamagedMetadataIsRebuiltFromTheFolderAndKept) {
  struct Case {
    std::string name;
    std::optional<std::string> damaged;  // none: no metadata.json at all
  };
  const std::vector<Case> cases = {
      {"Standup_2026-12-18_09-30", std::string("{\"version\": \"1.0\", \"status\": \"recor")},
      {"Standup_2026-12-18_09-31", std::string()},
      {"Standup_2026-12-18_09-32", std::string("[1, 2, 3]")},
      {"Standup_2026-12-18_09-33_2", std::string("\x00\x00\x00\x00", 4)},
      {"Standup_2026-12-18_09-34", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path f = root_ / c.name;
    fs::create_directories(f / ".checkpoints");
    write_raw_audio(f / ".checkpoints" / "pending.raw", 1.5);
    std::ofstream(f / "transcripts.json") << kTranscripts;
    if (c.damaged) std::ofstream(f / "metadata.json", std::ios::binary) << *c.damaged;
  }
  // Not a recording's folder: nothing of one in it.
  fs::create_directories(root_ / "Notes");
  std::ofstream(root_ / "Notes" / "notes.txt") << "mine";

  const auto report = finish_unfinished_recordings(root_, audio::ffmpeg_path(), Clock::now());
  EXPECT_EQ(report.rebuilt, cases.size());
  EXPECT_EQ(report.interrupted, cases.size());
  const auto offered = list_interrupted_recordings(root_, Clock::now());
  ASSERT_EQ(offered.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path f = root_ / c.name;
    const json m = metadata_of(f);
    EXPECT_EQ(m["status"], "interrupted");
    EXPECT_EQ(m["workspace_id"], "local");
    EXPECT_EQ(m["meeting_name"], "Standup");
    EXPECT_EQ(m["duration_seconds"], 1.5);
    EXPECT_EQ(m["audio_file"], "audio.mp4");
    if (c.damaged)
      EXPECT_EQ(read(f / "metadata.json.damaged"), *c.damaged) << "the damaged file is kept as it was";
    else
      EXPECT_FALSE(fs::exists(f / "metadata.json.damaged"));
    const auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& r) { return r.folder == f; });
    ASSERT_NE(it, offered.end());
    EXPECT_TRUE(it->has_audio);
    EXPECT_EQ(it->transcripts["segments"][0]["text"], "Hello there.");
    EXPECT_NEAR(probed_duration(f / "audio.mp4"), 1.5, 0.1);
  }
  EXPECT_EQ(metadata_of(root_ / "Standup_2026-12-18_09-30")["created_at"], "2026-12-18T09:30:00+00:00");
  EXPECT_FALSE(fs::exists(root_ / "Notes" / "metadata.json")) << "a folder of no recording is not taken over";
}

// The listing does not wait for the start's join: a killed recording can be
// recovered and saved while its audio is joined, and the join's end keeps it
// saved ("recovered", with its meeting) instead of offering it again.
TEST_F(UnfinishedRecordings, ARecordingSavedWhileItsAudioWasJoinedStaysSaved) {
  const fs::path f = folder("killed", {{"status", "recording"}, {"audio_file", "audio.mp4"}});
  write_raw_audio(f / ".checkpoints" / "pending.raw", 1.0);
  ASSERT_TRUE(mark_recording_saved(f, "meeting-9"));  // as the save does while the pass runs
  finish_unfinished_recordings(root_, audio::ffmpeg_path(), Clock::now());
  EXPECT_EQ(metadata_of(f)["status"], "recovered");
  EXPECT_EQ(metadata_of(f)["meeting_id"], "meeting-9");
  EXPECT_TRUE(list_interrupted_recordings(root_, Clock::now()).empty());
}

// A folder without metadata that changed after this process began may be a
// recording just being created: it is left alone.
TEST_F(UnfinishedRecordings, AFolderChangedSinceTheStartIsNotRebuilt) {
  const auto started = Clock::now() - std::chrono::minutes(1);
  const fs::path f = root_ / "Standup_2026-12-18_09-30";
  fs::create_directories(f / ".checkpoints");
  const auto report = finish_unfinished_recordings(root_, audio::ffmpeg_path(), started);
  EXPECT_EQ(report.rebuilt, 0u);
  EXPECT_FALSE(fs::exists(f / "metadata.json"));
}

}  // namespace
}  // namespace pelko::recording
