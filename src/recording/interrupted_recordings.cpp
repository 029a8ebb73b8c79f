/*
 * Brings recording folders that an earlier run left unfinished back to a consistent state, and
 * lists the ones not yet saved as a meeting. The folders on disk are the only shared state:
 * metadata.json carries the status and meeting id, and ".checkpoints" shows whether audio still
 * waits to be joined. Finishing makes two passes over the folders, first rebuilding unreadable
 * metadata and calling back, then joining audio and updating the status. Listing and marking as
 * saved work from the same files and may run between the two, so the second pass reads metadata
 * again rather than relying on the first.
 */
#include "recording/interrupted_recordings.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <system_error>

#include "recording/files/recording_files.hpp"
#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
const log::Logger kLog("app_lib::audio::interrupted_recordings");

// A missing key and a value that is not a string both read as empty, so callers treat a damaged
// "meeting_id" like an absent one.
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The folders directly below the root, in name order (a name starts with the
// meeting and ends with its minute, so the order is stable, not by time).
std::vector<fs::path> folders_below(const fs::path& root) {
  std::vector<fs::path> out;
  // Errors go into ec instead of being thrown: a missing or unreadable root gives an empty list.
  // Symlinks need their own test because is_directory() follows them.
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// ".checkpoints" still holds audio: a checkpoint, a half-written one or raw samples.
bool keeps_unjoined_audio(const fs::path& folder) {
  // A missing ".checkpoints" ends the loop at once and counts as nothing to join. The name with
  // the leading dot is the temporary one of a checkpoint FFmpeg had not completed.
  std::error_code ec;
  for (fs::directory_iterator it(folder / ".checkpoints", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kPendingAudioFile || name.starts_with("audio_chunk_") || name.starts_with(".audio_chunk_")) return true;
  }
  return false;
}

// Joins what the folder holds into audio.mp4; true when audio.mp4 holds it.
// A folder without anything to join has no audio to finish.
Result<bool> join_folder_audio(const fs::path& folder, const std::optional<fs::path>& ffmpeg,
                               const CheckpointTuning& tuning) {
  std::error_code ec;
  // Without ".checkpoints" there is nothing to resume, and resume() would return an error; the
  // answer is then whether an earlier join left audio.mp4.
  if (!fs::is_directory(folder / ".checkpoints", ec)) return fs::exists(folder / "audio.mp4", ec);
  auto saver = IncrementalAudioSaver::resume(folder, 48000, ffmpeg, tuning);
  if (!saver) return fail(saver.error());
  // The folder may exist and yet yield no audio, for example when FFmpeg can read none of the
  // half-written checkpoints. finalize() would report that as an error, so it is not called.
  if (saver->checkpoint_count() == 0 && saver->pending_samples() == 0) return fs::exists(folder / "audio.mp4", ec);
  auto joined = saver->finalize();
  if (!joined) return fail(joined.error());
  return true;
}

// File times may count from another epoch than system_clock, so they are converted before being
// compared with it.
std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(t));
}

// The oldest and the newest change of the folder and what is in it (one level
// down, and in ".checkpoints").
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> change_span(
    const fs::path& folder) {
  std::error_code ec;
  // Both ends start inverted so that the first readable time replaces them. Entries whose time
  // cannot be read are skipped; if none can be read, the result stays (max, min).
  auto oldest = std::chrono::system_clock::time_point::max();
  auto newest = std::chrono::system_clock::time_point::min();
  const auto note = [&](const fs::path& p) {
    std::error_code e;
    const auto t = fs::last_write_time(p, e);
    if (e) return;
    oldest = std::min(oldest, to_system(t));
    newest = std::max(newest, to_system(t));
  };
  note(folder);
  for (const auto& dir : {folder, folder / ".checkpoints"})
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) note(it->path());
  return {oldest, newest};
}

// "workspace-" + hex of the id's bytes, read back; empty when the name is not one.
std::string workspace_of(const fs::path& workspace_root) {
  const std::string name = workspace_root.filename().string();
  constexpr std::string_view kPrefix = "workspace-";
  // Two hex digits make one byte, so an odd number of digits cannot be an id.
  if (!name.starts_with(kPrefix) || (name.size() - kPrefix.size()) % 2 != 0) return {};
  std::string id;
  for (std::size_t i = kPrefix.size(); i < name.size(); i += 2) {
    unsigned value = 0;
    for (const char c : name.substr(i, 2)) {
      // The first digit ends up in the high half: "61" gives 6, then 6 * 16 + 1 = 97, which is
      // 'a', so "workspace-6162" reads back as "ab". Capital hex digits are rejected.
      value <<= 4;
      if (c >= '0' && c <= '9') value |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
      else return {};
    }
    id.push_back(static_cast<char>(value));
  }
  return id;
}

