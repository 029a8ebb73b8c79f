/*
 * Saves the segments of a finished recording as a meeting, and tells later which recording folders
 * already belong to one. The save reads the segments, answers a retry from the completion token,
 * redacts the texts, reserves the token, writes the meeting, then marks the token and the folder.
 * That order matters: the steps that can fail without touching the token come before the
 * reservation, and marking waits until the meeting exists. The state shared between calls is in
 * RecordingCompletions and the database.
 */
#include "api/transcript_save.hpp"
#include "api/logger.hpp"

#include <utility>
#include <vector>

#include <set>

#include "database/repositories/meeting.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/strict_json.hpp"
#include "records/save_refusal.hpp"
#include "recording/interrupted_recordings.hpp"
#include "summary/redaction/redaction.hpp"

namespace pelko::api {
namespace {

using database::repositories::SettingsRepository;
using database::repositories::TranscriptSegment;
using database::repositories::TranscriptsRepository;
using nlohmann::ordered_json;

// The length an array segment must have. It has to match the number of fields read in
// read_transcript_segment.
constexpr std::size_t kSegmentMembers = 6;

// Every element in order; the first that does not read ends the reading.
Result<std::vector<TranscriptSegment>> read_segments(const ordered_json& elements) {
  std::vector<TranscriptSegment> out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto segment = read_transcript_segment(elements[i]);
    // The index counts from 0, so a bad second segment is reported "at element 1". One bad segment
    // refuses the whole list, and nothing is saved in part.
    if (!segment) return failf(ErrorKind::InvalidData, "{} at element {}", segment.error().message(), i);
    out.push_back(std::move(*segment));
  }
  return out;
}

// Shared by a first save and a repeated one, so the interface can treat both alike; the message is
// what differs.
ordered_json success(std::string_view message, const std::string& meeting_id) {
  return ordered_json{{"status", "success"}, {"message", message}, {"meeting_id", meeting_id}};
}

}  // namespace

Result<TranscriptSegment> read_transcript_segment(const ordered_json& value) {
  // Both shorter and longer arrays are refused here: five values give "invalid length 5, expected
  // struct TranscriptSegment with 6 elements". Objects skip this test, as they may carry other
  // keys.
  if (value.is_array() && value.size() != kSegmentMembers) {
    return failf(ErrorKind::InvalidData, "invalid length {}, expected struct TranscriptSegment with {} elements",
                 value.size(), kSegmentMembers);
  }
  auto fields = strict_json::Fields::of(value, "struct TranscriptSegment", kSegmentMembers, true);
  if (!fields) return fail(std::move(fields.error()));
  TranscriptSegment segment;
  auto id = fields->required<std::string>("id");
  if (!id) return fail(std::move(id.error()));
  auto text = fields->required<std::string>("text");
  if (!text) return fail(std::move(text.error()));
  auto timestamp = fields->required<std::string>("timestamp");
  if (!timestamp) return fail(std::move(timestamp.error()));
  // The test below asks whether the reading failed, not whether a number was there. An absent or
  // null time passes it, and `*start` is then an empty optional.
  auto start = fields->optional<double>("audio_start_time");
  if (!start) return fail(std::move(start.error()));
  auto end = fields->optional<double>("audio_end_time");
  if (!end) return fail(std::move(end.error()));
  auto duration = fields->optional<double>("duration");
  if (!duration) return fail(std::move(duration.error()));
  return TranscriptSegment{std::move(*id), std::move(*text), std::move(*timestamp), *start, *end, *duration};
}

