#pragma once
// The files of a recording folder besides the audio: its name, metadata.json
// (also the folder's ownership record) and transcripts.json. Both JSON files
// are pretty-printed with two-space indentation, timestamps are RFC 3339 in
// UTC with the offset "+00:00", and each is replaced whole through a
// temporary sibling (".metadata.json.tmp", ".transcripts.json.tmp"), so the
// visible file is complete at every moment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::recording {

struct RecordingDevices {
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;
};

struct RecordingMetadata {
  std::string version = "1.0";
  std::string workspace_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> meeting_name;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<double> duration_seconds;
  RecordingDevices devices;
  std::string audio_file;  // "audio.mp4" when audio is saved, else ""
  std::string transcript_file = "transcripts.json";
  std::uint32_t sample_rate = 48000;
  std::string status = "recording";
};

struct RecordingTranscriptSegment {
  std::string id;  // "seg_" + sequence_id
  std::string text;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::string display_time;
  float confidence = 0.0f;
  std::uint64_t sequence_id = 0;
};

// 2025-03-04T09:15:27.482113900+00:00: the fraction in 3, 6 or 9 digits, the
// fewest that are exact, and none when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Every " * / : < > ? \ | and control character (U+0000-U+001F,
// U+007F-U+009F) becomes "_", then surrounding Unicode white space goes.
std::string sanitize_folder_name(std::string_view name);

// Creates `base`/<sanitised name>_<UTC time as %Y-%m-%d_%H-%M> (with its
// ".checkpoints" folder when asked), creating `base` as needed. The meeting
// folder itself is created exclusively: when a folder of that name exists
// already (two recordings of the same name in one minute), "_2", "_3", ... is
// appended, so a recording never writes into another's folder.
Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& base, std::string_view meeting_name,
                                                    bool with_checkpoints,
                                                    std::chrono::system_clock::time_point now =
                                                        std::chrono::system_clock::now());

// "workspace-" + the lower-case hex of the id's bytes.
std::string workspace_folder_name(std::string_view workspace_id);

// The documents, byte for byte as they are written.
std::string metadata_json_text(const RecordingMetadata& metadata);
std::string transcripts_json_text(std::span<const RecordingTranscriptSegment> segments, std::string_view last_updated);

// Replaces `name` in `folder` with `text` through files::replace_file (a
// flushed sibling "." + `name` + ".tmp" renamed over it, then the folder
// flushed). Errors name the step: "Failed to write temp file: <cause>",
// "Failed to rename <name>: <cause>".
Status replace_file(const std::filesystem::path& folder, std::string_view name, std::string_view text);

// The one lock of every writer of a recording folder's metadata.json (the
// recording's own writes here, the summary-language keys elsewhere), held
// across each writer's whole read-modify-write so that no writer replaces the
// file between another's read and rename. One lock for all folders; readers
// take none, since every write replaces the file by a rename.
std::mutex& metadata_json_mutex();

// Replaces metadata.json under metadata_json_mutex().
Status write_metadata_json(const std::filesystem::path& folder, const RecordingMetadata& metadata);

// The folder's metadata.json as an object; none when it is missing or not one.
std::optional<nlohmann::ordered_json> read_metadata_json(const std::filesystem::path& folder);
// Sets the keys of `changes` in the folder's metadata.json, keeping every
// other key, under metadata_json_mutex(). Error: "metadata.json is missing or
// not a JSON object", or the replace's.
Status update_metadata_json(const std::filesystem::path& folder, const nlohmann::ordered_json& changes);

}  // namespace pelko::recording