// A transcripts.json that reads as a JSON document; null otherwise.
Json read_transcripts(const fs::path& folder) {
  std::ifstream in(folder / "transcripts.json", std::ios::binary);
  if (!in) return nullptr;
  // With exceptions turned off, a broken document comes back as a discarded value, which the next
  // line turns into null.
  auto transcripts = Json::parse(in, nullptr, false);
  return transcripts.is_discarded() ? Json(nullptr) : transcripts;
}

// A place for the damaged metadata.json that holds nothing yet.
fs::path damaged_copy_name(const fs::path& folder) {
  std::error_code ec;
  // Tries "metadata.json.damaged", then ".damaged.2", ".damaged.3" and so on, so earlier damaged
  // copies are not overwritten.
  fs::path candidate = folder / "metadata.json.damaged";
  for (int n = 2; fs::exists(candidate, ec); ++n) candidate = folder / fmt::format("metadata.json.damaged.{}", n);
  return candidate;
}

}  // namespace

// Returns true only when new metadata was written. False covers metadata that is still readable,
// which is left untouched, a folder without any recording data, and a failed rename or write.
bool rebuild_metadata_json(const fs::path& workspace_root, const fs::path& folder) {
  if (read_metadata_json(folder)) return false;
  std::error_code ec;
  const bool has_checkpoints = fs::is_directory(folder / ".checkpoints", ec);
  const bool has_audio = fs::is_regular_file(folder / "audio.mp4", ec);
  const bool has_transcripts = fs::is_regular_file(folder / "transcripts.json", ec);
  if (!has_checkpoints && !has_audio && !has_transcripts) return false;

  RecordingMetadata metadata;
  metadata.workspace_id = workspace_of(workspace_root);
  // The folder's name is "<meeting>_<YYYY-MM-DD_HH-MM>", perhaps with "_<n>".
  static const std::regex kName(R"(^(.*)_(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})(_\d+)?$)");
  // "Standup_2024-05-06_09-30_2" gives the meeting "Standup" and "2024-05-06T09:30:00+00:00"; the
  // trailing "_2" is dropped. Any other name is used whole as the meeting name, with the folder's
  // oldest change as its creation time.
  const std::string name = folder.filename().string();
  if (std::smatch m; std::regex_match(name, m, kName)) {
    if (m[1].length() > 0) metadata.meeting_name = m[1].str();
    metadata.created_at = fmt::format("{}T{}:{}:00+00:00", m[2].str(), m[3].str(), m[4].str());
  } else {
    metadata.meeting_name = name;
    metadata.created_at = rfc3339_utc(change_span(folder).first);
  }
  // Checkpoints count as audio because joining them produces audio.mp4;
  // finish_unfinished_recordings() empties the field again if that fails.
  metadata.audio_file = has_audio || has_checkpoints ? "audio.mp4" : "";
  const Json transcripts = read_transcripts(folder);
  if (transcripts.is_object()) {
    // The end of the last segment stands in for the duration; without a numeric one the duration
    // keeps its default.
    if (const auto it = transcripts.find("segments"); it != transcripts.end() && it->is_array() && !it->empty()) {
      const auto& last = it->back();
      if (const auto end = last.find("audio_end_time"); end != last.end() && end->is_number())
        metadata.duration_seconds = end->get<double>();
    }
  }
  // This status makes the second pass of finish_unfinished_recordings() treat the folder as
  // interrupted and join its audio.
  metadata.status = "recording";

  // The damaged file is moved away before the new one is written, so its content survives. If it
  // cannot be moved, nothing is written and it stays where it is.
  if (fs::exists(folder / "metadata.json", ec)) {
    const fs::path kept = damaged_copy_name(folder);
    if (fs::rename(folder / "metadata.json", kept, ec); ec) {
      kLog.error("The damaged metadata.json of {} could not be set aside: {}", folder.string(), ec.message());
      return false;
    }
    kLog.warn("metadata.json of {} was damaged; kept as {} and rebuilt from the folder", folder.string(),
              kept.filename().string());
  } else {
    kLog.warn("{} had no metadata.json; rebuilt from the folder", folder.string());
  }
  if (auto written = write_metadata_json(folder, metadata); !written) {
    kLog.error("Failed to write the rebuilt metadata.json of {}: {}", folder.string(), written.error());
    return false;
  }
  return true;
}

