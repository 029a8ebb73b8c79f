#pragma once
// Saving a finished recording as a meeting. The interface sends the title and
// the segments it collected, and the completion token the recording side
// issued when the recording stopped. The meeting is linked to a recording
// folder only through that token: the folder recorded with the token is
// stored, never one the interface names. Segment texts are redacted by the
// workspace's policy before anything is stored.
//
// A token drives at most one save. The save reserves it, writes the meeting
// and its segments in one transaction and marks the token persisted with the
// meeting's id, so a retry with the same token answers with that meeting and
// writes nothing. A failed write releases the reservation, so the same call
// can be retried. The token stays pending until the interface acknowledges
// or abandons it (recording_post_processing.hpp). Once the meeting is
// stored, the folder's metadata.json gets its id, so that the folder is
// never offered as an interrupted recording again; a failure of that write
// is logged (the meeting itself is saved), and saved_recording_folders()
// still tells the folder saved.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "recording/recording_completions.hpp"
#include "database/repositories/transcript_segment.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

inline constexpr const char* kInvalidCompletionToken =
    "The recording completion authorization is invalid or already used. The meeting was not saved; retry from the "
    "original post-recording flow.";

struct SaveTranscriptRequest {
  std::string meeting_title;
  // Each element a segment object, or an array of its six values in order.
  nlohmann::ordered_json transcripts = nlohmann::ordered_json::array();
  // The folder the interface believes it recorded into: never stored, only
  // whether it was given is logged.
  bool folder_path_present = false;
  std::optional<std::string> completion_token;
  bool auth_token_present = false;
};

// One segment as the interface sends it: an object with the required texts
// "id", "text", "timestamp" and the optional numbers "audio_start_time",
// "audio_end_time", "duration" (absent or null: none; integers widened), or
// an array of exactly those six values. Other keys are ignored; the message
// of a refusal names the field and never quotes a value.
Result<database::repositories::TranscriptSegment> read_transcript_segment(const nlohmann::ordered_json& element);

// {"status":"success","message":...,"meeting_id":...}. Failures: the
// segment-format, redaction-configuration, redaction, invalid-token and
// save errors, each with the cause's text.
Result<nlohmann::ordered_json> api_save_transcript(sql::Pool& pool, recording::RecordingCompletions& completions,
                                                   const AuthContext& ctx, const SaveTranscriptRequest& request);

// Whether a meeting of the context's workspace (deleted ones included) was
// saved from a recording folder, from one read of the meetings. When the
// meetings cannot be read, no folder is told saved (offering a saved folder
// again loses nothing; hiding an unsaved one would).
std::function<bool(const std::filesystem::path&)> saved_recording_folders(sql::Pool& pool, const AuthContext& ctx);

}  // namespace pelko::api
