/*
 * Reads, checks and writes the notification settings file and keeps this process's changes to it
 * from overlapping. Text is parsed strictly and decoded member by member, with the preferences as
 * a nested record; writing goes the other way through to_json and replaces the file.
 * SettingsFile::read and write take no lock themselves: load_or_create, save and update hold one
 * process-wide mutex around them, while load reads without it. A missing file is an empty optional
 * and not an error, which lets callers tell "nothing stored yet" from "stored but unusable".
 */
#include "notifications/settings.hpp"

#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "notifications/json_reading.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/files/file_operations.hpp"
#include "platform/files/open.hpp"
#include "platform/files/replace.hpp"
#include "platform/paths/paths.hpp"

namespace pelko::notifications {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::notifications::settings");

// The order fixes the positions used in settings_from_json and the layout of the array form. Every
// key is required, so a new one also needs a read there and an entry in to_json, or the file this
// code writes would fail its own next load. Files stored without the new key stop decoding too.
constexpr std::array<std::string_view, 9> kSettingsKeys{
    "recording_notifications", "time_based_reminders", "meeting_reminders",
    "respect_do_not_disturb",  "notification_sound",   "system_permission_granted",
    "consent_given",           "manual_dnd_mode",      "notification_preferences"};
// The same coupling holds here with preferences_from_json and the nested object in to_json.
constexpr std::array<std::string_view, 8> kPreferenceKeys{
    "show_recording_started",      "show_recording_stopped", "show_recording_paused",
    "show_recording_resumed",      "show_transcription_complete", "show_meeting_reminders",
    "show_system_errors",          "meeting_reminder_minutes"};

// Every load-modify-save and save of this process, one at a time.
std::mutex& file_mutex() {
  // Allocated once and never freed, so the mutex remains usable by threads that still run while
  // static objects are destroyed. It is not recursive: code that holds it must not call save,
  // update or load_or_create.
  static auto* mu = new std::mutex();
  return *mu;
}

// The members of a record, by key or by position, each present one read in
// member order before the first absent one is reported.
template <std::size_t N>
Result<std::array<const Json*, N>> members_of(const Json& value, const std::array<std::string_view, N>& keys,
                                               std::string_view what) {
  // Starts as all null pointers, where null stands for an absent member. The others point into
  // `value`, which has to outlive the result.
  std::array<const Json*, N> out{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() == keys[i]) out[i] = &it.value();
      }
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < N) return reading::invalid_length(value.size(), fmt::format("{} with {} elements", what, N));
    if (value.size() > N) return reading::invalid_length(value.size(), "fewer elements in array");
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  return reading::invalid_type(value, what);
}

template <std::size_t N>
Status all_present(const std::array<const Json*, N>& members, const std::array<std::string_view, N>& keys) {
  // Only the object form can fail here, since members_of fills every entry of an array.
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i] == nullptr) return reading::missing_field(keys[i]);
  }
  return {};
}

// Reads member `i` into `field` when it is given.
template <class T, std::size_t N, class F>
Status take(const std::array<const Json*, N>& members, const std::array<std::string_view, N>& keys, std::size_t i,
            T& field, F read) {
  // Success with the field left at its default. The default does not escape as a decoded value,
  // because all_present fails the record afterwards.
  if (members[i] == nullptr) return {};
  auto r = read(*members[i]);
  // Each level adds its own key: a bad `show_system_errors` is tagged with that name first and
  // then with `notification_preferences` by the outer record.
  if (!r) return std::unexpected(reading::in_field(std::move(r.error()), keys[i]));
  field = std::move(*r);
  return {};
}

Result<std::vector<std::uint64_t>> minutes_from_json(const Json& value) {
  if (!value.is_array()) return reading::invalid_type(value, "a sequence");
  std::vector<std::uint64_t> out;
  // Order and duplicates are kept and no range is imposed, so [15, 5, 5] gives those three values.
  // A single bad element fails the list.
  for (const Json& element : value) {
    auto m = reading::unsigned_integer(element);
    if (!m) return std::unexpected(m.error());
    out.push_back(*m);
  }
  return out;
}

Result<SettingsFile> open_folder(const fs::path& folder, auto make) {
  std::error_code ec;
  // A folder that already exists is not an error. Only the folder is made here; the file itself
  // may still be missing, which read() handles.
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(Error(fmt::format("Could not create {}: {}", folder.string(), ec.message()), ErrorKind::Io)
                               .with_os_error(ec.value()));
  }
  return make(folder / "notifications.json");
}