UnfinishedRecordingsReport finish_unfinished_recordings(const fs::path& workspace_root,
                                                        const std::optional<fs::path>& ffmpeg,
                                                        std::chrono::system_clock::time_point started_before,
                                                        CheckpointTuning tuning,
                                                        const std::function<void()>& rebuilt_all) {
  UnfinishedRecordingsReport report;
  const std::string before = rfc3339_utc(started_before);
  const auto folders = folders_below(workspace_root);
  // Rebuilding is quick file work; the listing waits for it, not for the joins.
  for (const auto& folder : folders) {
    if (read_metadata_json(folder)) continue;
    // A folder that changed since this process began may be a recording that
    // is just being created here.
    if (change_span(folder).second >= started_before) continue;
    if (rebuild_metadata_json(workspace_root, folder)) ++report.rebuilt;
  }
  // Called once even when nothing was rebuilt, and before the first join, which may take long.
  if (rebuilt_all) rebuilt_all();

  for (const auto& folder : folders) {
    const auto metadata = read_metadata_json(folder);
    if (!metadata) continue;
    const std::string status = text_of(*metadata, "status");
    const bool interrupted = status == "recording";
    // Timestamps of one format compare as text; a recording started since
    // this process began is running, not interrupted.
    if (interrupted && !(text_of(*metadata, "created_at") < before)) continue;
    const bool unjoined = keeps_unjoined_audio(folder);
    // A recording that ended normally and has no leftover audio needs nothing.
    if (!interrupted && !unjoined) continue;
    kLog.info("Finishing the audio of {} (left \"{}\")", folder.string(), status);
    Result<bool> joined = false;
    if (unjoined) {
      joined = join_folder_audio(folder, ffmpeg, tuning);
      if (!joined) kLog.error("The audio of {} could not be joined: {}", folder.string(), joined.error());
    } else {
      std::error_code ec;
      joined = fs::is_regular_file(folder / "audio.mp4", ec);
    }
    // A failed join, already logged, counts as no audio from here on.
    const bool has_audio = joined && *joined;
    Json changes;
    if (interrupted) {
      // The listing does not wait for the join: the meeting may have been
      // recovered and saved from this folder meanwhile.
      const auto now = read_metadata_json(folder);
      // A meeting id written by mark_recording_saved() during the join decides between the two
      // states, which is why the metadata is read again here.
      changes["status"] = now && !text_of(*now, "meeting_id").empty() ? "recovered" : "interrupted";
      changes["audio_file"] = has_audio ? "audio.mp4" : "";
      ++report.interrupted;
    } else if (has_audio) {
      // "interrupted" and "recovered" keep their status: only the audio changed.
      if (status == "not_joined" || status == "failed") {
        changes["status"] = "completed";
        ++report.joined;
      }
      changes["audio_file"] = "audio.mp4";
    } else {
      // The metadata stays as it is, and while the leftover files remain, a later call tries the
      // join again.
      ++report.still_unjoined;
      continue;
    }
    // An interrupted recording whose join failed counts in both totals. Its status is now
    // "interrupted", so a later successful join only sets "audio_file".
    if (unjoined && !has_audio) ++report.still_unjoined;
    if (auto written = update_metadata_json(folder, changes); !written)
      kLog.error("Failed to record the finished audio of {}: {}", folder.string(), written.error());
  }
  return report;
}

// Lists every folder with readable metadata and no meeting id, whatever its status, except
// recordings started at or after started_at that still run and those the caller skips.
std::vector<InterruptedRecording> list_interrupted_recordings(const fs::path& workspace_root,
                                                              std::chrono::system_clock::time_point started_at,
                                                              const std::function<bool(const fs::path&)>& skip) {
  std::vector<InterruptedRecording> out;
  const std::string since = rfc3339_utc(started_at);
  for (const auto& folder : folders_below(workspace_root)) {
    const auto metadata = read_metadata_json(folder);
    if (!metadata || !text_of(*metadata, "meeting_id").empty()) continue;
    const std::string status = text_of(*metadata, "status");
    if (status == "recording" && !(text_of(*metadata, "created_at") < since)) continue;
    if (skip && skip(folder)) continue;
    InterruptedRecording r;
    r.folder = folder;
    if (const auto name = text_of(*metadata, "meeting_name"); !name.empty()) r.meeting_name = name;
    r.created_at = text_of(*metadata, "created_at");
    r.status = status;
    std::error_code ec;
    // An audio.mp4 beside leftover checkpoints does not count as finished audio, since it may lack
    // what they hold.
    r.has_audio = fs::is_regular_file(folder / "audio.mp4", ec) && !keeps_unjoined_audio(folder);
    r.audio_pending = keeps_unjoined_audio(folder);
    r.transcripts = read_transcripts(folder);
    out.push_back(std::move(r));
  }
  // Times are compared as text; folders with equal times keep their name order, and those without
  // a time come first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return out;
}

// Passes when the metadata is readable and has no meeting id; the status itself is not checked.
Status check_unsaved_recording(const fs::path& folder) {
  const auto metadata = read_metadata_json(folder);
  if (!metadata || !text_of(*metadata, "meeting_id").empty())
    return failf(ErrorKind::InvalidData, "not an interrupted recording: {}", folder.string());
  return {};
}

Status mark_recording_saved(const fs::path& folder, const std::string& meeting_id) {
  const auto metadata = read_metadata_json(folder);
  Json changes{{"meeting_id", meeting_id}};
  // Only "interrupted" is changed here. A folder still at "recording" gets "recovered" from
  // finish_unfinished_recordings(), which finds the meeting id after its join.
  if (metadata && text_of(*metadata, "status") == "interrupted") changes["status"] = "recovered";
  return update_metadata_json(folder, changes);
}

}  // namespace pelko::recording
