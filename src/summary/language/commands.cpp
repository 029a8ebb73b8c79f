/*
 * Reads and saves a meeting's chosen or detected summary language in the metadata of its recording
 * folder, and detects a language from transcript texts. Reading and saving both find the folder
 * through the meeting record and have it validated against the managed roots before touching the
 * metadata. The reply names the storage: "metadata" for the folder, "local_fallback" when the
 * meeting has no folder.
 */
#include "summary/language/commands.hpp"

#include <cerrno>
#include <system_error>

#include "platform/base/json_optional.hpp"
#include "recording/files/managed_folders.hpp"
#include "database/repositories/meeting.hpp"
#include "platform/base/log.hpp"
#include "common/text.hpp"
#include "summary/language/detection.hpp"
#include "summary/language/metadata.hpp"

namespace pelko::summary::language {
namespace {

namespace fs = std::filesystem;
using database::repositories::MeetingsRepository;
using nlohmann::ordered_json;

const log::Logger kLog("app_lib::summary::summary_language");

constexpr std::string_view kUnmanagedFolder = "Recording folder is unavailable or outside Pelko's managed storage";

// The chosen and detected languages live under separate keys, so saving one is addressed apart
// from the other.
std::string_view key_of(MeetingLanguage which) {
  return which == MeetingLanguage::Chosen ? kSummaryLanguageKey : kDetectedSummaryLanguageKey;
}

ordered_json language_reply(const std::optional<std::string>& language, std::string_view storage) {
  ordered_json out;
  out["language"] = language;
  out["storage"] = std::string(storage);
  return out;
}

// The meeting's recording folder, none when it has none (or only white
// space), or the command's failure text.
Result<std::optional<std::string>> recording_folder(sql::Pool& pool, const AuthContext& ctx,
                                                    std::string_view meeting_id) {
  // The result has two layers: the outer one is a failed query, the inner one a meeting that was
  // not found.
  auto meeting = MeetingsRepository::get_meeting(pool, ctx, meeting_id);
  if (!meeting) return fail("Failed to load meeting metadata: " + meeting.error().message());
  if (!*meeting) return fail(fmt::format("Meeting not found: {}", meeting_id));
  const auto& folder = (*meeting)->folder_path;
  if (!folder || common::trim_white_space(*folder).empty()) return std::nullopt;
  // White space only decides whether a folder counts as set; the path itself is returned
  // untrimmed.
  return *folder;
}

// Looks at the link itself, so a symbolic link with a missing target still counts as present.
// Other errors, such as denied access, do not count as gone and leave the decision to validation.
bool folder_is_gone(const fs::path& folder) {
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  return ec && (ec.value() == ENOENT || ec.value() == ENOTDIR);
}

// Gives None or a quoted form such as Some("de"), with control characters escaped for the log.
std::string debug_form(const std::optional<std::string>& language) {
  return language ? fmt::format("Some(\"{}\")", log::escape_control(*language)) : std::string("None");
}

}  // namespace

Result<nlohmann::ordered_json> get_meeting_language(sql::Pool& pool, const AuthContext& ctx,
                                                    std::string_view meeting_id, MeetingLanguage which,
                                                    const std::vector<fs::path>& managed_roots) {
  if (which == MeetingLanguage::Chosen) {
    kLog.info("api_get_meeting_summary_language called for meeting_id: {}", log::untrusted(meeting_id));
  } else {
    kLog.info("api_get_meeting_detected_summary_language called for meeting_id: {}", log::untrusted(meeting_id));
  }
  auto folder = recording_folder(pool, ctx, meeting_id);
  if (!folder) return fail(folder.error());
  if (!*folder) return language_reply(std::nullopt, "local_fallback");
  // A folder that is gone holds no language, like a folder without the file.
  if (folder_is_gone(**folder)) return language_reply(std::nullopt, "metadata");
  auto validated = recording::validate_managed_recording_folder(**folder, managed_roots);
  // The validator's own error is replaced by this fixed text.
  if (!validated) return fail(std::string(kUnmanagedFolder));
  auto language = read_language_from_metadata(*validated, key_of(which));
  if (!language) return fail(language.error().message());
  return language_reply(*language, "metadata");
}

// Unlike reading, saving has no exception for a folder that is gone; the path goes straight to
// validation.
Result<nlohmann::ordered_json> save_meeting_language(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id, MeetingLanguage which,
                                                     const std::optional<std::string>& language,
                                                     const std::vector<fs::path>& managed_roots) {
  if (which == MeetingLanguage::Chosen) {
    kLog.info("api_save_meeting_summary_language called for meeting_id: {}, language: {}", log::untrusted(meeting_id),
              debug_form(language));
  } else {
    kLog.info("api_save_meeting_detected_summary_language called for meeting_id: {}, language: {}",
              log::untrusted(meeting_id), debug_form(language));
  }
  auto folder = recording_folder(pool, ctx, meeting_id);
  if (!folder) return fail(folder.error());
  // Nothing is written without a folder. The reply then carries no language, even when the caller
  // passed one.
  if (!*folder) return language_reply(std::nullopt, "local_fallback");
  auto validated = recording::validate_managed_recording_folder(**folder, managed_roots);
  if (!validated) return fail(std::string(kUnmanagedFolder));
  if (auto written = write_language_to_metadata(*validated, key_of(which), language); !written)
    return fail(written.error().message());
  // Read back after the write, so the reply reports what the metadata holds and not the argument.
  auto stored = read_language_from_metadata(*validated, key_of(which));
  if (!stored) return fail(stored.error().message());
  return language_reply(*stored, "metadata");
}

// Works on the given texts alone: it needs no meeting and stores nothing, so keeping the result
// takes a separate save.
ordered_json api_detect_transcript_summary_language(const std::vector<std::string>& transcript_texts) {
  return to_json(detect_transcript_language(transcript_texts));
}

}  // namespace pelko::summary::language
