#pragma once
// The recording preferences: whether a recording's audio is saved, the file
// format text the interface shows, and the preferred microphone and output
// device. They live under the key "preferences" of the store file
// "recording_preferences.json" in the application's config folder.
//
// The recordings folder is not a preference: every recording goes below the
// managed root (default_recordings_folder()), and whatever folder a stored or
// submitted record names is replaced by that root on load and on save.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::recording {

inline constexpr std::string_view kRecordingPreferencesStore = "recording_preferences.json";

struct RecordingPreferences {
  std::filesystem::path save_folder;
  bool auto_save = true;
  std::string file_format = "mp4";
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;

  bool operator==(const RecordingPreferences&) const = default;
};

// Auto-save on, "mp4", no preferred devices, the managed root.
RecordingPreferences default_recording_preferences();

// A record from JSON: an object with "save_folder", "auto_save" and
// "file_format" required and the two device keys optional (missing or null:
// none; other keys ignored), or an array of the five values in field order.
// Anything else, a missing required key or a value of the wrong type is an
// error naming what is wrong.
Result<RecordingPreferences> recording_preferences_from_json(const nlohmann::ordered_json& value);
Result<RecordingPreferences> recording_preferences_from_json(const nlohmann::json& value);
// The record as the interface receives it: the keys in field order.
nlohmann::ordered_json to_json(const RecordingPreferences& preferences);

// The stored preferences with the managed root as their folder; the defaults
// when the store holds none. A store that cannot be read, or that holds
// something that is not a record, is an error (InvalidData when the file is
// damaged) that names the file: "Your recording preferences could not be read
// from <file>: <cause>". Never writes, so a damaged file stays as it is.
Result<RecordingPreferences> read_recording_preferences(const std::filesystem::path& config_dir);
// The same, with the defaults in place of an error (logged): what a recording
// that starts anyway uses. Never writes.
RecordingPreferences load_recording_preferences(const std::filesystem::path& config_dir);
// Stores `preferences` with the managed root in place of their folder, then
// makes sure that root exists. Errors: "Failed to access store: <cause>",
// "Failed to serialize preferences: <cause>", "Failed to save store to disk:
// <cause>", or the file system's error creating the root (the preferences
// are stored by then).
Status save_recording_preferences(const std::filesystem::path& config_dir, const RecordingPreferences& preferences);

// Succeeds when `folder` exists (whatever it is); otherwise creates it with its
// missing parents.
Status ensure_recordings_folder(const std::filesystem::path& folder);

}  // namespace pelko::recording
