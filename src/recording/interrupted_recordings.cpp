#include "recording/interrupted_recordings.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "recording/files/recording_files.hpp"
#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
const log::Logger kLog("app_lib::audio::interrupted_recordings");

std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The folders directly below the root, in name order (a name starts with the
// meeting and ends with its minute, so the order is stable, not by time).
std::vector<fs::path> folders_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Joins what the folder holds into audio.mp4; true when audio.mp4 holds it.
// A folder without anything to join has no audio to finish.
Result<bool> join_folder_audio(const fs::path& folder, const std::optional<fs::path>& ffmpeg,
                               const CheckpointTuning& tuning) {
  std::error_code ec;
  if (!fs::is_directory(folder / ".checkpoints", ec)) return fs::exists(folder / "audio.mp4", ec);
  auto saver = IncrementalAudioSaver::resume(folder, 48000, ffmpeg, tuning);
  if (!saver) return fail(saver.error());
  if (saver->checkpoint_count() == 0 && saver->pending_samples() == 0) return false;
  auto joined = saver->finalize();
  if (!joined) return fail(joined.error());
  return true;
}

}  // namespace

UnfinishedRecordingsReport finish_unfinished_recordings(const fs::path& workspace_root,
                                                        const std::optional<fs::path>& ffmpeg,
                                                        std::chrono::system_clock::time_point started_before,
                                                        CheckpointTuning tuning) {
  UnfinishedRecordingsReport report;
  const std::string before = rfc3339_utc(started_before);
  for (const auto& folder : folders_below(workspace_root)) {
    const auto metadata = read_metadata_json(folder);
    if (!metadata) continue;
    const std::string status = text_of(*metadata, "status");
    const bool interrupted = status == "recording";
    if (!interrupted && status != "not_joined") continue;
    // Timestamps of one format compare as text; a recording started since
    // this process began is running, not interrupted.
    if (interrupted && !(text_of(*metadata, "created_at") < before)) continue;
    kLog.info("Finishing the audio of {} (left \"{}\")", folder.string(), status);
    auto joined = join_folder_audio(folder, ffmpeg, tuning);
    if (!joined) kLog.error("The audio of {} could not be joined: {}", folder.string(), joined.error());
    Json changes;
    if (interrupted) {
      changes["status"] = "interrupted";
      changes["audio_file"] = joined && *joined ? "audio.mp4" : "";
      ++report.interrupted;
    } else if (joined && *joined) {
      changes["status"] = "completed";
      changes["audio_file"] = "audio.mp4";
      ++report.joined;
    } else {
      ++report.still_unjoined;
      continue;
    }
    if (auto written = update_metadata_json(folder, changes); !written)
      kLog.error("Failed to mark {} {}: {}", folder.string(), changes["status"].get<std::string>(), written.error());
  }
  return report;
}

std::vector<InterruptedRecording> list_interrupted_recordings(const fs::path& workspace_root) {
  std::vector<InterruptedRecording> out;
  for (const auto& folder : folders_below(workspace_root)) {
    const auto metadata = read_metadata_json(folder);
    if (!metadata || text_of(*metadata, "status") != "interrupted") continue;
    InterruptedRecording r;
    r.folder = folder;
    if (const auto name = text_of(*metadata, "meeting_name"); !name.empty()) r.meeting_name = name;
    r.created_at = text_of(*metadata, "created_at");
    std::error_code ec;
    r.has_audio = text_of(*metadata, "audio_file") == "audio.mp4" && fs::is_regular_file(folder / "audio.mp4", ec);
    std::ifstream in(folder / "transcripts.json", std::ios::binary);
    if (in) {
      auto transcripts = Json::parse(in, nullptr, false);
      if (!transcripts.is_discarded()) r.transcripts = std::move(transcripts);
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return out;
}

Status mark_interrupted_recording_recovered(const fs::path& folder) {
  const auto metadata = read_metadata_json(folder);
  if (!metadata || text_of(*metadata, "status") != "interrupted")
    return failf(ErrorKind::InvalidData, "not an interrupted recording: {}", folder.string());
  return update_metadata_json(folder, Json{{"status", "recovered"}});
}

}  // namespace pelko::recording