Result<nlohmann::ordered_json> api_save_transcript(sql::Pool& pool, recording::RecordingCompletions& completions,
                                                   const AuthContext& ctx, const SaveTranscriptRequest& request) {
  const auto& log = api_logger();
  log.info(
      "api_save_transcript called (segments={}, folder_present={}, completion_token_present={}, "
      "auth_token_present={})",
      request.transcripts.size(), request.folder_path_present, request.completion_token.has_value(),
      request.auth_token_present);

  // Reading comes first: a retry whose segments do not read fails like any call.
  auto segments = request.transcripts.is_array()
                      ? read_segments(request.transcripts)
                      : fail("invalid type: expected a sequence of transcript segments", ErrorKind::InvalidData);
  if (!segments) {
    log.error("Failed to parse transcript segments: {}", segments.error().message());
    return fail(fmt::format("Invalid transcript data format: {}. Please check the data structure.",
                            segments.error().message()));
  }
  log.debug("Parsed {} transcript segment(s)", segments->size());

  // Looked up before the reservation, because a token that has already saved a meeting would be
  // refused there. Here a retry gets the first meeting's id back and neither redacts nor writes
  // anything.
  if (request.completion_token) {
    if (auto meeting_id = completions.find_persisted(ctx, *request.completion_token)) {
      log.info("Returning the existing meeting for an idempotent save retry");
      return success("Transcript was already saved successfully", *meeting_id);
    }
  }

  // A policy that cannot be read ends the save. Going on as if redaction were off could store text
  // the workspace wants hidden.
  auto policy = SettingsRepository::get_redaction_config(pool, ctx);
  if (!policy) {
    log.error("Failed to load redaction config before saving transcript: {}", policy.error().message());
    return fail("Failed to load redaction configuration: " + policy.error().message());
  }
  if (summary::redaction_active(*policy)) {
    // The segments are matched as the transcript reads, one after the other:
    // what a pause cut across two of them is found too.
    std::vector<std::string_view> texts;
    // The views point into the segments' own strings, so the segments must stay unchanged until
    // redact_segments has returned.
    texts.reserve(segments->size());
    for (const auto& segment : *segments) texts.push_back(segment.text);
    auto redacted = summary::redact_segments(texts, *policy);
    // Storing the text unredacted would keep what the user asked to hide.
    if (!redacted) {
      log.error("Failed to redact transcript segments before saving: {}", redacted.error().long_form());
      return fail("Failed to redact transcript: " + redacted.error().long_form());
    }
    // Result i replaces the text of segment i. Ids and times stay as they were sent.
    for (std::size_t i = 0; i < segments->size(); ++i) (*segments)[i].text = std::move((*redacted)[i]);
    log.info("Applied redaction to {} transcript segment(s) before persistence", segments->size());
  }

  auto reservation = completions.reserve(ctx, request.completion_token);
  // A call without a token still saves its meeting, and a folder it claims is merely logged. A
  // token that was given but cannot be reserved stops the save instead, so that a repeated call
  // does not create a second meeting.
  if (!request.completion_token) {
    if (request.folder_path_present) log.warn("Ignored an unverified or stale recording-folder claim");
  } else if (!reservation) {
    log.warn("Rejected an invalid, stale, duplicate, or cross-context recording completion token");
    return fail(std::string(kInvalidCompletionToken));
  }
  // Copied out as a value, because the reservation is moved away before the folder is used for the
  // last time.
  const std::optional<std::string> folder = reservation ? reservation->meeting_folder() : std::nullopt;

  // A failed save drops the reservation on the way out, which releases it.
  auto meeting_id = TranscriptsRepository::save_transcript(pool, ctx, request.meeting_title, *segments, folder);
  if (!meeting_id) {
    log.error("Error saving workspace-scoped transcript: {}", meeting_id.error().message());
    return fail("Failed to save transcript: " + records::save_failure_text("the meeting", meeting_id.error()));
  }
  // Done once the meeting is stored: from here find_persisted can answer a retry with this id.
  // Marking earlier would let a retry report a meeting whose write then failed.
  if (reservation) completions.mark_persisted(std::move(*reservation), *meeting_id);
  if (folder) {
    if (auto marked = recording::mark_recording_saved(std::filesystem::path(*folder), *meeting_id); !marked)
      log.warn("The recording folder could not be marked saved: {}", marked.error().long_form());
  }
  log.info("Successfully saved transcript and created meeting");
  return success("Transcript saved successfully", *meeting_id);
}

std::function<bool(const std::filesystem::path&)> saved_recording_folders(sql::Pool& pool, const AuthContext& ctx) {
  auto meetings = database::repositories::MeetingsRepository::get_meetings(pool, ctx);
  if (!meetings) {
    api_logger().warn("The meetings could not be read to tell saved recording folders: {}", meetings.error().message());
    // This is an empty function, not one that answers false. The caller has to test it first,
    // since calling an empty std::function throws std::bad_function_call.
    return {};
  }
  // Held by shared_ptr so that copies of the returned function share one set. The set is fixed at
  // this read: a meeting saved afterwards is not in it until the function is made anew.
  auto folders = std::make_shared<std::set<std::filesystem::path>>();
  for (const auto& m : *meetings)
    if (m.folder_path) folders->insert(std::filesystem::path(*m.folder_path).lexically_normal());
  // Both sides are normalised as text, without touching the disk, so "/rec/./a" and "/rec/b/../a"
  // both match "/rec/a".
  return [folders](const std::filesystem::path& folder) { return folders->contains(folder.lexically_normal()); };
}

}  // namespace pelko::api
