/*
 * Reads, checks and writes the one preferences record, going through a store opened afresh for
 * each read or save. Reading starts from the defaults, replaces them with the parsed record when
 * there is one, and then overwrites the folder. load_recording_preferences puts the defaults in
 * place of an error for callers that must go on. Saving runs the other way: folder overwritten,
 * text checked, store written, and only then the directory created.
 */
#include "recording/recording_preferences.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/base/json_optional.hpp"
#include "recording/files/managed_folders.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/store/store.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
const log::Logger kLog("app_lib::audio::recording_preferences");

Result<std::shared_ptr<store::Store>> open_store(const fs::path& config_dir) {
  auto path = store::store_path(config_dir, kRecordingPreferencesStore);
  if (!path) return fail(path.error());
  return store::Store::load(*path);
}

// The format text comes from a stored or submitted record, so it is passed to the log through
// log::untrusted.
void log_summary(std::string_view what, const RecordingPreferences& p) {
  // Device names are the user's: only whether one is chosen is logged.
  kLog.info("{} recording preferences: auto_save={}, format={}, mic_selected={}, system_selected={}", what,
            p.auto_save, log::untrusted(p.file_format), p.preferred_mic_device.has_value(),
            p.preferred_system_device.has_value());
}

}  // namespace

RecordingPreferences default_recording_preferences() {
  RecordingPreferences p;
  p.save_folder = default_recordings_folder();
  return p;
}

// An array is matched by position, so its length is checked first: four elements fail with
// "invalid length 4, expected an array of 5 elements". Fields are then read in declaration order,
// and the first bad one decides the error.
Result<RecordingPreferences> recording_preferences_from_json(const strict_json::Value& value) {
  if (value.is_array() && value.size() != 5)
    return failf(ErrorKind::InvalidData, "invalid length {}, expected an array of 5 elements", value.size());
  auto fields = strict_json::Fields::of(value, "struct RecordingPreferences", 5, /*positional=*/true);
  if (!fields) return fail(fields.error());
  auto folder = fields->required<std::string>("save_folder");
  if (!folder) return fail(folder.error());
  auto auto_save = fields->required<bool>("auto_save");
  if (!auto_save) return fail(auto_save.error());
  auto format = fields->required<std::string>("file_format");
  if (!format) return fail(format.error());
  auto mic = fields->optional<std::string>("preferred_mic_device");
  if (!mic) return fail(mic.error());
  auto system = fields->optional<std::string>("preferred_system_device");
  if (!system) return fail(system.error());
  // Positional initialisation: the order must follow the struct's members. The two device names
  // share a type, so swapping them would still compile.
  return RecordingPreferences{*folder, *auto_save, *format, *mic, *system};
}

Result<RecordingPreferences> recording_preferences_from_json(const nlohmann::json& value) {
  return recording_preferences_from_json(strict_json::Value(value));
}

nlohmann::ordered_json to_json(const RecordingPreferences& p) {
  nlohmann::ordered_json out;
  out["save_folder"] = p.save_folder.string();
  out["auto_save"] = p.auto_save;
  out["file_format"] = p.file_format;
  out["preferred_mic_device"] = p.preferred_mic_device;
  out["preferred_system_device"] =
      p.preferred_system_device;
  return out;
}

Result<RecordingPreferences> read_recording_preferences(const fs::path& config_dir) {
  const fs::path file = config_dir / kRecordingPreferencesStore;
  // Adds the file's path to a cause. InvalidData keeps its kind so that callers can tell a damaged
  // file from one that could not be reached; every other kind becomes Io.
  auto unreadable = [&file](const Error& cause) {
    return std::unexpected(Error::wrap(
        cause, fmt::format("Your recording preferences could not be read from {}", file.string()),
        cause.kind() == ErrorKind::InvalidData ? ErrorKind::InvalidData : ErrorKind::Io));
  };
  auto store = open_store(config_dir);
  if (!store) return unreadable(store.error());
  RecordingPreferences p = default_recording_preferences();
  if (auto stored = (*store)->get("preferences"); !stored) {
    kLog.info("No stored preferences found, using defaults");
  } else if (auto read = recording_preferences_from_json(*stored); !read) {
    // Rebuilt as InvalidData whatever kind the parser gave, so the wrapper above does not turn a
    // malformed record into Io.
    return unreadable(Error(read.error().message(), ErrorKind::InvalidData));
  } else {
    kLog.info("Loaded recording preferences from store");
    p = std::move(*read);
  }
  p.save_folder = default_recordings_folder();
  log_summary("Loaded", p);
  return p;
}

// A caller cannot tell from the result whether the defaults stand in for an unreadable file; only
// the warning says so.
RecordingPreferences load_recording_preferences(const fs::path& config_dir) {
  auto read = read_recording_preferences(config_dir);
  if (read) return std::move(*read);
  kLog.warn("{}; using the defaults", read.error().long_form());
  return default_recording_preferences();
}

Status save_recording_preferences(const fs::path& config_dir, const RecordingPreferences& submitted) {
  RecordingPreferences p = submitted;
  p.save_folder = default_recordings_folder();
  log_summary("Saving", p);
  auto store = open_store(config_dir);
  if (!store) return fail(Error::wrap(store.error(), "Failed to access store"));
  const auto preferences = to_json(p);
  // A folder or device name that is not UTF-8 cannot be written as JSON text.
  if (auto text = strict_json::dump(preferences); !text) {
    // Returning here leaves the store untouched, since set() comes only after the text check has
    // passed.
    return failf(ErrorKind::InvalidData, "Failed to serialize preferences: {}", text.error().message());
  }
  // The store keeps a plain object: its keys in alphabetical order.
  (*store)->set("preferences", json(preferences));
  if (auto saved = (*store)->save(); !saved) return fail(Error::wrap(saved.error(), "Failed to save store to disk"));
  kLog.info("Successfully persisted recording preferences to disk");
  return ensure_recordings_folder(p.save_folder);
}

Status ensure_recordings_folder(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  // If the check itself fails, the result is false and creation is tried, which then reports its
  // own error.
  if (fs::exists(fs::symlink_status(folder, ec))) return {};
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message(), ErrorKind::Io).with_os_error(ec.value()));
  kLog.info("Created the Pelko recordings directory");
  return {};
}

}  // namespace pelko::recording