// A free name beside `path` for a file that could not be decoded.
fs::path set_aside_name(const fs::path& path) {
  fs::path candidate = path.string() + ".unreadable";
  // Tries notifications.json.unreadable, then .unreadable-2, .unreadable-3 and so on. The link
  // itself is examined and not its target, so a dangling symbolic link also counts as taken. The
  // name is only free at the moment of the check; update calls this with the file mutex held, so
  // two set-asides in this process cannot choose the same one.
  for (int n = 2; fs::symlink_status(candidate).type() != fs::file_type::not_found; ++n) {
    candidate = fmt::format("{}.unreadable-{}", path.string(), n);
  }
  return candidate;
}

}  // namespace

Result<NotificationPreferences> preferences_from_json(const Json& value) {
  auto m = members_of(value, kPreferenceKeys, "struct NotificationPreferences");
  if (!m) return std::unexpected(m.error());
  NotificationPreferences p;
  const auto& k = kPreferenceKeys;
  // `s` carries the first failure through the chain, and later reads are skipped once it is set.
  // Because all_present comes last, a malformed member is reported in preference to a missing one.
  Status s = take(*m, k, 0, p.show_recording_started, reading::boolean);
  if (s) s = take(*m, k, 1, p.show_recording_stopped, reading::boolean);
  if (s) s = take(*m, k, 2, p.show_recording_paused, reading::boolean);
  if (s) s = take(*m, k, 3, p.show_recording_resumed, reading::boolean);
  if (s) s = take(*m, k, 4, p.show_transcription_complete, reading::boolean);
  if (s) s = take(*m, k, 5, p.show_meeting_reminders, reading::boolean);
  if (s) s = take(*m, k, 6, p.show_system_errors, reading::boolean);
  if (s) s = take(*m, k, 7, p.meeting_reminder_minutes, minutes_from_json);
  if (s) s = all_present(*m, k);
  if (!s) return std::unexpected(s.error());
  return p;
}

Result<NotificationSettings> settings_from_json(const Json& value) {
  auto m = members_of(value, kSettingsKeys, "struct NotificationSettings");
  if (!m) return std::unexpected(m.error());
  NotificationSettings r;
  const auto& k = kSettingsKeys;
  Status s = take(*m, k, 0, r.recording_notifications, reading::boolean);
  if (s) s = take(*m, k, 1, r.time_based_reminders, reading::boolean);
  if (s) s = take(*m, k, 2, r.meeting_reminders, reading::boolean);
  if (s) s = take(*m, k, 3, r.respect_do_not_disturb, reading::boolean);
  if (s) s = take(*m, k, 4, r.notification_sound, reading::boolean);
  if (s) s = take(*m, k, 5, r.system_permission_granted, reading::boolean);
  if (s) s = take(*m, k, 6, r.consent_given, reading::boolean);
  if (s) s = take(*m, k, 7, r.manual_dnd_mode, reading::boolean);
  // The nested record makes its own completeness check, so a missing preference fails here, before
  // a missing top-level key is looked for.
  if (s) s = take(*m, k, 8, r.notification_preferences, preferences_from_json);
  if (s) s = all_present(*m, k);
  if (!s) return std::unexpected(s.error());
  return r;
}

Result<NotificationSettings> settings_from_text(std::string_view text) {
  // The JSON reader would skip a byte-order mark; a file that starts with one
  // was not written by us, and is refused like any other stray byte.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark before the JSON value", ErrorKind::InvalidData);
  auto value = strict_json::parse(text);
  if (!value) return std::unexpected(value.error());
  return settings_from_json(*value);
}

Json to_json(const NotificationSettings& s) {
  const auto& p = s.notification_preferences;
  // Made an array explicitly, because a default Json is null: with no minutes the file would then
  // hold null, which minutes_from_json refuses.
  Json minutes = Json::array();
  for (auto m : p.meeting_reminder_minutes) minutes.push_back(m);
  // Json is the ordered variant, so the members are written in the order listed here.
  return Json{{"recording_notifications", s.recording_notifications},
              {"time_based_reminders", s.time_based_reminders},
              {"meeting_reminders", s.meeting_reminders},
              {"respect_do_not_disturb", s.respect_do_not_disturb},
              {"notification_sound", s.notification_sound},
              {"system_permission_granted", s.system_permission_granted},
              {"consent_given", s.consent_given},
              {"manual_dnd_mode", s.manual_dnd_mode},
              {"notification_preferences",
               Json{{"show_recording_started", p.show_recording_started},
                    {"show_recording_stopped", p.show_recording_stopped},
                    {"show_recording_paused", p.show_recording_paused},
                    {"show_recording_resumed", p.show_recording_resumed},
                    {"show_transcription_complete", p.show_transcription_complete},
                    {"show_meeting_reminders", p.show_meeting_reminders},
                    {"show_system_errors", p.show_system_errors},
                    {"meeting_reminder_minutes", std::move(minutes)}}}};
}

std::string pretty_text(const NotificationSettings& settings) { return to_json(settings).dump(2); }

Result<SettingsFile> SettingsFile::in_user_config() {
  auto folder = paths::notification_config_dir();
  if (!folder) return std::unexpected(Error::wrap(folder.error(), "Could not find config directory", ErrorKind::NotFound));
  return in_folder(*folder);
}

Result<SettingsFile> SettingsFile::in_folder(const fs::path& folder) {
  return open_folder(folder, [](fs::path path) { return SettingsFile(std::move(path)); });
}

Result<std::optional<NotificationSettings>> SettingsFile::read() const {
  auto fd = files::open(path_, {.access = files::Access::Read, .follow_link = true, .non_blocking = true});
  // Only ENOENT means that nothing is stored. Any other failure to open, such as a denied
  // permission, has to surface as an error, or load_or_create would take the file for absent and
  // write the defaults in its place.
  if (!fd && fd.error() == ENOENT) {
    kLog.info("No notification settings file found, using defaults");
    return std::optional<NotificationSettings>();
  }
  // Merges a failed open and a failed read into one error path.
  auto text = fd ? files::read_all(fd->get()) : std::unexpected(fd.error());
  if (!text) {
    return std::unexpected(Error::wrap(Error::from_errno(text.error()),
                                       fmt::format("Could not read {}", path_.string()), ErrorKind::Io));
  }
  auto settings = settings_from_text(*text);
  // No kind is given here, unlike the Io above, since update recognises an undecodable file by the
  // kind InvalidData.
  if (!settings) return std::unexpected(Error::wrap(settings.error(), fmt::format("Could not decode {}", path_.string())));
  kLog.info("Loaded notification settings from disk");
  return std::optional<NotificationSettings>(std::move(*settings));
}

Result<NotificationSettings> SettingsFile::load() const {
  auto stored = read();
  if (!stored) return std::unexpected(stored.error());
  // A missing file gives the defaults, and nothing is written.
  return stored->value_or(NotificationSettings{});
}

Result<NotificationSettings> SettingsFile::load_or_create() const {
  // Held across the read and the write, so a save from another thread cannot land between them and
  // be overwritten by the defaults.
  std::lock_guard lock(file_mutex());
  auto stored = read();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  // A failed write is only logged, and the caller still gets the defaults. A file that exists but
  // cannot be read or decoded has already returned its error above and is left untouched.
  if (auto written = write(NotificationSettings{}); !written) {
    kLog.warn("Could not write the default notification settings: {}", written.error().long_form());
  }
  return NotificationSettings{};
}

Status SettingsFile::save(const NotificationSettings& settings) const {
  std::lock_guard lock(file_mutex());
  return write(settings);
}

Status SettingsFile::write(const NotificationSettings& settings) const {
  // Callers must hold file_mutex(). It is not taken here because they already have it, and locking
  // it twice on one thread is undefined.
  if (auto written = files::replace_file(path_, pretty_text(settings)); !written) {
    return std::unexpected(Error::wrap(written.error().error, fmt::format("Could not write {}", path_.string()), ErrorKind::Io));
  }
  kLog.info("Saved notification settings to disk");
  return {};
}

Result<NotificationSettings> SettingsFile::update(const std::function<void(NotificationSettings&)>& change) const {
  // Covers the whole read, change and write. If two threads each switch a different flag, the
  // second reads the file with the first one's change in it, and both survive.
  std::unique_lock lock(file_mutex());
  // These defaults stand when no file exists or when an undecodable one has been set aside.
  NotificationSettings settings;
  auto stored = read();
  if (stored && *stored) {
    settings = std::move(**stored);
  } else if (!stored && stored.error().kind() == ErrorKind::InvalidData) {
    // The user's edit is kept for them to repair; the defaults take its place.
    const fs::path aside = set_aside_name(path_);
    // The rename has to precede the write below, which would replace the user's file. If it fails,
    // the update stops and that file stays where it was.
    if (auto moved = files::posix_file_operations().rename(path_, aside); !moved) {
      return std::unexpected(Error::wrap(moved.error(), "Could not set the unreadable notification settings aside"));
    }
    kLog.log(log::Level::Warn, "Notification settings could not be read and were set aside; the defaults take their place",
             {{"set_aside_as", aside.filename().string()}, {"reason", stored.error().long_form()}});
  } else if (!stored) {
    // After an I/O error the stored settings may be perfectly good, so nothing is changed or
    // written.
    return std::unexpected(stored.error());
  }
  // Runs with the mutex held, so the callback must not call save, update or load_or_create itself.
  change(settings);
  // The changed settings are returned only once they are stored; a failed write gives the caller
  // the error instead.
  if (auto written = write(settings); !written) return std::unexpected(written.error());
  return settings;
}

}  // namespace pelko::notifications
